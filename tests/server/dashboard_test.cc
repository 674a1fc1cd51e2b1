// The dashboard over HTTP: sign-in, cookies, CSRF tokens, keys, sessions, suggestions, rules,
// posts and the account, each user's out of another's reach.
#include "base/files.h"
#include "base/tar_gz.h"
#include "http_helpers.h"
#include "server/accounts.h"
#include "server/pages.h"
#include "server/store.h"
#include "server_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

// A browser of one: keeps the cookies the server sets and sends them back.
class Browser {
 public:
  // The cookie jar starts empty, so a second Browser on the same port is a separate visitor with
  // its own sign-in.
  explicit Browser(int port) : client_("127.0.0.1", port) {}

  // The answer goes through keep before the caller sees it, so the jar is already up to date when
  // a test reads cookie(). Redirects are not followed, which lets the tests check a 303 and its
  // Location themselves.
  httplib::Result Get(const std::string& path) {
    return keep(client_.Get(path.c_str(), headers()));
  }
  // The form goes out URL-encoded together with the cookies held so far. A sign-in therefore needs
  // an earlier Get, which puts the wendry_login cookie in the jar.
  httplib::Result Post(const std::string& path, const httplib::Params& form) {
    return keep(client_.Post(path.c_str(), headers(), form));
  }
  // Gives "" both for a cookie that was never set and for one the server has emptied, so a test
  // can't tell the two apart here.
  std::string cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    return it == cookies_.end() ? "" : it->second;
  }
  // Kept in order of arrival, so back() is the newest. Tests read attributes such as HttpOnly and
  // Max-Age from here, because the jar keeps just names and values.
  std::vector<std::string> set_cookies;  // every Set-Cookie header received

 private:
  // Joins the jar into one header, for example "wendry_login=ab; wendry_session=cd", in name order
  // because the jar is a std::map. With an empty jar there is no Cookie header at all, as from a
  // first visit.
  httplib::Headers headers() const {
    std::string text;
    for (const auto& [name, value] : cookies_) {
      text += (text.empty() ? "" : "; ") + name + "=" + value;
    }
    return text.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", text}};
  }
  // Takes the result by value and hands it back, because httplib::Result can be moved but not
  // copied. A request that got no answer converts to false and leaves the jar as it was.
  httplib::Result keep(httplib::Result r) {
    if (r) {
      for (const auto& [name, value] : r->headers) {
        if (name == "Set-Cookie") {
          set_cookies.push_back(value);
          // Cuts the attributes off: "wendry_session=ab; HttpOnly" becomes "wendry_session=ab".
          // Without a semicolon find gives npos and the whole value stays.
          std::string pair = value.substr(0, value.find(';'));
          size_t eq = pair.find('=');
          // A later cookie of the same name replaces the earlier one. Expiry is not acted on: a
          // cookie cleared with Max-Age=0 stays in the jar with an empty value and is still sent.
          cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
      }
    }
    return r;
  }
  httplib::Client client_;
  std::map<std::string, std::string> cookies_;
};

// Returns the token of the first form on the page that has one, or "" when none does. Callers
// compare it with a known token or check that it isn't empty, so that a missing token isn't posted
// unnoticed.
std::string csrfOf(const std::string& html) {
  std::smatch m;
  static const std::regex re("name=\"csrf\" value=\"([0-9a-f]+)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

TEST(ServerDashboard, SignInCreateAndRevokeKeys) {
  // Key ids run across users in the order the keys are made: alice's first key is 1, bob's is 2,
  // and the one made through the form below is 3. The revoke steps rely on these numbers, so
  // adding a key earlier would shift them.
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string bob = server.AddUser("bob");
  Browser browser(server.port());

  // Signed out, the keys page answers 200 with the sign-in form in its place. The same answer sets
  // the wendry_login cookie that the form's token must match.
  auto form = browser.Get("/dashboard/keys");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_NE(form->body.find("action=\"/dashboard/login\""), std::string::npos);
  EXPECT_EQ(form->get_header_value("X-Frame-Options"), "DENY");
  const std::string login_csrf = csrfOf(form->body);
  // The sign-in token travels twice, in the form and in the cookie. This is an ASSERT because the
  // posts below would be refused for the wrong reason if the two differed.
  ASSERT_EQ(login_csrf, browser.cookie("wendry_login"));

  // Without the form's token, or with a wrong key, nobody is signed in.
  EXPECT_EQ(browser.Post("/dashboard/login", {{"api_key", key}})->status, 403);
  // The cookie is right here and the form's token is one digit longer, so the refusal shows that
  // the two are compared, not merely that a token is present.
  EXPECT_EQ(
      browser.Post("/dashboard/login", {{"api_key", key}, {"csrf", "0" + login_csrf}})->status,
      403);
  // With a matching token the key itself is looked at, so the status changes from 403 to 401, and
  // still no session cookie is set.
  auto wrong = browser.Post("/dashboard/login", {{"api_key", "wdy_x"}, {"csrf", login_csrf}});
  EXPECT_EQ(wrong->status, 401);
  EXPECT_TRUE(browser.cookie("wendry_session").empty());

  // The token is read from the jar again instead of from login_csrf, so this step holds even if
  // one of the refused posts made the server set a new one.
  auto signed_in = browser.Post("/dashboard/login",
                                {{"api_key", key}, {"csrf", browser.cookie("wendry_login")}});
  EXPECT_EQ(signed_in->status, 303);
  // The last Set-Cookie received has to be the session's. The raw header is needed because the jar
  // has dropped the attributes checked below.
  const std::string session_cookie = browser.set_cookies.back();
  // rfind with position 0 can match at the very start alone, so this is a starts-with test.
  EXPECT_EQ(session_cookie.rfind("wendry_session=", 0), 0u);
  EXPECT_NE(session_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(session_cookie.find("; SameSite=Strict"), std::string::npos);

  auto page = browser.Get("/dashboard/keys");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("API keys of alice"), std::string::npos);
  // The list shows the first 12 characters of a key, "wdy_" and 8 hex digits, which is enough to
  // recognise it. The whole key must not appear on the page again.
  EXPECT_NE(page->body.find(key.substr(0, 12)), std::string::npos);
  EXPECT_EQ(page->body.find(key), std::string::npos);
  const std::string csrf = csrfOf(page->body);
  ASSERT_FALSE(csrf.empty());

  // A form without the session's token changes nothing.
  EXPECT_EQ(browser.Post("/dashboard/keys", {})->status, 403);
  // The token of the sign-in form does not carry over: once signed in, forms need the token that
  // belongs to the session.
  EXPECT_EQ(browser.Post("/dashboard/keys", {{"csrf", login_csrf}})->status, 403);
  auto created = browser.Post("/dashboard/keys", {{"csrf", csrf}});
  ASSERT_EQ(created->status, 200);
  // The match holds iterators into created->body, so `created` has to stay alive until the key is
  // copied out into `made`.
  std::smatch m;
  std::regex shown("<code id=\"new-key\">(wdy_[0-9a-f]{64})</code>");
  ASSERT_TRUE(std::regex_search(created->body, m, shown)) << created->body;
  const std::string made = m[1].str();
  // The new key works on the API at once, which also shows that the page displayed the real key
  // and not a shortened one.
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 200);

  // Bob's key (id 2) is not Alice's to revoke; her first key (id 1) is.
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "2"}})->status, 404);
  // Confirming makes no difference to ownership: the answer is the same 404 that a key already
  // revoked gets further down.
  EXPECT_EQ(
      browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "2"}, {"confirm", "yes"}})
          ->status,
      404);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", bob).status, 200);
  // The token is checked before the rule about the sign-in key, so this gives 403 and not the 409
  // of the loop below.
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", "x"}, {"key_id", "1"}})->status, 403);
  // The key the session was signed in with is not revoked from it, confirmed or not: the
  // page says why, and the key and the session go on.
  for (const char* confirm : {"", "yes"}) {
    SCOPED_TRACE(confirm);
    // The key id comes from the form while the session remembers which key opened it; when they
    // are the same the answer is 409, whatever `confirm` says.
    auto own = browser.Post("/dashboard/keys/revoke",
                            {{"csrf", csrf}, {"key_id", "1"}, {"confirm", confirm}});
    EXPECT_EQ(own->status, 409);
    EXPECT_NE(own->body.find("That is the key you signed in with."), std::string::npos)
        << own->body;
    EXPECT_NE(own->body.find("action=\"/dashboard/logout\""), std::string::npos);
    EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 200);
  }
  // The list marks the key that opened the session, so the user can see which one can't be revoked
  // from here.
  EXPECT_NE(browser.Get("/dashboard/keys")->body.find("this sign-in"), std::string::npos);

  // Another key of hers: the button asks first, and only the confirmed form revokes.
  auto asked = browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}});
  ASSERT_EQ(asked->status, 200);
  // The question names the key by the same 12-character prefix as the list, followed by an
  // ellipsis.
  EXPECT_NE(asked->body.find("Revoke key <code>" + made.substr(0, 12) + "…</code>?"),
            std::string::npos)
      << asked->body;
  EXPECT_NE(asked->body.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  // The token stays the same for the whole session, so the one read before the key was made still
  // works in the confirmed form.
  EXPECT_EQ(csrfOf(asked->body), csrf);
  // Asking must change nothing, so the key still opens the API between the question and the
  // confirmation.
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 200);
  auto revoked =
      browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}, {"confirm", "yes"}});
  ASSERT_EQ(revoked->status, 200);
  EXPECT_NE(revoked->body.find("Key 3 revoked."), std::string::npos);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", made).status, 401);
  // A revoked key counts as not found: even the unconfirmed request gets 404 and no question is
  // asked.
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "3"}})->status, 404);

  // Revoked on the command line, the key of the sign-in ends the session.
  ASSERT_EQ(server.Admin({"key", "revoke"}, {"alice", "1"}).status, 0);
  // The browser still sends its session cookie here; the session has ended on the server, so the
  // page is the sign-in form again.
  auto ended = browser.Get("/dashboard/keys");
  EXPECT_NE(ended->body.find("action=\"/dashboard/login\""), std::string::npos);

  // A key made by the command line signs in too.
  auto third = server.Admin({"key", "add"}, {"alice"});
  ASSERT_EQ(third.status, 0);
  // Takes the last "wdy_" in the command's output and the 68 characters from there: 4 for the
  // prefix and 64 hex digits.
  const std::string made_by_admin = third.out.substr(third.out.rfind("wdy_"), 68);
  // A new Browser starts without the old session's cookie. The Get that follows is needed first,
  // as it sets the cookie the sign-in post must match.
  Browser again(server.port());
  ASSERT_TRUE(again.Get("/dashboard/keys"));
  auto made_in = again.Post("/dashboard/login",
                            {{"api_key", made_by_admin}, {"csrf", again.cookie("wendry_login")}});
  ASSERT_EQ(made_in->status, 303);
  // This is a new session, so its token has to be read from one of its own pages. Signing out is a
  // form post that needs it too.
  const std::string again_csrf = csrfOf(again.Get("/dashboard/keys")->body);
  EXPECT_EQ(again.Post("/dashboard/logout", {{"csrf", again_csrf}})->status, 303);
  auto after = again.Get("/dashboard/keys");
  EXPECT_NE(after->body.find("action=\"/dashboard/login\""), std::string::npos);
}

// A key revoked on the command line ends the dashboard sessions signed in with it, which
// then can't make keys; a session signed in with another key of the user goes on.
TEST(ServerDashboard, RevokingAKeyEndsTheSessionsSignedInWithIt) {
  // Alice is the sole user, so her keys have the ids 1 and 2, and a key made by mistake later
  // would be listed as 3.
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string first = server.AddUser("alice");
  auto second = server.Admin({"key", "add"}, {"alice"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string second_key = second.out.substr(second.out.rfind("wdy_"), 68);

  // The lambda returns void because ASSERT macros need that. A failure inside ends the lambda but
  // not the test, which would then go on and fail in the checks below.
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
  // Read while the session is still alive, so that the post after the revocation carries a token
  // that was good and is refused for the lost session alone.
  const std::string csrf = csrfOf(by_first.Get("/dashboard/keys")->body);
  ASSERT_FALSE(csrf.empty());

  ASSERT_EQ(server.Admin({"key", "revoke"}, {"alice", "1"}).status, 0);
  auto page = by_first.Get("/dashboard/keys");
  EXPECT_NE(page->body.find("action=\"/dashboard/login\""), std::string::npos);
  auto made = by_first.Post("/dashboard/keys", {{"csrf", csrf}});
  // Without a session the post is answered with a redirect, 303, and not with the 403 of a bad
  // token. The next check makes sure that no key is in the answer.
  EXPECT_EQ(made->status, 303);
  EXPECT_EQ(made->body.find("wdy_"), std::string::npos);
  auto keys = server.Admin({"key", "list"}, {"alice"});
  // A line of the list starts with the key's id and two spaces, so "\n3  " would be the line of a
  // third key. The ids 1 and 2 are taken by the keys made above.
  EXPECT_EQ(keys.out.find("\n3  "), std::string::npos) << keys.out;  // no key was made

  // The second session belongs to the same user but was opened with key 2, so it has to survive
  // the revocation of key 1.
  EXPECT_NE(by_second.Get("/dashboard/keys")->body.find("API keys of alice"), std::string::npos);
}

// Sign `browser` in with `key`; false when the service did not.
bool signIn(Browser& browser, const std::string& key) {
  // The page is fetched for its cookie: without wendry_login in the jar the post below would have
  // no token to send.
  if (!browser.Get("/dashboard/keys")) {
    return false;
  }
  auto r = browser.Post("/dashboard/login",
                        {{"api_key", key}, {"csrf", browser.cookie("wendry_login")}});
  // A request without an answer is false and must not be dereferenced, hence the test of `r`
  // first. Returning a bool lets the caller ASSERT and stop its own test.
  return r && r->status == 303;
}

// Every page, signed in or not, comes in the frame under the policy that allows only the
// service's own stylesheet; a browser at the service's root lands on the dashboard.
TEST(ServerDashboard, EveryPageHasTheFrameAndThePolicy) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  Browser browser(server.port());
  // The lambda returns void so that it can use ASSERT_TRUE. A failed request ends this check
  // alone, before anything is read from the missing answer.
  auto check = [](const std::string& path, const httplib::Result& r) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string policy = r->get_header_value("Content-Security-Policy");
    for (const char* part : {"default-src 'none'", "style-src 'self'", "form-action 'self'",
                             "frame-ancestors 'none'", "base-uri 'none'"}) {
      EXPECT_NE(policy.find(part), std::string::npos) << part;
    }
    // With style-src 'self' and no unsafe-inline, browsers ignore inline styles, so a page that
    // used them would lose its look. That is why the body is searched for style attributes and
    // script tags below.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(r->body.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(r->body.find("<link rel=\"stylesheet\" href=\"/dashboard/style.css\">"),
              std::string::npos);
    // The link that skips to the content and the element it points to belong together; renaming
    // the id in one place would leave the link dead.
    EXPECT_NE(r->body.find("href=\"#main\""), std::string::npos);
    EXPECT_NE(r->body.find("<main id=\"main\""), std::string::npos);
    EXPECT_EQ(r->body.find("<script"), std::string::npos);
    EXPECT_EQ(r->body.find("style=\""), std::string::npos);
  };
  // This is the signed-out case and must run before signIn, since afterwards the same path gives
  // the real keys page.
  check("/dashboard/keys", browser.Get("/dashboard/keys"));
  ASSERT_TRUE(signIn(browser, key));
  for (const std::string path :
       {"/dashboard", "/dashboard/sessions", "/dashboard/projects", "/dashboard/posts",
        "/dashboard/suggestions", "/dashboard/keys", "/dashboard/account"}) {
    auto page = browser.Get(path);
    check(path, page);
    // The frame of a signed-in page names the user and offers signing out. The sign-in form
    // checked above has neither expectation, so these stay outside `check`.
    EXPECT_NE(page->body.find("<b id=\"user\">alice</b>"), std::string::npos);
    EXPECT_NE(page->body.find("action=\"/dashboard/logout\""), std::string::npos);
  }

  auto css = browser.Get("/dashboard/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css->body.find("prefers-color-scheme:dark"), std::string::npos);

  // A bare client without cookies shows that the choice at the root depends on the Accept header:
  // HTML is sent on to the dashboard, while a client asking for JSON gets the JSON 404.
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
  // The first of two steps: the path and size are announced, and the answer holds an upload URL
  // for the file. The path is pasted into the JSON unescaped, so it must not contain quotes or
  // backslashes.
  Answer reg = Call(port, "POST", "/api/sync", key,
                    R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(log.size()) +
                        R"(,"tool":"claude-code"}]})");
  if (reg.status != 200) {
    return false;
  }
  // One file was announced, so its entry is results[0]. The log itself is then put to the URL
  // found there.
  return Put(Text(reg.json.Find("results")->as_array()[0], "url"), log).status == 200;
}

// Finds the first link whose address ends right after the id. Links with a query, such as the
// "?at=" ones of search results, don't match because the closing quote must follow. With no
// session listed it returns "", which the filter and delete checks use as "not there".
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
  // An empty log would let the searches for hostile markup pass without testing anything, so the
  // test stops here if the fixture could not be read.
  ASSERT_FALSE(log.empty());
  ASSERT_TRUE(syncLog(server.port(), alice, "-home-alice-proj/s1.jsonl", log));
  Browser browser(server.port());
  ASSERT_TRUE(signIn(browser, alice));

  auto list = browser.Get("/dashboard/sessions");
  ASSERT_EQ(list->status, 200);
  // The server chooses the id, so the test has to learn it from the list. Everything after this is
  // built on it.
  const std::string id = sessionIDIn(list->body);
  ASSERT_FALSE(id.empty()) << list->body;
  auto page = browser.Get("/dashboard/sessions/" + id);
  auto overview = browser.Get("/dashboard");
  for (const auto& [name, html] :
       {std::pair{"list", list->body}, {"session", page->body}, {"overview", overview->body}}) {
    SCOPED_TRACE(name);
    // These strings can appear just when the log's text is sent unescaped. "<svg onload" is spelt
    // out because a plain "<svg" is on the overview anyway, as its chart.
    for (const char* hostile : {"<script", "<img", "<svg onload", "<iframe", "<b>opus",
                                "href=\"javascript", "onmouseover=\""}) {
      EXPECT_EQ(html.find(hostile), std::string::npos) << hostile << "\n" << html;
    }
  }
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // The other half of the check: the text must be shown, not dropped. For example </title> in the
  // session's title becomes &lt;/title&gt;, and the Markdown link to a javascript address stays as
  // typed instead of becoming a link.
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
  // The project's name is the directory of the uploaded path: "-home-alice-proj/s1.jsonl" is
  // listed under -home-alice-proj.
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
    // The query string after the question mark, already in the form it has in a URL.
    const char* query;
    // Whether alice's one session should be in the list; if not, the page still answers 200 with
    // an empty list.
    bool listed;
  };
  // Both ends of a date range count: a range that starts and ends on the session's own day lists
  // it, while one that starts the day after or ends the day before does not.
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
  // A date that can't be read is an error of the request and gives 400; it is not quietly ignored,
  // which would show the unfiltered list.
  EXPECT_EQ(browser.Get("/dashboard/sessions?since=yesterday")->status, 400);

  Browser other(server.port());
  ASSERT_TRUE(signIn(other, bob));
  // Another user's session gives 404, as a deleted one does below, so the answer doesn't tell bob
  // that the id exists. The paged address is tried as well.
  EXPECT_EQ(other.Get("/dashboard/sessions/" + id)->status, 404);
  EXPECT_EQ(other.Get("/dashboard/sessions/" + id + "?page=1")->status, 404);
  for (const std::string path : {"/dashboard", "/dashboard/sessions"}) {
    auto r = other.Get(path);
    ASSERT_EQ(r->status, 200);
    // Besides the id, the project and the model's name are searched for, since the totals on the
    // overview could give them away without any link to the session.
    EXPECT_EQ(r->body.find(id), std::string::npos) << path;
    EXPECT_EQ(r->body.find("alice-proj"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("opus"), std::string::npos) << path;
  }
  // Search marks the match in an escaped snippet; bob finds nothing of alice's.
  auto found = browser.Get("/dashboard/sessions?q=alert");
  ASSERT_EQ(found->status, 200);
  // The mark tag is the page's own and the one piece of real markup expected around a match; the
  // script tag beside it in the log must still come out escaped.
  EXPECT_NE(found->body.find("<mark>"), std::string::npos) << found->body;
  // A search result links to the place of the match with "?at=", so the test looks for that form
  // and can't use sessionIDIn here.
  EXPECT_NE(found->body.find("href=\"/dashboard/sessions/" + id + "?at="), std::string::npos);
  EXPECT_EQ(found->body.find("<script"), std::string::npos);
  auto none = other.Get("/dashboard/sessions?q=alert");
  EXPECT_EQ(none->body.find(id), std::string::npos);
  EXPECT_EQ(none->body.find("<mark>"), std::string::npos);

  // Deleting takes the session's token; bob can't delete alice's session, alice can.
  const std::string alice_csrf = csrfOf(page->body);
  // Bob's token is a real one, taken from his own live session, which makes the next checks about
  // whose token it is and not about its shape.
  const std::string bob_csrf = csrfOf(other.Get("/dashboard")->body);
  const std::string del = "/dashboard/sessions/" + id + "/delete";
  EXPECT_EQ(browser.Post(del, {})->status, 403);
  // A token is tied to its session: bob's is refused in alice's browser with 403. With the same
  // token in his own browser bob passes that check and then gets 404, because the session isn't
  // his.
  EXPECT_EQ(browser.Post(del, {{"csrf", bob_csrf}})->status, 403);
  EXPECT_EQ(other.Post(del, {{"csrf", bob_csrf}})->status, 404);
  // None of the three refused posts may have deleted anything, so the page must still be there
  // before alice's own post.
  EXPECT_EQ(browser.Get("/dashboard/sessions/" + id)->status, 200);
  // Unlike rules, posts and keys, a session is deleted by the first post with a good token,
  // without a question in between.
  EXPECT_EQ(browser.Post(del, {{"csrf", alice_csrf}})->status, 303);
  EXPECT_EQ(browser.Get("/dashboard/sessions/" + id)->status, 404);
  EXPECT_EQ(sessionIDIn(browser.Get("/dashboard/sessions")->body), "");
  // The usage shown on the overview goes with the session, so the model's name disappears from
  // there too.
  EXPECT_EQ(browser.Get("/dashboard")->body.find("opus"), std::string::npos);

  // Signed out, the pages are the sign-in form.
  Browser nobody(server.port());
  // The id was real but is deleted by now, so this shows that a visitor gets the sign-in form
  // whatever the address, not a 404.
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
  // The texts are pasted into the JSON as they are, so they must not contain quotes or
  // backslashes.
  for (const char* text : {"<script>alert(1)</script> check errors", "Run the tests"}) {
    ASSERT_EQ(Call(server.port(), "POST", "/api/suggestions", alice,
                   R"({"scope":"global","instruction":")" + std::string(text) + "\"}")
                  .status,
              201);
  }
  Answer listed = Call(server.port(), "GET", "/api/suggestions", alice);
  // A reference into listed.json, so `listed` must outlive its use.
  const json::Array& all = listed.json.Find("suggestions")->as_array();
  ASSERT_EQ(all.size(), 2u);
  // Relies on the list giving the suggestions in the order they were made: `first` has to be the
  // one with the script tag. The rule checked at the end would differ otherwise.
  const std::string first = Text(all[0], "id");
  const std::string second = Text(all[1], "id");

  Browser browser(server.port());
  ASSERT_TRUE(signIn(browser, alice));
  auto inbox = browser.Get("/dashboard/suggestions");
  ASSERT_EQ(inbox->status, 200);
  EXPECT_EQ(inbox->body.find("<script>"), std::string::npos);
  // Together with the check before it, this shows that the tag was escaped and not removed.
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
  // Bob's token is good for his own session, so the refusal is about ownership: 404, as if there
  // were no such suggestion.
  EXPECT_EQ(other.Post(accept, {{"csrf", bob_csrf}})->status, 404);
  EXPECT_EQ(browser.Post(accept, {})->status, 403);
  // The owner's browser with another session's token fails on the token, 403, before the
  // suggestion is decided.
  EXPECT_EQ(browser.Post(accept, {{"csrf", bob_csrf}})->status, 403);

  auto accepted = browser.Post(accept, {{"csrf", csrf}});
  ASSERT_EQ(accepted->status, 200);
  EXPECT_NE(accepted->body.find("Accepted"), std::string::npos);
  // A suggestion is decided once. Accepting it again is a conflict, 409, and must not add a second
  // rule, which the count below confirms.
  EXPECT_EQ(browser.Post(accept, {{"csrf", csrf}})->status, 409);
  EXPECT_EQ(browser.Post("/dashboard/suggestions/" + second + "/reject", {{"csrf", csrf}})->status,
            200);
  // Reads the database directly, next to the running server, because a page would show the text
  // escaped and the test wants what is really stored.
  auto store = OpenSQLiteStore(server.data_dir() + "/wendry.db");
  ASSERT_TRUE(store) << store.error().message;
  auto user = (*store)->FindUserByName("alice");
  // Two things can go wrong: the lookup itself may fail, or it may succeed and find no user. Both
  // are ruled out before the id is used.
  ASSERT_TRUE(user && *user);
  auto rules = (*store)->ListAllRules((*user)->ID);
  ASSERT_TRUE(rules);
  // Two suggestions were decided but one rule exists: the rejected one made none.
  ASSERT_EQ(rules->size(), 1u);
  // The text is stored as it was given. Escaping happens when a page is written, so storing
  // escaped text would show entities twice over.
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

  // `typed` is what the form sends, `want` the status, and `shown` the table cell expected when a
  // key is made. Refused names leave `shown` empty.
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
  // The id of the newest key, starting with the one from AddUser. With a single user the ids
  // follow one another: laptop is 2, desk 3, the markup 4 and the unnamed one 5. Refused names
  // must not use up an id or the count would drift.
  int made = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = browser.Post("/dashboard/keys", {{"csrf", csrf}, {"name", c.typed}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.want);
    // Holds for refused names too. The frame's own bold element has an id attribute, so it doesn't
    // match a bare "<b>".
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    if (c.want != 200) {
      // A refused name must not make a key, so the element that shows a new key is missing from
      // the page.
      EXPECT_EQ(page->body.find("new-key"), std::string::npos);
      continue;
    }
    ++made;
    EXPECT_NE(page->body.find(c.shown), std::string::npos) << page->body;
    // With no name there is nothing to look for: an empty string would be found in any page.
    if (!c.typed.empty()) {
      // The question before revoking names the key too.
      auto asked = browser.Post("/dashboard/keys/revoke",
                                {{"csrf", csrf}, {"key_id", std::to_string(made)}});
      // Takes the cell's tags off, 4 characters in front and 5 behind. "<td>laptop</td>" is 15
      // long, so substr(4, 6) gives "laptop", still escaped the way the page writes it.
      EXPECT_NE(asked->body.find(c.shown.substr(4, c.shown.size() - 9)), std::string::npos)
          << asked->body;
    }
  }
  auto listed = server.Admin({"key", "list"}, {"alice"});
  // The command line prints plain text, so names appear there unescaped, as they are stored. The
  // spaces around "desk" and the like were trimmed before storing.
  EXPECT_NE(listed.out.find("  active  laptop\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  active  <b>x</b> & \"y\"\n"), std::string::npos);
}

// Make a record through the API as the user of `key`; return its id.
std::string made(int port, const std::string& key, const std::string& path,
                 const std::string& body) {
  // Uses EXPECT below because a function that returns a string can't use ASSERT. A record that
  // wasn't made is reported with its path and the answer, and the test goes on.
  Answer a = Call(port, "POST", path, key, body);
  EXPECT_EQ(a.status, 201) << path << " " << a.body;
  return Text(a.json, "id");
}

// Two users, each signed in to a browser of their own, with the CSRF token of their pages.
struct TwoUsers {
  // The order of the members matters: they are initialised from top to bottom, and the users and
  // browsers need the running server. They are destroyed in reverse, so the server goes last.
  ServerProcess server;
  std::string alice = server.AddUser("alice");
  std::string bob = server.AddUser("bob");
  Browser browser{server.port()};
  Browser other{server.port()};
  // Both stay empty until SignIn has succeeded, so forms that use them must be built after it.
  std::string csrf, bob_csrf;

  // Tests call this after checking that the server runs. It is a step of its own so that they can
  // make records with the API keys first and stop with ASSERT_TRUE if a sign-in fails.
  bool SignIn() {
    if (!signIn(browser, alice) || !signIn(other, bob)) {
      return false;
    }
    csrf = csrfOf(browser.Get("/dashboard")->body);
    bob_csrf = csrfOf(other.Get("/dashboard")->body);
    // A missing token would turn the ownership checks into token checks, with 403 in place of 404,
    // so an empty one counts as a failed sign-in.
    return !csrf.empty() && !bob_csrf.empty();
  }
};

// Rules show as text, are edited and deleted (after a question) with forms that carry the
// session's token, and only by their owner.
TEST(ServerDashboard, RulesAreEditedAndDeletedByTheirOwner) {
  TwoUsers t;
  ASSERT_TRUE(t.server.running());
  const int port = t.server.port();
  // The project's name, a project rule and a global rule each carry different markup, as they are
  // shown in different places of the same page.
  const std::string project =
      made(port, t.alice, "/api/projects", R"({"name":"<b>app</b>"})");
  const std::string rule = made(port, t.alice, "/api/rules",
                                R"({"project_id":")" + project +
                                    R"(","content":"<script>alert(1)</script> use tabs"})");
  const std::string global =
      made(port, t.alice, "/api/rules/global", R"({"content":"Answer in \"English\" & <i>short</i>"})");
  ASSERT_TRUE(t.SignIn());

  auto page = t.browser.Get("/dashboard/projects");
  ASSERT_EQ(page->status, 200);
  for (const std::string& want :
       {std::string("<h2 id=\"p-") + project + "\">&lt;b&gt;app&lt;/b&gt;</h2>",
        std::string("&lt;script&gt;alert(1)&lt;/script&gt; use tabs"),
        std::string("Answer in &quot;English&quot; &amp; &lt;i&gt;short&lt;/i&gt;"),
        "href=\"/dashboard/rules/" + rule + "\"", "action=\"/dashboard/rules/" + global + "/delete\""}) {
    EXPECT_NE(page->body.find(want), std::string::npos) << want << "\n" << page->body;
  }
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("<b>app"), std::string::npos);
  auto edit = t.browser.Get("/dashboard/rules/" + rule);
  ASSERT_EQ(edit->status, 200);
  // The ">" in front pins the text to the start of the textarea, so nothing may be added before
  // it. Unescaped, a closing tag in a rule could end the field early.
  EXPECT_NE(edit->body.find(">&lt;script&gt;alert(1)&lt;/script&gt; use tabs</textarea>"),
            std::string::npos)
      << edit->body;

  auto store = OpenSQLiteStore(t.server.data_dir() + "/wendry.db");
  ASSERT_TRUE(store) << store.error().message;
  auto user = (*store)->FindUserByName("alice");
  ASSERT_TRUE(user && *user);
  // Lists the rules anew at each call, so it sees what the server has just written. "(gone)"
  // stands for a rule that is no longer there and can't be confused with the contents used here.
  auto contentOf = [&](const std::string& id) {
    auto rules = (*store)->ListAllRules((*user)->ID);
    EXPECT_TRUE(rules);
    // If the list could not be read, the loop runs over an empty vector instead of dereferencing
    // an error; the EXPECT above has already reported it.
    for (const Rule& r : rules ? *rules : std::vector<Rule>{}) {
      if (r.ID == id) {
        return r.Content;
      }
    }
    return std::string("(gone)");
  };
  const std::string save = "/dashboard/rules/" + rule;
  const std::string del = save + "/delete";
  struct Refused {
    const char* name;
    // A reference, so the request goes out with that browser's live cookies; a Browser holds a
    // connection and is not meant to be copied into the table.
    Browser& who;
    std::string path;
    httplib::Params form;
    // The statuses follow the order of the checks: 403 for a missing or foreign token, then 404
    // for a rule of someone else, then 400 for content that is empty or too long. Bob gets 404
    // even for the question, which would show him the rule's text.
    int want;
  } refused[] = {
      {"edit without a token", t.browser, save, {{"content", "x"}}, 403},
      {"edit with another's token", t.browser, save, {{"csrf", t.bob_csrf}, {"content", "x"}}, 403},
      {"edit by another", t.other, save, {{"csrf", t.bob_csrf}, {"content", "x"}}, 404},
      {"delete by another", t.other, del, {{"csrf", t.bob_csrf}, {"confirm", "yes"}}, 404},
      {"asked by another", t.other, del, {{"csrf", t.bob_csrf}}, 404},
      {"delete without a token", t.browser, del, {{"confirm", "yes"}}, 403},
      {"empty", t.browser, save, {{"csrf", t.csrf}, {"content", ""}}, 400},
      {"too long", t.browser, save, {{"csrf", t.csrf}, {"content", std::string(16385, 'r')}}, 400},
  };
  for (Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.who.Post(c.path, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    // Checked after every row, so a refusal that changed the rule all the same is reported under
    // that row's name.
    EXPECT_EQ(contentOf(rule), "<script>alert(1)</script> use tabs");
  }
  EXPECT_EQ(t.other.Get("/dashboard/rules/" + rule)->status, 404);
  EXPECT_EQ(t.other.Get("/dashboard/projects")->body.find("use tabs"), std::string::npos);

  // Browsers send the line breaks of a textarea as CRLF. The server stores them as LF, so the
  // saved rule reads "Use tabs\nin <Makefile>".
  auto saved = t.browser.Post(save, {{"csrf", t.csrf}, {"content", "Use tabs\r\nin <Makefile>"}});
  ASSERT_EQ(saved->status, 303);
  // The redirect leads back to the list at the rule just saved, through the fragment "r-" and its
  // id.
  EXPECT_EQ(saved->get_header_value("Location"), "/dashboard/projects#r-" + rule);
  EXPECT_EQ(contentOf(rule), "Use tabs\nin <Makefile>");

  // The delete button asks first; only the confirmed form deletes.
  auto asked = t.browser.Post(del, {{"csrf", t.csrf}});
  ASSERT_EQ(asked->status, 200);
  // The question shows the rule as it is now, after the edit, and escaped like everywhere else.
  EXPECT_NE(asked->body.find("Delete the rule <q>Use tabs\nin &lt;Makefile&gt;</q>?"),
            std::string::npos)
      << asked->body;
  EXPECT_NE(asked->body.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  // Asking must leave the rule in place; the post with confirm=yes that follows is what deletes
  // it.
  EXPECT_EQ(contentOf(rule), "Use tabs\nin <Makefile>");
  EXPECT_EQ(t.browser.Post(del, {{"csrf", t.csrf}, {"confirm", "yes"}})->status, 303);
  EXPECT_EQ(contentOf(rule), "(gone)");
  // Sending the confirmed form a second time finds nothing to delete and gives 404.
  EXPECT_EQ(t.browser.Post(del, {{"csrf", t.csrf}, {"confirm", "yes"}})->status, 404);
  // The global rule was not touched by any of this and still has its text exactly as sent.
  EXPECT_EQ(contentOf(global), "Answer in \"English\" & <i>short</i>");
}

// Posts show as text or as safe Markdown; the editor previews without saving, saves, and
// deletes after a question, for the post's owner only.
TEST(ServerDashboard, PostsArePreviewedSavedAndDeletedByTheirOwner) {
  TwoUsers t;
  ASSERT_TRUE(t.server.running());
  const int port = t.server.port();
  // The raw strings use the delimiter j because the content has a parenthesis followed by a quote,
  // which would end a plain raw string early. The \n in them reaches the server as a JSON escape.
  const std::string id = made(
      port, t.alice, "/api/posts",
      R"j({"title":"<script>alert('t')</script>","slug":"one","excerpt":"<i>in short</i>",)j"
      R"j("content":"# Heading\n\n<img src=x onerror=alert(1)> and [x](javascript:alert(2))",)j"
      R"j("tags":["<b>tag</b>","make"],"is_draft":true})j");
  ASSERT_TRUE(t.SignIn());

  auto list = t.browser.Get("/dashboard/posts");
  ASSERT_EQ(list->status, 200);
  // The pattern runs on into the next cell, so it ties the word "draft" to this post's row.
  EXPECT_NE(list->body.find("<a href=\"/dashboard/posts/" + id +
                            "\">&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt;</a></td><td>draft"),
            std::string::npos)
      << list->body;
  EXPECT_NE(list->body.find("&lt;b&gt;tag&lt;/b&gt;, make"), std::string::npos);
  auto page = t.browser.Get("/dashboard/posts/" + id);
  ASSERT_EQ(page->status, 200);
  auto editor = t.browser.Get("/dashboard/posts/" + id + "/edit");
  ASSERT_EQ(editor->status, 200);
  for (const auto& [name, html] : {std::pair{"list", list->body}, {"post", page->body},
                                   {"editor", editor->body}}) {
    SCOPED_TRACE(name);
    // All three pages are searched for the same strings, since title, excerpt, tags and content
    // appear in different ones. "<b>tag" and "<i>in" are the starts of the post's own markup.
    for (const char* hostile : {"<script", "<img", "<b>tag", "<i>in", "href=\"javascript"}) {
      EXPECT_EQ(html.find(hostile), std::string::npos) << hostile << "\n" << html;
    }
  }
  // A first-level Markdown heading becomes an h2, not an h1.
  EXPECT_NE(page->body.find("<h2>Heading</h2>"), std::string::npos) << page->body;
  // HTML inside the Markdown is shown as text and not passed through to the page.
  EXPECT_NE(page->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  // The editor joins the tags with ", " in one field; saving splits that field at the commas
  // again.
  EXPECT_NE(editor->body.find("value=\"&lt;b&gt;tag&lt;/b&gt;, make\""), std::string::npos);
  EXPECT_NE(editor->body.find("name=\"draft\" value=\"1\" checked"), std::string::npos);

  // Asks the API at each call, so every use compares against what is stored at that moment.
  auto stored = [&] { return Call(port, "GET", "/api/posts/" + id, t.alice).json; };
  const std::string save = "/dashboard/posts/" + id;
  // There is no "draft" field here on purpose: a browser leaves an unticked checkbox out of the
  // form, and the server has to read that as not a draft.
  httplib::Params edited = {{"csrf", t.csrf},
                            {"title", "Tabs, not spaces"},
                            {"content", "Use **tabs**\r\n\r\n<script>x</script>"},
                            {"excerpt", "Why make fails"},
                            {"tags", " make, , build "}};
  // Preview renders the form's content under the form and stores nothing.
  edited.emplace("action", "preview");
  // httplib::Params is a multimap, so another emplace would add a second "action" and not replace
  // this one. That is why it is erased before saving.
  auto preview = t.browser.Post(save, edited);
  ASSERT_EQ(preview->status, 200);
  EXPECT_NE(preview->body.find("<p>Use <strong>tabs</strong></p>"), std::string::npos)
      << preview->body;
  EXPECT_NE(preview->body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(preview->body.find("<script>"), std::string::npos);
  // The form comes back with the typed values, so a preview doesn't lose unsaved edits.
  EXPECT_NE(preview->body.find("value=\"Tabs, not spaces\""), std::string::npos);
  // The stored title is still the old one after the preview.
  EXPECT_EQ(Text(stored(), "title"), "<script>alert('t')</script>");

  struct Refused {
    const char* name;
    Browser& who;
    std::string path;
    httplib::Params form;
    int want;
  } refused[] = {
      {"save without a token", t.browser, save, {{"title", "x"}, {"action", "save"}}, 403},
      {"save by another", t.other, save, {{"csrf", t.bob_csrf}, {"title", "x"}, {"action", "save"}}, 404},
      {"delete by another", t.other, save + "/delete", {{"csrf", t.bob_csrf}, {"confirm", "yes"}}, 404},
      {"an empty title", t.browser, save, {{"csrf", t.csrf}, {"title", " "}, {"action", "save"}}, 400},
  };
  for (Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.who.Post(c.path, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(Text(stored(), "title"), "<script>alert('t')</script>");
  }
  // Reading is closed to others as well: both the post and its editor give 404 in bob's browser,
  // though he is signed in.
  for (const std::string& path : {save, save + "/edit"}) {
    EXPECT_EQ(t.other.Get(path)->status, 404) << path;
  }

  // Removes "preview" first; with both values in the form it would be unclear which action the
  // server takes.
  edited.erase("action");
  edited.emplace("action", "save");
  auto saved = t.browser.Post(save, edited);
  ASSERT_EQ(saved->status, 303);
  EXPECT_EQ(saved->get_header_value("Location"), save);
  json::Value post = stored();
  EXPECT_EQ(Text(post, "title"), "Tabs, not spaces");
  // The CRLF pairs of the form are stored as single line feeds, while the script tag is kept as
  // typed and escaped when shown.
  EXPECT_EQ(Text(post, "content"), "Use **tabs**\n\n<script>x</script>");
  EXPECT_EQ(Text(post, "excerpt"), "Why make fails");
  ASSERT_NE(post.Find("tags"), nullptr);
  // " make, , build " splits at the commas into three parts; they are trimmed and the blank one is
  // dropped, which leaves "make" and "build".
  ASSERT_EQ(post.Find("tags")->as_array().size(), 2u);
  EXPECT_EQ(post.Find("tags")->as_array()[1].as_string(), "build");
  EXPECT_FALSE(post.Find("is_draft")->as_bool()) << "an unticked box publishes";
  // The form has no slug, so the post keeps its address even though the title has changed.
  EXPECT_EQ(Text(post, "slug"), "one");

  auto asked = t.browser.Post(save + "/delete", {{"csrf", t.csrf}});
  ASSERT_EQ(asked->status, 200);
  EXPECT_NE(asked->body.find("Delete the post <q>Tabs, not spaces</q>?"), std::string::npos);
  // Fetching the post with alice's key shows that the question alone deleted nothing.
  EXPECT_EQ(Call(port, "GET", "/api/posts/" + id, t.alice).status, 200);
  EXPECT_EQ(t.browser.Post(save + "/delete", {{"csrf", t.csrf}, {"confirm", "yes"}})->status, 303);
  EXPECT_EQ(Call(port, "GET", "/api/posts/" + id, t.alice).status, 404);
  EXPECT_EQ(t.browser.Get(save)->status, 404);
}

// Unpack the archive `body` into a new directory under `dir`; return its path.
std::string unpack(const std::string& dir, const std::string& name, const std::string& body) {
  // Each archive needs a name of its own under `dir`: with a repeated name the files of two
  // archives would mix in one directory.
  const std::string archive = dir + "/" + name + ".tar.gz";
  const std::string target = dir + "/" + name;
  std::filesystem::create_directories(target);
  EXPECT_TRUE(WriteFile(archive, body, 0600));
  auto r = ExtractTarGz(archive, target, int64_t{1} << 30);
  // A failure is reported but doesn't stop the test, since a function returning a string can't use
  // ASSERT. The message is read from r.error() just when the check fails.
  EXPECT_TRUE(r) << r.error().message;
  return target;
}

// Gives paths relative to `dir`, sorted because directories are walked in no fixed order, so that
// a result can be compared with a written list. Empty directories leave no trace in it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      names.push_back(std::filesystem::relative(e.path(), dir).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The archive holds the user's logs byte for byte and their records as JSON, never a key or
// its digest, nor anything of another user; the page and the API give the same, and the
// file it was built in is gone.
TEST(ServerDashboard, AccountArchiveHoldsTheUsersLogsAndRecords) {
  TwoUsers t;
  ASSERT_TRUE(t.server.running());
  const int port = t.server.port();
  const std::string log =
      wendry::testing::ReadAll(wendry::testing::FixturePath("server/hostile.jsonl"));
  // A log synced under its full path is filed in the archive by the part from the project
  // directory on, here "-home-alice-app/s1.jsonl".
  ASSERT_TRUE(syncLog(port, t.alice, "/home/alice/.claude/projects/-home-alice-app/s1.jsonl", log));
  // The ".." steps are dropped when the archive is made: this log ends up as
  // "-home-alice-app/etc/s1.jsonl", inside the project's directory, and can't be unpacked anywhere
  // above it.
  ASSERT_TRUE(syncLog(port, t.alice, "-home-alice-app/../../etc/s1.jsonl", "{}\n"));
  ASSERT_TRUE(syncLog(port, t.alice, "-home-alice-app/s1.jsonl", "{}\n"));  // the same name
  // Bob's records give the test something to find if the export mixed up its users.
  ASSERT_TRUE(syncLog(port, t.bob, "-home-bob-app/b.jsonl", "{\"bob\":1}\n"));
  made(port, t.alice, "/api/rules/global", R"({"content":"Keep <it> short"})");
  made(port, t.alice, "/api/posts", R"({"title":"T","slug":"t","content":"Body of the post"})");
  made(port, t.bob, "/api/rules/global", R"({"content":"bob's rule"})");
  ASSERT_TRUE(t.SignIn());

  httplib::Client api("127.0.0.1", port);
  auto by_key = api.Get("/api/account/export", httplib::Headers{{"X-API-Key", t.alice}});
  ASSERT_TRUE(by_key);
  ASSERT_EQ(by_key->status, 200) << by_key->body;
  EXPECT_EQ(by_key->get_header_value("Content-Type"), "application/gzip");
  EXPECT_EQ(by_key->get_header_value("Content-Disposition").rfind(
                "attachment; filename=\"wendry-alice-", 0),
            0u);
  auto by_page = t.browser.Get("/dashboard/account/export");
  ASSERT_EQ(by_page->status, 200);
  EXPECT_EQ(by_page->get_header_value("Content-Type"), "application/gzip");
  // Without a key the API answers 401, while the page's address shows the sign-in form to a
  // visitor.
  EXPECT_EQ(api.Get("/api/account/export")->status, 401);
  Browser nobody(port);
  EXPECT_NE(nobody.Get("/dashboard/account/export")->body.find("action=\"/dashboard/login\""),
            std::string::npos);

  wendry::testing::TempHome home;
  const std::string mine = unpack(home.path(), "mine", by_key->body);
  const std::string paged = unpack(home.path(), "paged", by_page->body);
  // In the order filesUnder sorts by, plain byte order: "sessions.json" comes before "sessions/"
  // because '.' is lower than '/', and "s1-2.jsonl" before "s1.jsonl" because '-' is lower than
  // '.'.
  const std::vector<std::string> want = {
      "account.json",    "agents.json",   "posts.json",
      "projects.json",   "rules.json",    "sessions.json",
      "sessions/-home-alice-app/etc/s1.jsonl", "sessions/-home-alice-app/s1-2.jsonl",
      "sessions/-home-alice-app/s1.jsonl",
      "skills.json",     "suggestions.json"};
  EXPECT_EQ(filesUnder(mine), want);
  EXPECT_EQ(filesUnder(paged), want);
  // Two logs share a name, so one of them gets "-2". Comparing sets checks that both contents are
  // there, byte for byte, without fixing which log got the suffix.
  std::set<std::string> logs = {
      wendry::testing::ReadAll(mine + "/sessions/-home-alice-app/s1.jsonl"),
      wendry::testing::ReadAll(mine + "/sessions/-home-alice-app/s1-2.jsonl")};
  EXPECT_EQ(logs, (std::set<std::string>{log, "{}\n"}));

  // Joins the contents of every file in the archive, so one search covers them all.
  std::string everything;
  for (const std::string& name : want) {
    everything += wendry::testing::ReadAll(mine + "/" + name);
  }
  // Skips the first 12 characters, as account.json rightly lists that prefix; the rest of the key
  // must not be anywhere.
  EXPECT_EQ(everything.find(t.alice.substr(12)), std::string::npos) << "the key itself";
  EXPECT_EQ(everything.find(HashKey(t.alice)), std::string::npos) << "the key's digest";
  EXPECT_EQ(everything.find("bob"), std::string::npos);
  auto account = json::Parse(wendry::testing::ReadAll(mine + "/account.json"));
  ASSERT_TRUE(account);
  EXPECT_EQ(Text(*account, "name"), "alice");
  ASSERT_EQ(account->Find("keys")->as_array().size(), 1u);
  EXPECT_EQ(Text(account->Find("keys")->as_array()[0], "prefix"), t.alice.substr(0, 12));
  for (const auto& [file, text] : {std::pair{"rules.json", "Keep \\u003cit\\u003e short"},
                                   {"posts.json", "Body of the post"},
                                   {"sessions.json", "\"project\": \"-home-alice-app\""}}) {
    EXPECT_NE(wendry::testing::ReadAll(mine + "/" + file).find(text), std::string::npos) << file;
  }
  // Two exports have been sent by now, one through the API and one through the page, and neither
  // left its temporary file behind.
  EXPECT_TRUE(std::filesystem::is_empty(t.server.data_dir() + "/tmp"));

  auto theirs = api.Get("/api/account/export", httplib::Headers{{"X-API-Key", t.bob}});
  ASSERT_EQ(theirs->status, 200);
  const std::string bobs = unpack(home.path(), "bobs", theirs->body);
  EXPECT_EQ(wendry::testing::ReadAll(bobs + "/sessions/-home-bob-app/b.jsonl"), "{\"bob\":1}\n");
  // The other direction: bob's archive has his log and no directory of alice's.
  EXPECT_FALSE(std::filesystem::exists(bobs + "/sessions/-home-alice-app"));
}

// Deleting the account takes the session's token and the user's own name typed; then
// everything of theirs is gone, the browser is signed out, and the other user keeps theirs.
TEST(ServerDashboard, DeletingTheAccountTakesTheTypedName) {
  TwoUsers t;
  ASSERT_TRUE(t.server.running());
  const int port = t.server.port();
  // Gives the account a file on disk, so that the empty uploads directory at the end proves a
  // deletion.
  ASSERT_TRUE(syncLog(port, t.alice, "-home-alice-app/s1.jsonl", "{}\n"));
  ASSERT_TRUE(t.SignIn());
  auto page = t.browser.Get("/dashboard/account");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("href=\"/dashboard/account/export\""), std::string::npos);
  EXPECT_NE(page->body.find("action=\"/dashboard/account/delete\""), std::string::npos);

  const std::string del = "/dashboard/account/delete";
  struct Refused {
    const char* name;
    Browser& who;
    httplib::Params form;
    // The token is checked first, 403, then the typed name, 400. The name must match the signed-in
    // user's exactly: "Alice" is refused for alice, and "alice" is refused when bob types it, so
    // nobody can delete another account this way.
    int want;
  } refused[] = {
      {"no token", t.browser, {{"confirm", "alice"}}, 403},
      {"another's token", t.browser, {{"csrf", t.bob_csrf}, {"confirm", "alice"}}, 403},
      {"no name", t.browser, {{"csrf", t.csrf}}, 400},
      {"another name", t.browser, {{"csrf", t.csrf}, {"confirm", "Alice"}}, 400},
      {"bob typing alice", t.other, {{"csrf", t.bob_csrf}, {"confirm", "alice"}}, 400},
  };
  for (Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.who.Post(del, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    // Both accounts are asked after each refusal, because a mistake here could delete the wrong
    // one as well as the right one.
    EXPECT_EQ(Call(port, "GET", "/api/account", t.alice).status, 200);
    EXPECT_EQ(Call(port, "GET", "/api/account", t.bob).status, 200);
  }
  const std::string uploads = t.server.data_dir() + "/uploads";
  // Exactly one upload is there before the deletion: the refused posts have not removed it.
  ASSERT_EQ(filesUnder(uploads).size(), 1u);

  auto gone = t.browser.Post(del, {{"csrf", t.csrf}, {"confirm", "alice"}});
  ASSERT_EQ(gone->status, 303);
  EXPECT_EQ(gone->get_header_value("Location"), "/dashboard/keys");
  // The session cookie is emptied, and Max-Age=0 tells a real browser to drop it. The header is
  // checked, as the jar here doesn't act on expiry.
  EXPECT_EQ(t.browser.set_cookies.back().rfind("wendry_session=;", 0), 0u);
  EXPECT_NE(t.browser.set_cookies.back().find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Call(port, "GET", "/api/account", t.alice).status, 401);
  // The uploaded log is removed from the disk too, not just its record from the database.
  EXPECT_TRUE(filesUnder(uploads).empty());
  EXPECT_NE(t.browser.Get("/dashboard/account")->body.find("action=\"/dashboard/login\""),
            std::string::npos);
  EXPECT_EQ(Call(port, "GET", "/api/account", t.bob).status, 200);
  // Bob's session goes on working as well as his key, so the deletion ended alice's sessions
  // alone.
  EXPECT_NE(t.other.Get("/dashboard/account")->body.find("Account of bob"), std::string::npos);
}

// Covers the five characters that matter in HTML text and attributes. Each is replaced once: "<"
// becomes "&lt;" and not "&amp;lt;", which would happen if the ampersand were replaced after the
// others.
TEST(ServerDashboard, NamesAreEscaped) {
  EXPECT_EQ(EscapeHTML("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
}  // namespace wendry::server::testing
