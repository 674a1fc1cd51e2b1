// Real Claude Code logs (tests/fixtures/real_logs): every one is listed by a dry-run sync and
// converts to a JSON transcript.
#include "base/json.h"
#include "config/config.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::CliResult;
using testing::FixturePath;
using testing::RunWendry;
using testing::TempHome;

TEST(RealLogsTest, DryRunSyncAndJSONTranscripts) {
  namespace fs = std::filesystem;
  TempHome home;
  // Sync needs a stored login to get past the authentication prompt. The test starts no server at
  // this address, so a dry run has to work without one.
  home.Login("key-1", "http://127.0.0.1:1");
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  // Sync and transcript run on a copy inside the temp home, so the fixtures themselves stay out of
  // their reach.
  std::string copy = home.path() + "/corpus";
  std::error_code ec;
  fs::copy(FixturePath("real_logs"), copy, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();

  std::vector<std::string> logs;
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
      logs.push_back(entry.path().string());
    }
  }
  // Without this check an empty fixture directory would let the loop below pass without converting
  // a single log.
  ASSERT_FALSE(logs.empty());

  CliResult sync = RunWendry({"sync", "--dry-run", copy});
  EXPECT_EQ(sync.status, 0) << sync.err;
  // The count comes from the test's own walk over the copy, so a log that sync skipped would show
  // up here. With three `.jsonl` files the output must begin `Found 3 session file(s)`.
  EXPECT_TRUE(sync.out.starts_with("Found " + std::to_string(logs.size()) + " session file(s)\n"))
      << sync.out;
  EXPECT_NE(sync.out.find("\nDry run - would sync "), std::string::npos) << sync.out;
  EXPECT_EQ(sync.out.find("Warning"), std::string::npos) << sync.out;
  EXPECT_EQ(sync.err, "");

  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    CliResult r = RunWendry({"transcript", "--json", log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = json::Parse(r.out);
    // A failed assertion leaves the whole test, so the logs after this one are not tried; the
    // expectations above let the loop go on.
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_TRUE(doc->is_object());
    const json::Value* messages = doc->Find("messages");
    // `Find` gives a pointer, which must be checked before the next line follows it.
    ASSERT_NE(messages, nullptr);
    EXPECT_TRUE(messages->is_array());
    EXPECT_TRUE(r.out.ends_with("}\n"));
  }
}

}  // namespace
}  // namespace wendry
