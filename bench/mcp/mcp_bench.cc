// Round trips to `wendry mcp` through pipes, as Claude Code sees them: the start-up time up to
// the first answer, and the time per initialize and tools/list request on a running server.
//
// Usage: mcp_bench [requests (10000)] [starts (100)] [path to wendry]
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole run with status 1, so callers need no return path after it.
[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "mcp_bench: {}\n", message);
  std::exit(1);
}

// The text has to go out in a single write; a short count is treated like an error and ends the
// run.
void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("cannot write " + path);
  }
  ::close(fd);
}

// A home that is logged in and has the plugin of this build, so the server starts without
// touching the network.
std::string makeHome() {
  // mkdtemp fills in the X's in place, so this has to be a writable array, and afterwards it holds
  // the real path.
  char pattern[] = "/tmp/wendry-mcp-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    die("cannot create a temporary home");
  }
  std::string home = pattern;
  // mkdir makes one level at a time, so "/.config" has to come before "/.config/wendry". Both have
  // to exist before writeFile, which creates files but no directories.
  for (const char* dir : {"/.config", "/.config/wendry", "/.claude", "/.xdg"}) {
    ::mkdir((home + dir).c_str(), 0700);
  }
  writeFile(home + "/.config/wendry/config.json",
            R"({"api_key":"bench","api_url":"http://127.0.0.1:9"})");
  writeFile(home + "/.claude/wendry-plugin-version", wendry::kVersion);
  return home;
}

class Server {
 public:
  // Starts the binary with its standard input and output on two pipes. The parent keeps only its
  // own ends: a copy of the child's write end left open here would keep RoundTrip from ever seeing
  // the end of the output.
  Server(const std::string& bin, const std::string& home) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      die("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      die("fork failed");
    }
    // The child leaves through _exit if exec fails, so that the parent's buffered output is not
    // flushed a second time.
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/.xdg").c_str(), 1);
      ::execl(bin.c_str(), bin.c_str(), "mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }

  // Send one request line and wait for its answer line.
  std::string RoundTrip(const std::string& line) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      die("write to the server failed");
    }
    // A read may stop inside a line or bring more than one, so the rest stays in buffered_ for the
    // next call. With {"a":1}, a line end and {"b" buffered, end is 7: seven characters are
    // returned and eight erased.
    for (;;) {
      size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string answer = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        die("the server closed its output");
      }
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Close the server's input and return its exit status.
  int Finish() {
    ::close(in_);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A death by signal is reported as a shell does, signal 9 as 137, so it can't pass for status
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Doubled braces are fmt's escape for single ones. The line end is part of the request, since the
// server takes one request per line.
std::string request(int id, const char* method) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{{}}}})", id, method) +
         "\n";
}

// Compares only the start of the text, so key order and spacing count: jsonrpc, id, then result.
// An error answer or one with another id ends the run.
void check(const std::string& answer, int id) {
  std::string want = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":)", id);
  if (answer.compare(0, want.size(), want) != 0) {
    die("unexpected answer: " + answer.substr(0, 200));
  }
}

// Sorts the caller's samples in place and needs at least one. With 5000 samples the median is at
// index 2500 and p99 at index 4950.
void report(const char* what, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  size_t n = micros.size();
  fmt::print("{:<22} n={:<6} median {:>9.1f} us   p99 {:>9.1f} us   max {:>9.1f} us\n", what, n,
             micros[n / 2], micros[std::min(n - 1, n * 99 / 100)], micros[n - 1]);
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
  int starts = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string bin = argc > 3 ? argv[3] : WENDRY_BIN;
  // Two requests are the least that give both methods a sample. An argument that is no number
  // reads as 0 and is refused here too.
  if (requests < 2 || starts < 1) {
    die("usage: mcp_bench [requests] [starts] [wendry]");
  }
  std::string home = makeHome();

  std::vector<double> startup;
  for (int i = 0; i < starts; ++i) {
    // The clock starts before the pipes and the fork, so process creation counts towards the
    // start-up time.
    auto start = Clock::now();
    Server server(bin, home);
    check(server.RoundTrip(request(1, "initialize")), 1);
    startup.push_back(microsSince(start));
    if (server.Finish() != 0) {
      die("the server did not end with status 0");
    }
  }

  std::vector<double> initialize;
  std::vector<double> tools_list;
  Server server(bin, home);
  for (int id = 0; id < requests; ++id) {
    // Even ids ask for initialize and odd ones for tools/list, so 10000 requests give 5000 samples
    // of each.
    bool list = id % 2 == 1;
    std::string line = request(id, list ? "tools/list" : "initialize");
    // The request is built before the clock starts and the answer checked after it is read, which
    // leaves only the round trip in the sample.
    auto start = Clock::now();
    std::string answer = server.RoundTrip(line);
    (list ? tools_list : initialize).push_back(microsSince(start));
    check(answer, id);
  }
  if (server.Finish() != 0) {
    die("the server did not end with status 0");
  }

  report("start to first answer", startup);
  report("initialize", initialize);
  report("tools/list", tools_list);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
