// The dashboard's key page over HTTP: sign-in, cookies, CSRF tokens, creating and revoking
// keys, and one user's keys out of another's reach.
#include "http_helpers.h"
#include "server/pages.h"
#include "server/store.h"
#include "server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <string>

namespace wendry::server::testing {
namespace {

// A browser of one: keeps the cookies the server sets and sends them back.
class Browser {
 public:
  explicit Browser(int port) : client_("127.0.0.1", port) {}

  httplib::Result Get(const std::string& path) {
    return keep(client_.Get(path.c_str(), headers()));
  }
  httplib::Result Post(const std::string& path, const httplib::Params& form) {
    return keep(client_.Post(path.c_str(), headers(), form));
  }
  std::string cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    return it == cookies_.end() ? "" : it->second;
  }
  std::vector<std::string> set_cookies;  // every Set-Cookie header received

 private:
  httplib::Headers headers() const {
    std::string text;
    for (const auto& [name, value] : cookies_) {
      text += (text.empty() ? "" : "; ") + name + "=" + value;
    }
    return text.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", text}};
  }
  httplib::Result keep(httplib::Result r) {
    if (r) {
      for (const auto& [name, value] : r->headers) {
        if (name == "Set-Cookie") {
          set_cookies.push_back(value);
          std::string pair = value.substr(0, value.find(';'));
          size_t eq = pair.find('=');
          cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
      }
    }
    return r;
  }
  httplib::Client client_;
  std::map<std::string, std::string> cookies_;
};

std::string csrfOf(const std::string& html) {
  std::smatch m;
  static const std::regex re("name=\"csrf\" value=\"([0-9a-f]+)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

TEST(ServerDashboard, SignInCreateAndRevokeKeys) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string bob = server.AddUser("bob");
  Browser browser(server.port());

  auto form = browser.Get("/dashboard/keys");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("action=\"/dashboard/login\""), std::string::npos);
  EXPECT_EQ(form->get_header_value("X-Frame-Options"), "DENY");
  const std::string login_csrf = csrfOf(form->body);
  ASSERT_EQ(login_csrf, browser.cookie("wendry_login"));

  // Without the form's token, or with a wrong key, nobody is signed in.
  EXPECT_EQ(browser.Post("/dashboard/login", {{"api_key", key}})->status, 403);
  EXPECT_EQ(
      browser.Post("/dashboard/login", {{"api_key", key}, {"csrf", "0" + login_csrf}})->status,
      403);
  auto wrong = browser.Post("/dashboard/login", {{"api_key", "wdy_x"}, {"csrf", login_csrf}});
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(browser.cookie("wendry_session").empty());

  auto signed_in = browser.Post("/dashboard/login",
                                {{"api_key", key}, {"csrf", browser.cookie("wendry_login")}});
  EXPECT_EQ(signed_in->status, 303);
  const std::string session_cookie = browser.set_cookies.back();
  EXPECT_EQ(session_cookie.rfind("wendry_session=", 0), 0u);
  EXPECT_NE(session_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(session_cookie.find("; SameSite=Strict"), std::string::npos);

  auto page = browser.Get("/dashboard/keys");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("API keys of alice"), std::string::npos);
  EXPECT_NE(page->body.find(key.substr(0, 12)), std::string::npos);
  EXPECT_EQ(page->body.find(key), std::string::npos);
  const std::string csrf = csrfOf(page->body);
  ASSERT_FALSE(csrf.empty());

  // A form without the session's token changes nothing.
  EXPECT_EQ(browser.Post("/dashboard/keys", {})->status, 403);
  EXPECT_EQ(browser.Post("/dashboard/keys", {{"csrf", login_csrf}})->status, 403);
  auto created = browser.Post("/dashboard/keys", {{"csrf", csrf}});
  ASSERT_EQ(created->status, 200);
  std::smatch m;
  std::regex shown("<code id=\"new-key\">(wdy_[0-9a-f]{64})</code>");
  ASSERT_TRUE(std::regex_search(created->body, m, shown)) << created->body;
  const std::string made = m[1].str();
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 200);

  // Bob's key (id 2) is not Alice's to revoke; her first key (id 1) is.
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "2"}})->status, 404);
  EXPECT_EQ(
      browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "2"}, {"confirm", "yes"}})
          ->status,
      404);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", bob).status, 200);
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", "x"}, {"key_id", "1"}})->status, 403);
  // The key the session was signed in with is not revoked from it, confirmed or not: the
  // page says why, and the key and the session go on.
  for (const char* confirm : {"", "yes"}) {
    SCOPED_TRACE(confirm);
    auto own = browser.Post("/dashboard/keys/revoke",
                            {{"csrf", csrf}, {"key_id", "1"}, {"confirm", confirm}});
    EXPECT_EQ(own->status, 409);
    EXPECT_NE(own->body.find("That is the key you signed in with."), std::string::npos)
        << own->body;
    EXPECT_NE(own->body.find("action=\"/dashboard/logout\""), std::string::npos);
    EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 200);
  }
  EXPECT_NE(browser.Get("/dashboard/keys")->body.find("this sign-in"), std::string::npos);

  // Another key of hers: the button asks first, and only the confirmed form revokes.
  auto asked = browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}});
  ASSERT_EQ(asked->status, 200);
  EXPECT_NE(asked->body.find("Revoke key <code>" + made.substr(0, 12) + "…</code>?"),
            std::string::npos)
      << asked->body;
  EXPECT_NE(asked->body.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  EXPECT_EQ(csrfOf(asked->body), csrf);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 200);
  auto revoked =
      browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}, {"confirm", "yes"}});
  ASSERT_EQ(revoked->status, 200);
  EXPECT_NE(revoked->body.find("Key 3 revoked."), std::string::npos);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 401);
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}})->status, 404);

  // Revoked on the command line, the key of the sign-in ends the session.
  ASSERT_EQ(server.Admin({"key", "revoke"}, {"alice", "1"}).status, 0);
  auto ended = browser.Get("/dashboard/keys");
  EXPECT_NE(ended->body.find("action=\"/dashboard/login\""), std::string::npos);

  // A key made by the command line signs in too.
  auto third = server.Admin({"key", "add"}, {"alice"});
  ASSERT_EQ(third.status, 0);
  const std::string made_by_admin = third.out.substr(third.out.rfind("wdy_"), 68);
  Browser again(server.port());
  ASSERT_TRUE(again.Get("/dashboard/keys"));
  auto made_in = again.Post("/dashboard/login",
                            {{"api_key", made_by_admin}, {"csrf", again.cookie("wendry_login")}});
  ASSERT_EQ(made_in->status, 303);
  const std::string again_csrf = csrfOf(again.Get("/dashboard/keys")->body);
  EXPECT_EQ(again.Post("/dashboard/logout", {{"csrf", again_csrf}})->status, 303);
  auto after = again.Get("/dashboard/keys");
  EXPECT_NE(after->body.find("action=\"/dashboard/login\""), std::string::npos);
}

// A key revoked on the command line ends the dashboard sessions signed in with it, which
// then can't make keys; a session signed in with another key of the user goes on.
TEST(ServerDashboard, RevokingAKeyEndsTheSessionsSignedInWithIt) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string first = server.AddUser("alice");
  auto second = server.Admin({"key", "add"}, {"alice"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string second_key = second.out.substr(second.out.rfind("wdy_"), 68);

  auto signIn = [&](Browser& b, const std::string& key) {
    ASSERT_TRUE(b.Get("/dashboard/keys"));
    ASSERT_EQ(
        b.Post("/dashboard/login", {{"api_key", key}, {"csrf", b.cookie("wendry_login")}})->status,
        303);
  };
  Browser by_first(server.port());
  Browser by_second(server.port());
  signIn(by_first, first);
  signIn(by_second, second_key);
  const std::string csrf = csrfOf(by_first.Get("/dashboard/keys")->body);
  ASSERT_FALSE(csrf.empty());

  ASSERT_EQ(server.Admin({"key", "revoke"}, {"alice", "1"}).status, 0);
  auto page = by_first.Get("/dashboard/keys");
  EXPECT_NE(page->body.find("action=\"/dashboard/login\""), std::string::npos);
  auto made = by_first.Post("/dashboard/keys", {{"csrf", csrf}});
  EXPECT_EQ(made->status, 303);
  EXPECT_EQ(made->body.find("wdy_"), std::string::npos);
  auto keys = server.Admin({"key", "list"}, {"alice"});
  EXPECT_EQ(keys.out.find("\n3  "), std::string::npos) << keys.out;  // no key was made

  EXPECT_NE(by_second.Get("/dashboard/keys")->body.find("API keys of alice"), std::string::npos);
}

// Sign `browser` in with `key`; false when the service did not.
bool signIn(Browser& browser, const std::string& key) {
  if (!browser.Get("/dashboard/keys")) {
    return false;
  }
  auto r = browser.Post("/dashboard/login",
                        {{"api_key", key}, {"csrf", browser.cookie("wendry_login")}});
  return r && r->status == 303;
}

// Every page, signed in or not, comes in the frame under the policy that allows only the
// service's own stylesheet; a browser at the service's root lands on the dashboard.
TEST(ServerDashboard, EveryPageHasTheFrameAndThePolicy) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  Browser browser(server.port());
  auto check = [](const std::string& path, const httplib::Result& r) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string policy = r->get_header_value("Content-Security-Policy");
    for (const char* part : {"default-src 'none'", "style-src 'self'", "form-action 'self'",
                             "frame-ancestors 'none'", "base-uri 'none'"}) {
      EXPECT_NE(policy.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(r->body.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(r->body.find("<link rel=\"stylesheet\" href=\"/dashboard/style.css\">"),
              std::string::npos);
    EXPECT_NE(r->body.find("href=\"#main\""), std::string::npos);
    EXPECT_NE(r->body.find("<main id=\"main\""), std::string::npos);
    EXPECT_EQ(r->body.find("<script"), std::string::npos);
    EXPECT_EQ(r->body.find("style=\""), std::string::npos);
  };
  check("/dashboard/keys", browser.Get("/dashboard/keys"));
  ASSERT_TRUE(signIn(browser, key));
  for (const std::string path :
       {"/dashboard", "/dashboard/sessions", "/dashboard/suggestions", "/dashboard/keys"}) {
    auto page = browser.Get(path);
    check(path, page);
    EXPECT_NE(page->body.find("<b id=\"user\">alice</b>"), std::string::npos);
    EXPECT_NE(page->body.find("action=\"/dashboard/logout\""), std::string::npos);
  }

  auto css = browser.Get("/dashboard/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css->body.find("prefers-color-scheme:dark"), std::string::npos);

  httplib::Client plain("127.0.0.1", server.port());
  auto root = plain.Get("/", httplib::Headers{{"Accept", "text/html,*/*"}});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 303);
  EXPECT_EQ(root->get_header_value("Location"), "/dashboard");
  auto as_json = plain.Get("/", httplib::Headers{{"Accept", "application/json"}});
  ASSERT_TRUE(as_json);
  EXPECT_EQ(as_json->status, 404);
  EXPECT_EQ(as_json->body, R"({"error":"not found"})");
}

// Register `log` at `path` for the user of `key` and upload it; return whether it was stored.
bool syncLog(int port, const std::string& key, const std::string& path, const std::string& log) {
  Answer reg = Call(port, "POST", "/api/sync", key,
                    R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(log.size()) +
                        R"(,"tool":"claude-code"}]})");
  if (reg.status != 200) {
    return false;
  }
  return Put(Text(reg.json.Find("results")->as_array()[0], "url"), log).status == 200;
}

std::string sessionIDIn(const std::string& html) {
  std::smatch m;
  static const std::regex re("href=\"/dashboard/sessions/([0-9a-f-]+)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

// A log full of markup shows as text on every page; another user sees none of it.
TEST(ServerDashboard, SessionPagesEscapeTheLogAndKeepToTheirUser) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string alice = server.AddUser("alice");
  const std::string bob = server.AddUser("bob");
  const std::string log =
      wendry::testing::ReadAll(wendry::testing::FixturePath("server/hostile.jsonl"));
  ASSERT_FALSE(log.empty());
  ASSERT_TRUE(syncLog(server.port(), alice, "-home-alice-proj/s1.jsonl", log));
  Browser browser(server.port());
  ASSERT_TRUE(signIn(browser, alice));

  auto list = browser.Get("/dashboard/sessions");
  ASSERT_EQ(list->status, 200);
  const std::string id = sessionIDIn(list->body);
  ASSERT_FALSE(id.empty()) << list->body;
  auto page = browser.Get("/dashboard/sessions/" + id);
  auto overview = browser.Get("/dashboard");
  for (const auto& [name, html] :
       {std::pair{"list", list->body}, {"session", page->body}, {"overview", overview->body}}) {
    SCOPED_TRACE(name);
    for (const char* hostile : {"<script", "<img", "<svg onload", "<iframe", "<b>opus",
                                "href=\"javascript", "onmouseover=\""}) {
      EXPECT_EQ(html.find(hostile), std::string::npos) << hostile << "\n" << html;
    }
  }
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  const char* shown[] = {
      "<title>Fix&lt;/title&gt;&lt;script&gt;alert(&#39;title&#39;)&lt;/script&gt; · "
      "Wendry</title>",
      "&lt;script&gt;alert(1)&lt;/script&gt; and &quot;&gt;&lt;img src=x onerror=alert(2)&gt;",
      "<summary><b>Bash</b> <code>echo &quot;&gt;&lt;svg onload=alert(3)&gt;</code></summary>",
      "<details class=\"thinking\"><summary>Thinking</summary>",
      "&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;alert(4)&lt;/script&gt;",
      "[the fix](javascript:alert(5))",
  };
  for (const char* want : shown) {
    EXPECT_NE(page->body.find(want), std::string::npos) << want << "\n" << page->body;
  }
  EXPECT_NE(overview->body.find("<svg class=\"chart\""), std::string::npos);
  EXPECT_NE(overview->body.find("<td>-home-alice-proj</td>"), std::string::npos);
  // The model's usage, with its name escaped and, having no price, costed at nothing.
  EXPECT_NE(overview->body.find("<td>claude-&lt;b&gt;opus&lt;/b&gt;</td><td class=\"num\">1</td>"
                                "<td class=\"num\">2,500</td><td class=\"num\">500</td>"
                                "<td class=\"num\">0</td><td class=\"num\">0</td>"
                                "<td class=\"num\">$0.00</td>"),
            std::string::npos)
      << overview->body;

  // The filters narrow the list; a date that is none is refused.
  struct Filter {
    const char* query;
    bool listed;
  };
  const Filter filters[] = {
      {"project=-home-alice-proj", true},
      {"project=other", false},
      {"since=2026-03-02&until=2026-03-02", true},
      {"since=2026-03-03", false},
      {"until=2026-03-01", false},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.query);
    auto r = browser.Get(std::string("/dashboard/sessions?") + f.query);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(sessionIDIn(r->body), f.listed ? id : "");
  }
  EXPECT_EQ(browser.Get("/dashboard/sessions?since=yesterday")->status, 400);

  Browser other(server.port());
  ASSERT_TRUE(signIn(other, bob));
  EXPECT_EQ(other.Get("/dashboard/sessions/" + id)->status, 404);
  EXPECT_EQ(other.Get("/dashboard/sessions/" + id + "?page=1")->status, 404);
  for (const std::string path : {"/dashboard", "/dashboard/sessions"}) {
    auto r = other.Get(path);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find(id), std::string::npos) << path;
    EXPECT_EQ(r->body.find("alice-proj"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("opus"), std::string::npos) << path;
  }
  // Search marks the match in an escaped snippet; bob finds nothing of alice's.
  auto found = browser.Get("/dashboard/sessions?q=alert");
  ASSERT_EQ(found->status, 200);
  EXPECT_NE(found->body.find("<mark>"), std::string::npos) << found->body;
  EXPECT_NE(found->body.find("href=\"/dashboard/sessions/" + id + "?at="), std::string::npos);
  EXPECT_EQ(found->body.find("<script"), std::string::npos);
  auto none = other.Get("/dashboard/sessions?q=alert");
  EXPECT_EQ(none->body.find(id), std::string::npos);
  EXPECT_EQ(none->body.find("<mark>"), std::string::npos);

  // Deleting takes the session's token; bob can't delete alice's session, alice can.
  const std::string alice_csrf = csrfOf(page->body);
  const std::string bob_csrf = csrfOf(other.Get("/dashboard")->body);
  const std::string del = "/dashboard/sessions/" + id + "/delete";
  EXPECT_EQ(browser.Post(del, {})->status, 403);
  EXPECT_EQ(browser.Post(del, {{"csrf", bob_csrf}})->status, 403);
  EXPECT_EQ(other.Post(del, {{"csrf", bob_csrf}})->status, 404);
  EXPECT_EQ(browser.Get("/dashboard/sessions/" + id)->status, 200);
  EXPECT_EQ(browser.Post(del, {{"csrf", alice_csrf}})->status, 303);
  EXPECT_EQ(browser.Get("/dashboard/sessions/" + id)->status, 404);
  EXPECT_EQ(sessionIDIn(browser.Get("/dashboard/sessions")->body), "");
  EXPECT_EQ(browser.Get("/dashboard")->body.find("opus"), std::string::npos);

  // Signed out, the pages are the sign-in form.
  Browser nobody(server.port());
  auto signed_out = nobody.Get("/dashboard/sessions/" + id);
  EXPECT_EQ(signed_out->body.find("Thinking"), std::string::npos);
  EXPECT_NE(signed_out->body.find("action=\"/dashboard/login\""), std::string::npos);
}

// The inbox decides suggestions with forms that carry the session's token, for their owner
// only; an accepted suggestion is a rule, and its text stays text.
TEST(ServerDashboard, SuggestionsAreAcceptedAndRejectedByTheirOwner) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string alice = server.AddUser("alice");
  const std::string bob = server.AddUser("bob");
  for (const char* text : {"<script>alert(1)</script> check errors", "Run the tests"}) {
    ASSERT_EQ(Call(server.port(), "POST", "/api/suggestions", alice,
                   R"({"scope":"global","instruction":")" + std::string(text) + "\"}")
                  .status,
              201);
  }
  Answer listed = Call(server.port(), "GET", "/api/suggestions", alice);
  const json::Array& all = listed.json.Find("suggestions")->as_array();
  ASSERT_EQ(all.size(), 2u);
  const std::string first = Text(all[0], "id");
  const std::string second = Text(all[1], "id");

  Browser browser(server.port());
  ASSERT_TRUE(signIn(browser, alice));
  auto inbox = browser.Get("/dashboard/suggestions");
  ASSERT_EQ(inbox->status, 200);
  EXPECT_EQ(inbox->body.find("<script>"), std::string::npos);
  EXPECT_NE(inbox->body.find("&lt;script&gt;alert(1)&lt;/script&gt; check errors"),
            std::string::npos);
  EXPECT_NE(inbox->body.find("action=\"/dashboard/suggestions/" + first + "/accept\""),
            std::string::npos);
  const std::string csrf = csrfOf(inbox->body);

  Browser other(server.port());
  ASSERT_TRUE(signIn(other, bob));
  EXPECT_EQ(other.Get("/dashboard/suggestions")->body.find(first), std::string::npos);
  const std::string bob_csrf = csrfOf(other.Get("/dashboard")->body);
  const std::string accept = "/dashboard/suggestions/" + first + "/accept";
  EXPECT_EQ(other.Post(accept, {{"csrf", bob_csrf}})->status, 404);
  EXPECT_EQ(browser.Post(accept, {})->status, 403);
  EXPECT_EQ(browser.Post(accept, {{"csrf", bob_csrf}})->status, 403);

  auto accepted = browser.Post(accept, {{"csrf", csrf}});
  ASSERT_EQ(accepted->status, 200);
  EXPECT_NE(accepted->body.find("Accepted"), std::string::npos);
  EXPECT_EQ(browser.Post(accept, {{"csrf", csrf}})->status, 409);
  EXPECT_EQ(browser.Post("/dashboard/suggestions/" + second + "/reject", {{"csrf", csrf}})->status,
            200);
  auto store = OpenSQLiteStore(server.data_dir() + "/wendry.db");
  ASSERT_TRUE(store) << store.error().message;
  auto user = (*store)->FindUserByName("alice");
  ASSERT_TRUE(user && *user);
  auto rules = (*store)->ListAllRules((*user)->ID);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().Content, "<script>alert(1)</script> check errors");
}

// A key gets the name typed in the form; every page shows names as text, never as markup.
TEST(ServerDashboard, KeysAreNamedAndNamesShownAsText) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  Browser browser(server.port());
  ASSERT_TRUE(browser.Get("/dashboard/keys"));
  ASSERT_EQ(
      browser
          .Post("/dashboard/login", {{"api_key", key}, {"csrf", browser.cookie("wendry_login")}})
          ->status,
      303);
  const std::string csrf = csrfOf(browser.Get("/dashboard/keys")->body);

  struct Case {
    const char* name;
    std::string typed;
    int want;
    std::string shown;  // in the keys table, when made
  } cases[] = {
      {"plain", "laptop", 200, "<td>laptop</td>"},
      {"trimmed", "  desk  ", 200, "<td>desk</td>"},
      {"markup", "<b>x</b> & \"y\"", 200, "<td>&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</td>"},
      {"none", "", 200, "<td></td>"},
      {"too long", std::string(101, 'n'), 400, ""},
      {"a control character", "a\tb", 400, ""},
  };
  int made = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = browser.Post("/dashboard/keys", {{"csrf", csrf}, {"name", c.typed}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.want);
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    if (c.want != 200) {
      EXPECT_EQ(page->body.find("new-key"), std::string::npos);
      continue;
    }
    ++made;
    EXPECT_NE(page->body.find(c.shown), std::string::npos) << page->body;
    if (!c.typed.empty()) {
      // The question before revoking names the key too.
      auto asked = browser.Post("/dashboard/keys/revoke",
                                {{"csrf", csrf}, {"key_id", std::to_string(made)}});
      EXPECT_NE(asked->body.find(c.shown.substr(4, c.shown.size() - 9)), std::string::npos)
          << asked->body;
    }
  }
  auto listed = server.Admin({"key", "list"}, {"alice"});
  EXPECT_NE(listed.out.find("  active  laptop\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  active  <b>x</b> & \"y\"\n"), std::string::npos);
}

TEST(ServerDashboard, NamesAreEscaped) {
  EXPECT_EQ(EscapeHTML("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
}  // namespace wendry::server::testing
