// Comparing with the published version, and when the automatic check is due.
#include "update/update_check.h"

#include "config/config.h"
#include "support/env.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace wendry {
namespace {

using testing::LocalServer;
using testing::TempHome;


// Each row serves one body as latest.txt and expects two results: the text with outer white space
// trimmed, and whether it differs from kVersion once a single leading lower-case v is ignored on
// either side.
TEST(CheckForUpdateTest, ComparesTheTextAfterOneLowerCaseV) {
  const std::string version = kVersion;
  // The rows below use substr(1) to drop the v, which only works if the version begins with one.
  ASSERT_TRUE(version.starts_with("v")) << version;
  struct Case {
    const char* name;
    std::string body;
    std::string latest;
    bool needs_update;
  };
  // The test is for difference, not order: v0.0.0 counts as an update although it is older, and so
  // does an empty body. If kVersion were v1.2.3, "1.2.3" would match, while "vv1.2.3" would lose
  // one v and leave "v1.2.3", which differs from "1.2.3".
  const Case cases[] = {
      {"same with a line break", version + "\n", version, false},
      {"same without v", version.substr(1), version.substr(1), false},
      {"white space around", " \t" + version + "\r\n\n", version, false},
      {"capital V", "V" + version.substr(1), "V" + version.substr(1), true},
      {"two v", "v" + version, "v" + version, true},
      {"older", "v0.0.0", "v0.0.0", true},
      {"empty", "\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row keeps the request log to that row's single GET. It is declared before
    // the override, so the variable is restored before the server goes away.
    LocalServer server;
    testing::ScopedEnv env("WENDRY_DOWNLOAD_URL", server.url());
    server.Respond("GET", "/cli/latest.txt", 200, c.body, "text/plain");
    auto info = CheckForUpdate();
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->latest, c.latest);
    EXPECT_EQ(info->needs_update, c.needs_update);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/cli/latest.txt");
  }
}

TEST(CheckForUpdateTest, Failures) {
  LocalServer server;
  server.Respond("GET", "/cli/latest.txt", 503, "busy", "text/plain");
  {
    // The inner scope ends this override before the next one is set.
    testing::ScopedEnv env("WENDRY_DOWNLOAD_URL", server.url());
    auto info = CheckForUpdate();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message, "failed to check for updates: HTTP 503");
  }
  // Nothing is expected to listen on port 1, so the connection itself fails. The rest of the
  // message depends on the transport, hence the check of the prefix alone.
  testing::ScopedEnv env("WENDRY_DOWNLOAD_URL", "http://127.0.0.1:1");
  auto info = CheckForUpdate();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message.starts_with("failed to check for updates: "))
      << info.error().message;
}

TEST(ShouldCheckForUpdateTest, OnceADay) {
  // The next whole second: "86399 seconds ago" then stays under a day however the clock's
  // fraction falls, and "86401 seconds ago" stays over it.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      1;
  struct Case {
    const char* name;
    std::string config;  // "" for no file
    bool due;
  };
  // With the clock at T.f, now is T+1, so the ages start at 86398.f and 86400.f seconds, either
  // side of 86400. A future time gives a negative age and is not due.
  const Case cases[] = {
      {"no configuration", "", true},
      {"never checked", R"({"api_key":"k"})", true},
      {"checked 86399 seconds ago",
       R"({"api_key":"k","last_update_check":)" + std::to_string(now - 86399) + "}", false},
      {"checked 86401 seconds ago",
       R"({"api_key":"k","last_update_check":)" + std::to_string(now - 86401) + "}", true},
      {"checked in the future",
       R"({"api_key":"k","last_update_check":)" + std::to_string(now + 3600) + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // An empty string must leave the file absent, not create an empty one.
    if (!c.config.empty()) {
      home.WriteFile(".config/wendry/config.json", c.config);
    }
    EXPECT_EQ(ShouldCheckForUpdate(), c.due);
  }
}

TEST(RecordUpdateCheckTest, NeedsALoadableConfiguration) {
  TempHome home;
  // Without a configuration, recording must not write one; ReadFile returns "" for the missing
  // file.
  RecordUpdateCheck();
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), "");

  home.WriteFile(".config/wendry/config.json", R"({"api_key":"k","api_url":"http://x"})");
  RecordUpdateCheck();
  EXPECT_FALSE(ShouldCheckForUpdate());
  // Only the text before the timestamp is fixed. It shows that both existing keys survive the
  // rewrite.
  EXPECT_TRUE(home.ReadFile(".config/wendry/config.json")
                  .starts_with("{\n  \"api_key\": \"k\",\n  \"api_url\": \"http://x\",\n  "
                               "\"last_update_check\": "));
}

}  // namespace
}  // namespace wendry
