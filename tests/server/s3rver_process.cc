/*
 * Runs s3rver under node in a temporary directory and lets a test inspect and change its bucket
 * directly. The constructor spawns the process with its output going to a file, then polls that
 * file for the line naming the chosen port. The bucket calls connect to that port over plain HTTP,
 * so they need a constructor that succeeded; Age instead changes the object's file on disk. The
 * destructor stops the process before removing the directory.
 */
#include "s3rver_process.h"

#include "support/cli.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wendry::server::testing {

// A failure here is recorded with gtest, not thrown, so the object exists either way; port_ then
// stays 0, and callers must check running() before going on.
S3rverProcess::S3rverProcess() {
  char pattern[] = "/tmp/wendry-s3rver-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  // s3rver makes the continuation token of a listing cut short (max-keys) with DES, which
  // OpenSSL 3 keeps in its legacy provider: without it, such a listing fails with 500.
  std::vector<std::string> args = {WENDRY_NODE_BIN,
                                   "--openssl-legacy-provider",
                                   WENDRY_S3RVER_SCRIPT,
                                   "-d",
                                   dir_ + "/data",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   "0",
                                   "--silent",
                                   "--configure-bucket",
                                   kBucket};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << WENDRY_NODE_BIN;
    return;
  }
  const std::string marker = "S3rver listening on 127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = wendry::testing::ReadAll(dir_ + "/out");
    // Wait for the newline too: a read that catches the line half written could otherwise take
    // "45" for port 4568.
    if (size_t at = out.find(marker); at != std::string::npos && out.find('\n', at) != out.npos) {
      port_ = std::atoi(out.c_str() + at + marker.size());
      return;
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs. A match means it has been reaped, so
    // pid_ is cleared to keep the destructor from signalling a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "s3rver ended at start (scripts/install-deps.sh --tests installs it): "
                    << out;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ is kept on a timeout, so the destructor still stops the process.
  ADD_FAILURE() << "s3rver did not start";
}

S3rverProcess::~S3rverProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<wendry::testing::ScopedEnv> S3rverProcess::Credentials() {
  std::vector<wendry::testing::ScopedEnv> env;
  env.emplace_back("AWS_ACCESS_KEY_ID", kKeyID);
  env.emplace_back("AWS_SECRET_ACCESS_KEY", kSecret);
  env.emplace_back("AWS_SESSION_TOKEN", std::nullopt);
  return env;
}

std::string S3rverProcess::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> S3rverProcess::Objects(const std::string& prefix) const {
  httplib::Client client("127.0.0.1", port_);
  auto got = client.Get(std::string("/") + kBucket + "?list-type=2&prefix=" + prefix);
  std::vector<std::string> names;
  // The recorded failure matters: an empty list alone would look like an empty bucket.
  if (!got || got->status != 200) {
    ADD_FAILURE() << "cannot list the bucket";
    return names;
  }
  for (size_t at = 0; (at = got->body.find("<Key>", at)) != std::string::npos;) {
    size_t end = got->body.find("</Key>", at);
    // The 5 is the length of "<Key>". For "<Key>logs/a</Key>" at 0, end is 11, so 6 characters
    // from 5 give "logs/a".
    names.push_back(got->body.substr(at + 5, end - at - 5));
    at = end;
  }
  return names;
}

std::string S3rverProcess::Object(const std::string& name) const {
  httplib::Client client("127.0.0.1", port_);
  auto got = client.Get(std::string("/") + kBucket + "/" + name);
  // A missing object and an empty one both give "".
  return got && got->status == 200 ? got->body : "";
}

bool S3rverProcess::Put(const std::string& name, const std::string& bytes) const {
  httplib::Client client("127.0.0.1", port_);
  auto put = client.Put(std::string("/") + kBucket + "/" + name, bytes, "application/octet-stream");
  return put && put->status == 200;
}

bool S3rverProcess::Delete(const std::string& name) const {
  httplib::Client client("127.0.0.1", port_);
  auto removed = client.Delete(std::string("/") + kBucket + "/" + name);
  return removed && removed->status == 204;
}

bool S3rverProcess::Age(const std::string& name, int64_t seconds) const {
  // s3rver keeps object "a/b" as the file a/b._S3rver_object below the bucket's directory.
  const std::string path = dir_ + "/data/" + kBucket + "/" + name + "._S3rver_object";
  // Sets access and modification time alike; the call fails, and Age returns false, when the
  // object has no file.
  const timespec then{.tv_sec = time(nullptr) - seconds, .tv_nsec = 0};
  const timespec times[2] = {then, then};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace wendry::server::testing
