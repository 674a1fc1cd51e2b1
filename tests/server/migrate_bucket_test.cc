// `wendry-server migrate` into PostgreSQL and a bucket (s3rver): a data directory filled
// through the real client and service moves, and a node on the destination serves the same
// sessions, the same log bytes and the same search hits. A run after an interruption (logs
// missing from the bucket, a staged copy left over) completes and verifies, and the node
// removes the leftover.
#include "base/json.h"
#include "http_helpers.h"
#include "postgres_cluster.h"
#include "s3rver_process.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/env.h"
#include "support/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::ScopedEnv;
using wendry::testing::TempHome;

const char* const kRealLogs[] = {
    "-Users-dain-workspace-claude-code-log-sample/326189cf-5676-4237-8cde-1ce80aae4a9f.jsonl",
    "-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl",
    "-tmp-branch-probe/5a986c85-0286-49c1-bbe3-14c5b46e6f4d.jsonl",
};

// A log of a little over 9 MiB, larger than one part of a multipart upload (8 MiB).
std::string largeLog() {
  std::string log;
  for (int n = 0; log.size() < (size_t{9} << 20) + 1000; ++n) {
    log += fmt::format(
        R"({{"type":"user","uuid":"u{0}","sessionId":"big","timestamp":"2026-02-01T10:{1:02}:00Z",)"
        R"("message":{{"role":"user","content":"lighthouse step {0} {2}"}}}})",
        n, n % 60, std::string(400, 'x'));
    log += '\n';
  }
  return log;
}

// What the user of `key` sees of their logs through the node on `port`: the listing, each log
// read back raw (by session id), and search hits.
struct Seen {
  std::string listing;
  std::map<std::string, std::string> raw;
  std::string searches;
};

Seen whatIsSeen(int port, const std::string& key) {
  Seen seen;
  Answer list = Call(port, "GET", "/api/sessions?limit=500", key);
  EXPECT_EQ(list.status, 200) << list.body;
  seen.listing = list.body;
  if (const json::Value* sessions = list.json.Find("sessions"); sessions != nullptr) {
    for (const json::Value& s : sessions->as_array()) {
      Answer raw = Call(port, "GET", "/api/sessions/" + Text(s, "id") + "/raw", key);
      EXPECT_EQ(raw.status, 200) << raw.body;
      seen.raw[Text(s, "id")] = raw.body;
    }
  }
  // The hits, not their snippets, which each database's text search cuts in its own way.
  for (const char* q : {"lighthouse", "file", "nothing-has-this-word"}) {
    Answer found = Call(port, "GET", std::string("/api/search?q=") + q, key);
    seen.searches += fmt::format("{}: {}\n", q, found.status);
    if (const json::Value* hits = found.json.Find("hits"); hits != nullptr) {
      for (const json::Value& hit : hits->as_array()) {
        seen.searches += fmt::format("  {} {} {} {}\n", Text(hit, "session_id"),
                                     hit.Find("message_index")->as_int64(), Text(hit, "role"),
                                     Text(hit, "time"));
      }
    }
  }
  return seen;
}

TEST(MigrateToBucket, ADataDirectoryMovesIntoABucketAndARunAfterAnInterruptionCompletes) {
  auto cluster = PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message;
  ASSERT_TRUE((*cluster)->SQL("postgres", "CREATE DATABASE moved"));
  const std::string url = (*cluster)->URL("moved");
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  std::vector<ScopedEnv> env = S3rverProcess::Credentials();
  env.emplace_back("AWS_ENDPOINT_URL", s3.url());

  TempHome home;
  ServerProcess old_node;
  ASSERT_TRUE(old_node.running()) << old_node.output();
  const std::string key = old_node.AddUser("alice");
  ASSERT_EQ(
      RunWendry({"login", "--url", old_node.url()}, CliOptions{.stdin_text = key + "\n"}).status,
      0);
  for (const char* log : kRealLogs) {
    home.WriteFile(std::string(".claude/projects/") + log,
                   ReadAll(FixturePath(std::string("real_logs/") + log)));
  }
  home.WriteFile(".claude/projects/-home-me-big/big.jsonl", largeLog());
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  const Seen before = whatIsSeen(old_node.port(), key);
  ASSERT_EQ(before.raw.size(), 4u) << before.listing;
  old_node.Kill();

  const std::vector<std::string> migrate = {"--to", url, "--blobs", "s3://wendry-test/moved"};
  CliResult first = old_node.Admin({"migrate"}, migrate);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\nlogs: 4 copied ("), std::string::npos) << first.out;
  const std::vector<std::string> objects = s3.Objects("moved/");
  ASSERT_EQ(objects.size(), 4u);
  for (const std::string& object : objects) {
    const std::string id = object.substr(object.rfind('/') + 1, 36);
    ASSERT_EQ(before.raw.count(id), 1u) << object;
    EXPECT_TRUE(s3.Object(object) == before.raw.at(id)) << object;
  }

  // As a run cut short leaves it: two logs not in the bucket yet, and the staged copy of one
  // that was copied into place but not yet removed.
  ASSERT_TRUE(s3.Delete(objects[0]));
  ASSERT_TRUE(s3.Delete(objects[1]));
  ASSERT_TRUE(s3.Put(objects[2] + ".staged-0", s3.Object(objects[2])));
  CliResult completed = old_node.Admin({"migrate"}, migrate);
  ASSERT_EQ(completed.status, 0) << completed.out << completed.err;
  EXPECT_NE(completed.out.find("\nlogs: 2 copied ("), std::string::npos) << completed.out;
  EXPECT_NE(completed.out.find(", 2 already there, 4 verified\n"), std::string::npos)
      << completed.out;
  EXPECT_NE(completed.out.find("\nDone: 0 record(s) copied, every table's count verified; 2 "
                               "log(s) copied, 4 verified by size and SHA-256\n"),
            std::string::npos)
      << completed.out;

  // The old node's secret serves the nodes that share the destination, so that upload
  // addresses it gave out stay good.
  ServerProcess new_node({"--database", url, "--blobs", "s3://wendry-test/moved", "--secret-file",
                          old_node.data_dir() + "/secret"});
  ASSERT_TRUE(new_node.running()) << new_node.output();
  const Seen after = whatIsSeen(new_node.port(), key);
  EXPECT_EQ(after.listing, before.listing);
  EXPECT_EQ(after.searches, before.searches);
  ASSERT_EQ(after.raw.size(), before.raw.size());
  for (const auto& [id, bytes] : before.raw) {
    auto got = after.raw.find(id);
    ASSERT_NE(got, after.raw.end()) << id;
    EXPECT_TRUE(got->second == bytes) << id;
  }
  // The node on the destination removed the staged copy at its start: the log is recorded.
  EXPECT_EQ(s3.Objects("moved/"), objects);
}

}  // namespace
}  // namespace wendry::server::testing
