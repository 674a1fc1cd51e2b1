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
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", bob).status, 200);
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", "x"}, {"key_id", "1"}})->status, 403);
  EXPECT_EQ(browser.Post("/dashboard/keys/revoke", {{"csrf", csrf}, {"key_id", "1"}})->status, 200);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 401);

  EXPECT_EQ(browser.Post("/dashboard/logout", {{"csrf", csrf}})->status, 303);
  auto after = browser.Get("/dashboard/keys");
  EXPECT_NE(after->body.find("action=\"/dashboard/login\""), std::string::npos);
}

TEST(ServerDashboard, NamesAreEscaped) {
  EXPECT_EQ(EscapeHTML("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
}  // namespace wendry::server::testing
