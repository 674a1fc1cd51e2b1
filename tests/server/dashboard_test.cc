// The dashboard's key page over HTTP: sign-in, cookies, CSRF tokens, creating and revoking
// keys, and one user's keys out of another's reach.
#include "http_helpers.h"
#include "server/pages.h"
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
    ASSERT_EQ(b.Post("/dashboard/login", {{"api_key", key}, {"csrf", b.cookie("wendry_login")}})
                  ->status,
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
