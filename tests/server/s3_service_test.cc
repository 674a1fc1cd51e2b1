// The real wendry against the real wendry-server keeping its logs in a bucket (s3rver): real
// logs synced go to the bucket and nowhere on the node, come back whole and a page at a time,
// and go from the bucket when deleted; the credentials show nowhere.
#include "holding_relay.h"
#include "http_helpers.h"
#include "s3rver_process.h"
#include "server/blobs.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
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

// A log of about `bytes` bytes, of lines that tell where they are, marked `mark`.
std::string bigLog(size_t bytes, char mark) {
  std::string log;
  while (log.size() < bytes) {
    log += R"({"type":"user","n":)" + std::to_string(log.size()) + R"(,"pad":")" +
           std::string(200, mark) + "\"}\n";
  }
  return log;
}

std::string registration(const std::string& path, size_t size) {
  return R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(size) + "}]}";
}

const json::Value& firstResult(const Answer& a) {
  return a.json.Find("results")->as_array()[0];
}

// A service whose bucket lies behind a relay that holds the first request carrying `marker`.
struct HeldBucket {
  explicit HeldBucket(const std::string& marker)
      : relay(s3.port(), marker),
        env(bucketAt(relay.port())),
        server({"--blobs", "s3://wendry-test/logs"}) {}

  static std::vector<ScopedEnv> bucketAt(int port) {
    std::vector<ScopedEnv> env = S3rverProcess::Credentials();
    env.emplace_back("AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(port));
    return env;
  }

  S3rverProcess s3;
  HoldingRelay relay;
  std::vector<ScopedEnv> env;
  ServerProcess server;
};

// The log streamed back from a bucket comes a window (1 MiB) at a time; while one is slow to
// come, the service answers everyone else.
TEST(ServerWithBucket, ALogReadFromASlowBucketHoldsUpNoOtherRequest) {
  HeldBucket held("bytes=1048576-");
  ASSERT_TRUE(held.server.running());
  const int port = held.server.port();
  const std::string key = held.server.AddUser("alice");
  const std::string log = bigLog(size_t{3} << 20, 'a');
  Answer reg = Call(port, "POST", "/api/sync", key, registration("/h/p/big.jsonl", log.size()));
  ASSERT_EQ(reg.status, 200) << reg.body;
  ASSERT_EQ(Put(Text(firstResult(reg), "url"), log).status, 200);
  Answer list = Call(port, "GET", "/api/sessions", key);
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string id = Text(list.json.Find("sessions")->as_array()[0], "id");

  std::atomic<bool> raw_done = false;
  Answer raw;
  std::thread reader([&] {
    raw = Call(port, "GET", "/api/sessions/" + id + "/raw", key);
    raw_done = true;
  });
  const bool held_up = held.relay.WaitHeld();
  Answer health = Call(port, "GET", "/healthz");
  Answer sessions = Call(port, "GET", "/api/sessions", key);
  const bool raw_was_running = !raw_done;
  held.relay.Release();
  reader.join();

  ASSERT_TRUE(held_up) << "the second window was never asked for";
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_TRUE(raw_was_running);
  EXPECT_EQ(raw.status, 200);
  EXPECT_TRUE(raw.body == log) << "the log came back as " << raw.body.size() << " bytes";
}

// The upload goes to the bucket before the record's transaction: writers meanwhile are not
// held up, and when the file was registered again in that time, the stale upload is refused,
// the newer log stays, and nothing of the stale one is left in the bucket.
TEST(ServerWithBucket, AnUploadToTheBucketHoldsUpNoWriterAndAStaleOneLeavesTheNewerLog) {
  HeldBucket held("PUT /wendry-test/");
  ASSERT_TRUE(held.server.running());
  const int port = held.server.port();
  const std::string key = held.server.AddUser("alice");
  const std::string old_log = bigLog(size_t{2} << 20, 'o');
  Answer reg =
      Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", old_log.size()));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string storage_key = Text(firstResult(reg), "key");

  Answer stale;
  std::thread uploader([&] { stale = Put(Text(firstResult(reg), "url"), old_log); });
  const bool held_up = held.relay.WaitHeld();

  // While the upload is on its way to the bucket: another user joins and registers a file,
  // and the same file is registered again (grown) and uploaded whole.
  const std::string bob = held.server.AddUser("bob");
  Answer bob_reg = Call(port, "POST", "/api/sync", bob, registration("/h/b.jsonl", 10));
  const std::string new_log = old_log + bigLog(1000, 'n');
  Answer again = Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", new_log.size()));
  Answer fresh = again.status == 200 ? Put(Text(firstResult(again), "url"), new_log) : Answer{};
  held.relay.Release();
  uploader.join();

  ASSERT_TRUE(held_up) << "the upload never reached the bucket";
  EXPECT_FALSE(bob.empty());
  EXPECT_EQ(bob_reg.status, 200) << bob_reg.body;
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Text(firstResult(again), "key"), storage_key);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(held.s3.Objects("logs/"), std::vector<std::string>{"logs/" + storage_key + ".jsonl"});
  EXPECT_TRUE(held.s3.Object("logs/" + storage_key + ".jsonl") == new_log);
}

// Register `path` at `size` for the user of `key` and return the answer's one result.
json::Value registerFile(int port, const std::string& key, const std::string& path, size_t size) {
  Answer reg = Call(port, "POST", "/api/sync", key, registration(path, size));
  EXPECT_EQ(reg.status, 200) << reg.body;
  return reg.status == 200 ? firstResult(reg) : json::Value();
}

// Poll `done` for up to 20 s; return whether it came true.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Staged uploads a node killed between sending one and recording it leaves in the bucket go
// when a node starts, once the records show that no node can put them in place: registered
// again since, recorded, or of no file. The one the file's latest registration may still
// commit stays, unless it is older than any upload lasts; the logs stay.
TEST(ServerWithBucket, LeftoverStagedUploadsGoAtStartOnceNoNodeCanCommitThem) {
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  std::vector<ScopedEnv> env = HeldBucket::bucketAt(s3.port());
  ServerProcess server({"--blobs", "s3://wendry-test/logs"});
  ASSERT_TRUE(server.running()) << server.output();
  const int port = server.port();
  const std::string key = server.AddUser("alice");
  const std::string log = bigLog(1000, 'a');
  auto upload = [&](const std::string& path) {
    json::Value reg = registerFile(port, key, path, log.size());
    EXPECT_EQ(Put(Text(reg, "url"), log).status, 200);
    return Text(reg, "key");
  };
  // Uploaded, then registered again grown: its second registration's upload may come.
  const std::string grown = upload("/h/p/grown.jsonl");
  const std::string grown_log = log + bigLog(100, 'b');
  json::Value again = registerFile(port, key, "/h/p/grown.jsonl", grown_log.size());
  ASSERT_NE(Text(again, "url").find("?gen=2&"), std::string::npos) << Text(again, "url");
  const std::string recorded = upload("/h/p/recorded.jsonl");
  const std::string waiting = Text(registerFile(port, key, "/h/p/waiting.jsonl", 10), "key");
  const std::string user = grown.substr(0, grown.find('/'));
  const std::string unknown = user + "/00000000-0000-4000-8000-000000000001";

  auto staged = [](const std::string& storage_key, int generation) {
    return "logs/" + storage_key + ".jsonl.staged-" + std::to_string(generation);
  };
  const std::string kept = staged(grown, 2);
  for (const std::string& name :
       {staged(grown, 1), kept, staged(recorded, 1), staged(waiting, 1), staged(unknown, 1)}) {
    ASSERT_TRUE(s3.Put(name, "half an upload"));
  }
  ASSERT_TRUE(s3.Age(staged(waiting, 1), 2 * kUploadLeftoverAge));

  server.Kill();
  server.Restart();
  ASSERT_TRUE(server.running()) << server.output();
  std::vector<std::string> want = {"logs/" + grown + ".jsonl", kept, "logs/" + recorded + ".jsonl"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(s3.Objects("logs/"), want);
  EXPECT_TRUE(s3.Object("logs/" + grown + ".jsonl") == log);
  EXPECT_NE(server.output().find("removed 4 leftover upload(s)"), std::string::npos)
      << server.output();

  // The upload the kept one stood for still comes (to the node's new port), and takes its
  // place.
  const std::string address = Text(again, "url");
  EXPECT_EQ(Put(server.url() + address.substr(address.find("/upload/")), grown_log).status, 200);
  EXPECT_EQ(s3.Objects("logs/" + grown), std::vector<std::string>{"logs/" + grown + ".jsonl"});
  EXPECT_TRUE(s3.Object("logs/" + grown + ".jsonl") == grown_log);
}

// The sweep needs the records; while they cannot be read it fails, says so in one line, and
// tries again later. The node meanwhile stays up and healthy and serves.
TEST(ServerWithBucket, AFailedSweepIsLoggedAndTheNodeStaysHealthy) {
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  std::vector<ScopedEnv> env = HeldBucket::bucketAt(s3.port());
  env.emplace_back("WENDRY_SERVER_SWEEP_MS", "100");
  ServerProcess server({"--blobs", "s3://wendry-test/logs"});
  ASSERT_TRUE(server.running()) << server.output();
  const int port = server.port();
  const std::string key = server.AddUser("alice");
  const std::string file = Text(registerFile(port, key, "/h/p/s.jsonl", 10), "key");

  const std::string database = server.data_dir() + "/wendry.db";
  ExecSQL(database, "ALTER TABLE session_files RENAME TO away");
  const std::string leftover = "logs/" + file + ".jsonl.staged-9";
  ASSERT_TRUE(s3.Put(leftover, "half an upload"));
  const std::string failure = "remove upload leftovers: ";
  EXPECT_TRUE(waitFor([&] { return server.output().find(failure) != std::string::npos; }))
      << server.output();
  Answer health = Call(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","database":"ok","blobs":"ok"})");
  EXPECT_EQ(Call(port, "GET", "/api/projects", key).status, 200);
  EXPECT_EQ(kill(server.pid(), 0), 0);
  EXPECT_EQ(s3.Objects("logs/"), std::vector<std::string>{leftover});

  ExecSQL(database, "ALTER TABLE away RENAME TO session_files");
  EXPECT_TRUE(waitFor([&] { return s3.Objects("logs/").empty(); })) << server.output();
  // One line per failed sweep, naming the failure.
  const std::string out = server.output();
  const size_t at = out.find(failure);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.substr(at, out.find('\n', at) - at).find("no such table: session_files"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace wendry::server::testing
