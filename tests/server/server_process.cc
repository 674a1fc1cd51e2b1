/*
 * Runs wendry-server as a child process on a data directory of its own and gives tests ways to
 * restart, signal and administer it. Each start goes through start(), which spawns the binary and
 * polls its output file until the port appears. The directory and the extra arguments outlive a
 * restart, while the process and port are new, so a URL taken earlier no longer holds. Admin
 * commands run as separate processes on the same data directory.
 */
#include "server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wendry::server::testing {

using wendry::testing::CliResult;
using wendry::testing::ReadAll;
using wendry::testing::RunProgram;

void ExecSQL(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // A server may have the database open; wait up to 5 s for its lock instead of failing at once
  // with a busy error.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close_v2(db);
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a directory that does not exist gives no entries instead of throwing, so it counts as
  // empty. The order of the names is unspecified.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
  }
  return names;
}

ServerProcess::ServerProcess(std::vector<std::string> extra) : extra_(std::move(extra)) {
  char pattern[] = "/tmp/wendry-server-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  data_ = dir_ + "/data";
  start();
}

// SIGKILL gives the server no chance to clean up, as in a crash. Waiting for its end ensures the
// old process is gone before a restart opens the same data.
void ServerProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    port_ = 0;
  }
}

void ServerProcess::Restart() {
  Kill();
  start();
}

void ServerProcess::Restart(std::vector<std::string> extra) {
  extra_ = std::move(extra);
  Restart();
}

void ServerProcess::start() {
  std::vector<std::string> args = {WENDRY_SERVER_BIN, "serve",  "--listen",
                                   "127.0.0.1:0",     "--data", data_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating also keeps start() from finding the port line of the previous run; output()
  // therefore covers only the latest start.
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);  // each start anew
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child gets a copy of the environment as it is now, so variables must be set before the
  // start or restart meant to see them.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the stored pid is unspecified and must not be signalled.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << WENDRY_SERVER_BIN;
    return;
  }
  // The first line names the port; wait for it, or for the server to give up.
  const std::string marker = "listening on http://127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = output();
    if (size_t at = out.find(marker); at != std::string::npos) {
      port_ = std::atoi(out.c_str() + at + marker.size());
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "wendry-server ended at start: " << out;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "wendry-server did not start: " << output();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A server ended by a signal or with a nonzero code fails the test here; after Kill() pid_ is
    // -1 and this check is skipped.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wendry-server did not stop cleanly: " << output();
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ServerProcess::Signal(int sig) const {
  if (pid_ > 0) {
    kill(pid_, sig);
  }
}

std::string ServerProcess::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ServerProcess::output() const {
  return ReadAll(dir_ + "/out");
}

CliResult ServerProcess::Admin(const std::vector<std::string>& words,
                               const std::vector<std::string>& args) const {
  // The order is command, data directory, arguments: user add --data <data_> alice.
  std::vector<std::string> all = words;
  all.push_back("--data");
  all.push_back(data_);
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(WENDRY_SERVER_BIN, all);
}

std::string ServerProcess::AddUser(const std::string& name) const {
  CliResult r = Admin({"user", "add"}, {name});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  // Returns the last line printed, without trailing newlines: "note\nabc\n" gives "abc".
  size_t nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

}  // namespace wendry::server::testing
