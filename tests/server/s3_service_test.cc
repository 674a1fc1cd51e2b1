// The real wendry against the real wendry-server keeping its logs in a bucket (s3rver): real
// logs synced go to the bucket and nowhere on the node, come back whole and a page at a time,
// and go from the bucket when deleted; the credentials show nowhere.
#include "http_helpers.h"
#include "s3rver_process.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunProgram;
using wendry::testing::RunWendry;
using wendry::testing::ScopedEnv;
using wendry::testing::TempHome;

// s3rver does not check signatures, so any secret serves; this one is looked for in every
// output to show that it never appears.
constexpr char kHiddenSecret[] = "secret-that-must-never-show-0123456789";

const char* const kLogs[] = {
    "-Users-dain-workspace-claude-code-log-sample/326189cf-5676-4237-8cde-1ce80aae4a9f.jsonl",
    "-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl",
    "-tmp-branch-probe/5a986c85-0286-49c1-bbe3-14c5b46e6f4d.jsonl",
};

std::string encode(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  return w.Take();
}

TEST(ServerWithBucket, SyncedLogsLiveInTheBucketComeBackAndGo) {
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  TempHome home;
  std::vector<ScopedEnv> env;
  env.emplace_back("AWS_ACCESS_KEY_ID", S3rverProcess::kKeyID);
  env.emplace_back("AWS_SECRET_ACCESS_KEY", kHiddenSecret);
  env.emplace_back("AWS_SESSION_TOKEN", std::nullopt);
  env.emplace_back("AWS_ENDPOINT_URL", s3.url());
  ServerProcess server({"--blobs", "s3://wendry-test/team/logs"});
  ASSERT_TRUE(server.running());
  EXPECT_NE(server.output().find("logs s3://wendry-test/team/logs)"), std::string::npos)
      << server.output();

  const std::string key = server.AddUser("alice");
  ASSERT_EQ(
      RunWendry({"login", "--url", server.url()}, CliOptions{.stdin_text = key + "\n"}).status, 0);
  std::vector<std::string> local;
  for (const char* log : kLogs) {
    local.push_back(home.WriteFile(std::string(".claude/projects/") + log,
                                   ReadAll(FixturePath(std::string("real_logs/") + log))));
  }
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("Done: 3 uploaded"), std::string::npos) << synced.out;

  // In the bucket, under the prefix and the user, and nothing kept on the node.
  std::vector<std::string> objects = s3.Objects("team/logs/");
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads"), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(server.data_dir() + "/incoming"), std::vector<std::string>{});

  CliResult list = RunWendry({"sessions"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> ids;
  for (size_t start = 0; start < list.out.size(); start = list.out.find('\n', start) + 1) {
    ids.push_back(list.out.substr(start, list.out.find('\t', start) - start));
  }
  ASSERT_EQ(ids.size(), 3u) << list.out;

  // The log streamed back whole shows as the local file does.
  std::vector<std::string> shown;
  for (const std::string& id : ids) {
    CliResult show = RunWendry({"sessions", "show", "--json", id});
    EXPECT_EQ(show.status, 0) << show.err;
    shown.push_back(show.out);
  }
  for (const std::string& path : local) {
    CliResult transcript = RunWendry({"transcript", "--json", path});
    EXPECT_NE(std::find(shown.begin(), shown.end(), transcript.out), shown.end()) << path;
  }

  // Pages read by ranges of the object add up to the whole transcript.
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    Answer whole = Call(server.port(), "GET", "/api/sessions/" + id + "?limit=1000", key);
    ASSERT_EQ(whole.status, 200) << whole.body;
    const json::Value* all = whole.json.Find("transcript")->Find("messages");
    ASSERT_NE(all, nullptr);
    std::vector<std::string> paged;
    for (size_t offset = 0; offset < all->as_array().size(); offset += 7) {
      Answer page = Call(server.port(), "GET",
                         "/api/sessions/" + id + "?limit=7&offset=" + std::to_string(offset), key);
      ASSERT_EQ(page.status, 200) << page.body;
      for (const json::Value& m : page.json.Find("transcript")->Find("messages")->as_array()) {
        paged.push_back(encode(m));
      }
    }
    ASSERT_EQ(paged.size(), all->as_array().size());
    for (size_t i = 0; i < paged.size(); ++i) {
      EXPECT_EQ(paged[i], encode(all->as_array()[i])) << "message " << i;
    }
  }

  CliResult removed = RunWendry({"sessions", "rm", ids[0]});
  EXPECT_EQ(removed.status, 0) << removed.err;
  std::vector<std::string> left = s3.Objects("team/logs/");
  EXPECT_EQ(left.size(), 2u);
  for (const std::string& object : left) {
    EXPECT_EQ(object.find(ids[0]), std::string::npos) << object;
  }

  // The account's removal empties its part of the bucket.
  Answer gone = Call(server.port(), "DELETE", "/api/account", key, R"({"confirm":"alice"})");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(s3.Objects("team/logs/"), std::vector<std::string>{});

  CliResult help = RunProgram(WENDRY_SERVER_BIN, {"serve", "-h"});
  for (const std::string& text : {server.output(), help.out + help.err, synced.err, list.err}) {
    EXPECT_EQ(text.find(kHiddenSecret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace wendry::server::testing
