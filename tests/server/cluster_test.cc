// Several nodes behind a load balancer, end to end: PostgreSQL, a bucket (s3rver), two built
// wendry-server nodes sharing both and one upload secret, and HAProxy in front of them with a
// health check on /healthz. The built client syncs, lists and searches through the balancer;
// then one node is killed in the middle of a sync, and the next sync must leave every log on
// the service once, whole, with nothing of the interrupted uploads left on the survivor.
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
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <netinet/in.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace wendry::server::testing {
namespace {

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::ScopedEnv;
using wendry::testing::TempHome;

constexpr char kHAProxy[] = "/usr/sbin/haproxy";
constexpr char kPrefix[] = "team/logs";

// A port no one listens on now, for a program that must be told its port before it starts.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

// The configuration the README shows, without TLS and checking more often: round robin over
// the nodes, each checked on /healthz every 200 ms (each check given 2 s to answer, as the
// node asks the database and the bucket) and out of the pool after two failed checks; a
// request whose connection a dead node refuses is tried again on another.
std::string haproxyConfig(int port, const std::vector<int>& nodes) {
  std::string text = fmt::format(R"(global
    maxconn 1000

defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    timeout check 2s
    retries 3
    option redispatch

frontend wendry
    bind 127.0.0.1:{}
    default_backend wendry_nodes

backend wendry_nodes
    balance roundrobin
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    default-server check inter 200ms fall 2 rise 2
)",
                                 port);
  for (size_t i = 0; i < nodes.size(); ++i) {
    text += fmt::format("    server node{} 127.0.0.1:{}\n", i + 1, nodes[i]);
  }
  return text;
}

// HAProxy in the foreground on a free port of 127.0.0.1, stopped when the object goes.
class HAProxyProcess {
 public:
  HAProxyProcess(const std::string& dir, int port, const std::vector<int>& nodes) : port_(port) {
    const std::string config = dir + "/haproxy.cfg";
    FILE* f = fopen(config.c_str(), "w");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << config;
      return;
    }
    const std::string text = haproxyConfig(port, nodes);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    out_ = dir + "/haproxy.out";
    std::vector<std::string> args = {kHAProxy, "-db", "-f", config};
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << kHAProxy;
      return;
    }
    // Ready once /healthz answers through it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Call(port_, "GET", "/healthz").status == 200) {
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "haproxy ended at start: " << ReadAll(out_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "haproxy did not start: " << ReadAll(out_);
  }
  ~HAProxyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  HAProxyProcess(const HAProxyProcess&) = delete;
  HAProxyProcess& operator=(const HAProxyProcess&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return ReadAll(out_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string out_;
};

// A small session log of about 12 KiB, `word` in its prompt: large enough that a sync of a
// couple of hundred of them takes a few seconds.
std::string generatedLog(int n, const std::string& word) {
  const std::string session = fmt::format("sess-{:04}", n);
  std::string output;
  for (int line = 0; line < 120; ++line) {
    output += fmt::format("line {} of the build output for job {}\\n", line, n);
  }
  std::string log = fmt::format(R"({{"type":"summary","summary":"Session {} on {}"}})", n, word);
  log += '\n';
  log += fmt::format(
      R"({{"type":"user","uuid":"u1","sessionId":"{}","timestamp":"2026-01-{:02}T10:00:00Z",)"
      R"("message":{{"role":"user","content":"Look at the {} build of job {}"}}}})",
      session, n % 28 + 1, word, n);
  log += '\n';
  log += fmt::format(
      R"({{"type":"assistant","uuid":"a1","sessionId":"{}","timestamp":"2026-01-{:02}T10:00:02Z",)"
      R"("message":{{"role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"tool_use",)"
      R"("id":"t1","name":"Bash","input":{{"command":"make job-{}"}}}}]}},)"
      R"("usage":{{"input_tokens":100,"output_tokens":20}}}})",
      session, n % 28 + 1, n);
  log += '\n';
  log += fmt::format(
      R"({{"type":"user","uuid":"u2","sessionId":"{}","timestamp":"2026-01-{:02}T10:00:05Z",)"
      R"("message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1",)"
      R"("content":"{}"}}]}}}})",
      session, n % 28 + 1, output);
  log += '\n';
  log += fmt::format(
      R"({{"type":"assistant","uuid":"a2","sessionId":"{}","timestamp":"2026-01-{:02}T10:01:00Z",)"
      R"("message":{{"role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text",)"
      R"("text":"Job {} built."}}]}},"usage":{{"input_tokens":150,"output_tokens":30}}}})",
      session, n % 28 + 1, n);
  log += '\n';
  return log;
}

// Every session the service lists through `port`, following its pages.
std::vector<json::Value> allSessions(int port, const std::string& key) {
  std::vector<json::Value> sessions;
  std::string cursor;
  for (int page = 0; page < 100; ++page) {
    Answer got = Call(port, "GET",
                      "/api/sessions?limit=500" + (cursor.empty() ? "" : "&cursor=" + cursor), key);
    EXPECT_EQ(got.status, 200) << got.body;
    if (got.status != 200) {
      break;
    }
    for (const json::Value& s : got.json.Find("sessions")->as_array()) {
      sessions.push_back(s);
    }
    cursor = Text(got.json, "next");
    if (cursor.empty()) {
      break;
    }
  }
  return sessions;
}

// How many uploads the node's access log shows completed.
size_t uploadsServed(const ServerProcess& node) {
  const std::string out = node.output();
  size_t count = 0;
  for (size_t at = 0; (at = out.find(" PUT /upload/", at)) != std::string::npos; ++at) {
    count += out.compare(out.find(' ', at + 13), 5, " 200 ") == 0;
  }
  return count;
}

TEST(SeveralNodes, BehindABalancerAKilledNodeLosesAndDoublesNothing) {
  ASSERT_EQ(access(kHAProxy, X_OK), 0)
      << kHAProxy << " is not installed: scripts/install-deps.sh --tests installs haproxy";
  auto cluster = PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message;
  ASSERT_TRUE((*cluster)->SQL("postgres", "CREATE DATABASE wendry"));
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());

  TempHome home;
  std::vector<ScopedEnv> env = S3rverProcess::Credentials();
  env.emplace_back("WENDRY_SERVER_SECRET", std::string(64, 'k'));

  const int balancer_port = freePort();
  ASSERT_GT(balancer_port, 0);
  const std::string balancer = "http://127.0.0.1:" + std::to_string(balancer_port);
  const std::vector<std::string> shared = {
      "--database",    (*cluster)->URL("wendry"),
      "--blobs",       std::string("s3://") + S3rverProcess::kBucket + "/" + kPrefix,
      "--s3-endpoint", s3.url(),
      "--public-url",  balancer};
  ServerProcess first(shared);
  ServerProcess second(shared);
  ASSERT_TRUE(first.running() && second.running()) << first.output() << second.output();
  HAProxyProcess haproxy(home.path(), balancer_port, {first.port(), second.port()});
  ASSERT_TRUE(haproxy.running());

  CliResult added =
      first.Admin({"user", "add"}, {"--database", (*cluster)->URL("wendry"), "alice"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string key = added.out.substr(0, added.out.find_last_not_of('\n') + 1);
  key = key.substr(key.rfind('\n') + 1);
  CliResult login = RunWendry({"login", "--url", balancer}, CliOptions{.stdin_text = key + "\n"});
  ASSERT_EQ(login.status, 0) << login.err;

  // A first sync, a listing and a search through the balancer, which spreads them over both
  // nodes.
  std::map<std::string, std::string> local;  // path -> bytes
  auto addLogs = [&](int from, int to, const std::string& word) {
    for (int n = from; n < to; ++n) {
      const std::string bytes = generatedLog(n, word);
      local[home.WriteFile(fmt::format(".claude/projects/-home-me-job{}/{:04}.jsonl", n % 7, n),
                           bytes)] = bytes;
    }
  };
  addLogs(0, 10, "lighthouse");
  CliResult synced = RunWendry({"sync", "--no-redact"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err << haproxy.output();
  EXPECT_NE(synced.out.find("Done: 10 uploaded"), std::string::npos) << synced.out;
  EXPECT_GT(uploadsServed(first), 0u) << "the balancer sent no upload to the first node";
  EXPECT_GT(uploadsServed(second), 0u) << "the balancer sent no upload to the second node";
  CliResult list = RunWendry({"sessions"});
  ASSERT_EQ(list.status, 0) << list.err << haproxy.output();
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 10) << list.out;
  CliResult found = RunWendry({"sessions", "lighthouse"});
  ASSERT_EQ(found.status, 0) << found.err << haproxy.output();
  EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 10) << found.out;
  EXPECT_NE(found.out.find("\tuser\t"), std::string::npos) << found.out;

  // Many more logs; once some are uploaded, the first node is killed while an upload to
  // it is under way: its temporary file in incoming/ shows one.
  constexpr int kLogs = 210;
  addLogs(10, kLogs, "harbour");
  auto interrupted = std::async(std::launch::async, [] {
    return RunWendry({"sync", "--no-redact"}, CliOptions{.timeout_seconds = 120});
  });
  const std::string incoming = first.data_dir() + "/incoming";
  size_t at_kill = 0;
  bool mid_upload = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!mid_upload && std::chrono::steady_clock::now() < deadline) {
    // The access logs, not the bucket: s3rver may fail a listing made while it writes.
    at_kill = uploadsServed(first) + uploadsServed(second);
    for (int look = 0; look < 200 && at_kill >= 40 && !mid_upload; ++look) {
      mid_upload = !FilesBelow(incoming).empty();
      if (!mid_upload) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  first.Kill();
  ASSERT_TRUE(mid_upload) << "no upload to the first node was seen under way";
  ASSERT_LT(at_kill, static_cast<size_t>(kLogs)) << "the sync ended before the node was killed";
  CliResult during = interrupted.get();  // may fail or finish: either is allowed

  CliResult again = RunWendry({"sync", "--no-redact"});
  EXPECT_EQ(again.status, 0) << "first sync (" << during.status << "): " << during.out << during.err
                             << "\nagain: " << again.out << again.err;

  CliResult status = RunWendry({"status"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')),
            fmt::format("{} logs on the service, 0 not yet synced, 0 refused", kLogs))
      << status.out << status.err;

  // Each local log once, and its object the very bytes of the file.
  std::vector<json::Value> sessions = allSessions(balancer_port, key);
  EXPECT_EQ(sessions.size(), static_cast<size_t>(kLogs));
  std::set<std::string> paths;
  const std::vector<std::string> objects = s3.Objects(kPrefix);
  EXPECT_EQ(objects.size(), static_cast<size_t>(kLogs));
  std::map<std::string, std::string> object_of;  // session id -> object name
  for (const std::string& name : objects) {
    const size_t slash = name.rfind('/');
    object_of[name.substr(slash + 1, name.size() - slash - 1 - 6)] = name;
  }
  for (const json::Value& s : sessions) {
    const std::string path = Text(s, "path");
    SCOPED_TRACE(path);
    EXPECT_TRUE(paths.insert(path).second) << "listed twice";
    auto want = local.find(path);
    ASSERT_NE(want, local.end()) << "not a local log";
    auto object = object_of.find(Text(s, "id"));
    ASSERT_NE(object, object_of.end()) << "no object for session " << Text(s, "id");
    EXPECT_TRUE(s3.Object(object->second) == want->second) << object->second;
  }
  EXPECT_EQ(paths.size(), local.size());

  // The survivor keeps nothing of its uploads once they are in the bucket, interrupted or not.
  EXPECT_EQ(FilesBelow(second.data_dir() + "/incoming"), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(second.data_dir() + "/uploads"), std::vector<std::string>{});
  Answer health = Call(balancer_port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
}

// Two nodes sweeping the leftovers of uploads out of the one bucket at the same time: what
// one removes the other finds gone, which is no failure; every leftover goes, every log stays.
TEST(SeveralNodes, TwoNodesSweepingTheBucketAtOnceRemoveLeftoversWithoutAnError) {
  auto cluster = PostgresCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message;
  ASSERT_TRUE((*cluster)->SQL("postgres", "CREATE DATABASE wendry"));
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  std::vector<ScopedEnv> env = S3rverProcess::Credentials();
  env.emplace_back("WENDRY_SERVER_SECRET", std::string(64, 'k'));
  env.emplace_back("WENDRY_SERVER_SWEEP_MS", "20");
  const std::vector<std::string> shared = {
      "--database",    (*cluster)->URL("wendry"),
      "--blobs",       std::string("s3://") + S3rverProcess::kBucket + "/" + kPrefix,
      "--s3-endpoint", s3.url()};
  ServerProcess first(shared);
  ServerProcess second(shared);
  ASSERT_TRUE(first.running() && second.running()) << first.output() << second.output();
  CliResult added =
      first.Admin({"user", "add"}, {"--database", (*cluster)->URL("wendry"), "alice"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::string key = added.out.substr(0, added.out.find_last_not_of('\n') + 1);
  key = key.substr(key.rfind('\n') + 1);

  std::vector<std::string> logs;
  for (int n = 0; n < 3; ++n) {
    const std::string log = generatedLog(n, "sweep");
    Answer reg =
        Call(first.port(), "POST", "/api/sync", key,
             fmt::format(R"({{"files":[{{"path":"/h/{}.jsonl","size":{}}}]}})", n, log.size()));
    ASSERT_EQ(reg.status, 200) << reg.body;
    const json::Value& result = reg.json.Find("results")->as_array()[0];
    ASSERT_EQ(Put(Text(result, "url"), log).status, 200);
    logs.push_back(std::string(kPrefix) + "/" + Text(result, "key") + ".jsonl");
  }
  std::sort(logs.begin(), logs.end());
  const std::string user = logs[0].substr(sizeof kPrefix, 36);
  for (int n = 0; n < 60; ++n) {
    ASSERT_TRUE(
        s3.Put(fmt::format("{}/{}/00000000-0000-4000-8000-{:012}.jsonl.staged-1", kPrefix, user, n),
               "half an upload"));
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s3.Objects(kPrefix) != logs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(s3.Objects(kPrefix), logs);
  for (const ServerProcess* node : {&first, &second}) {
    EXPECT_EQ(node->output().find("remove upload leftovers"), std::string::npos) << node->output();
    EXPECT_NE(node->output().find("leftover upload(s)"), std::string::npos) << node->output();
    EXPECT_EQ(Call(node->port(), "GET", "/healthz").status, 200);
  }
}

}  // namespace
}  // namespace wendry::server::testing
