#include "support/cli.h"

#include "base/files.h"
#include "support/env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendry::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Read what is available from `fd` into `out`; close it at end of input or on error.
void drain(int& fd, std::string& out) {
  char buffer[65536];
  while (fd >= 0) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && errno == EAGAIN) {
      return;
    }
    closeFd(fd);
  }
}

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace

CliResult RunWendry(const std::vector<std::string>& args, const CliOptions& options) {
  return RunProgram(WENDRY_BIN, args, options);
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const CliOptions& options) {
  // A child that exits without reading its input must not take the test process with it.
  static const bool ignore_sigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_sigpipe;

  CliResult result;
  // Everything the child needs is built before fork: other threads (a LocalServer) may hold
  // locks, so the child only calls async-signal-safe functions.
  std::vector<std::string> set;
  for (const auto& [name, value] : options.env) {
    set.push_back(name + "=" + value);
  }
  ExecVectors exec(program, args, set);

  int stdout_file = -1;
  if (!options.stdout_path.empty()) {
    stdout_file = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (stdout_file < 0) {
      ADD_FAILURE() << "RunProgram: open " << options.stdout_path << ": " << std::strerror(errno);
      return result;
    }
  }
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "RunProgram: pipe: " << std::strerror(errno);
    return result;
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "RunProgram: fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd != nullptr && chdir(cwd) != 0) {
      _exit(126);
    }
    dup2(in_pipe[0], 0);
    dup2(stdout_file >= 0 ? stdout_file : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(exec.argv()[0], exec.argv(), exec.envp());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  closeFd(stdout_file);
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (options.stdin_text.empty()) {
    closeFd(in_fd);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {out_fd, err_fd}) {
      if (fd >= 0) {
        fds[count++] = {fd, POLLIN, 0};
      }
    }
    if (in_fd >= 0) {
      fds[count++] = {in_fd, POLLOUT, 0};
    }
    // The child's exit is checked between short polls: a grandchild started in the
    // background may keep the output pipes open long after the child is gone.
    poll(fds, count, 10);
    drain(out_fd, result.out);
    drain(err_fd, result.err);
    while (in_fd >= 0) {
      ssize_t sent =
          write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (sent > 0) {
        written += static_cast<size_t>(sent);
        if (written == options.stdin_text.size()) {
          closeFd(in_fd);
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && errno == EAGAIN) {
        break;
      }
      closeFd(in_fd);  // EPIPE: the child stopped reading
    }
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "RunProgram: killed after " << options.timeout_seconds << "s";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
    }
  }
  // Whatever the child wrote before it exited is in the pipes now.
  drain(out_fd, result.out);
  drain(err_fd, result.err);
  closeFd(in_fd);
  closeFd(out_fd);
  closeFd(err_fd);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
#ifdef WENDRY_SANITIZER_EXIT_CODE
  // In a sanitizer build a report ends the program with this status: the test fails, whatever
  // else it checks of the run.
  if (result.status == WENDRY_SANITIZER_EXIT_CODE) {
    ADD_FAILURE() << program << " stopped on a sanitizer report:\n" << result.err;
  }
#endif
  return result;
}

std::string WriteFakeProgram(const std::string& dir, const std::string& name,
                             const std::string& body) {
  std::string path = dir + "/" + name;
  std::string text = "#!/bin/sh\n" + body;
  // Close-on-exec, or a child forked meanwhile by another thread would keep the file open
  // for writing and its exec would fail with "text file busy".
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "WriteFakeProgram: cannot write " << path;
  }
  if (fd >= 0) {
    fchmod(fd, 0755);
    close(fd);
  }
  return path;
}

std::string WriteRecordingProgram(const std::string& dir, const std::string& name,
                                  const std::string& stdout_text, int exit_status) {
  std::string base = dir + "/" + name;
  std::string body = "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done >> " +
                     shellQuote(base + ".args") + "\n" + "printf -- '--\\n' >> " +
                     shellQuote(base + ".args") + "\n" + "cat > " + shellQuote(base + ".stdin") +
                     "\n" + "printf '%s' " + shellQuote(stdout_text) + "\n" + "exit " +
                     std::to_string(exit_status) + "\n";
  return WriteFakeProgram(dir, name, body);
}

std::string FixturePath(const std::string& relative) {
  return std::string(WENDRY_FIXTURES) + "/" + relative;
}

std::string ReadAll(const std::string& path) {
  return ReadFile(path).value_or("");
}

std::vector<std::string> OpenFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir + "/")) {
      out.push_back(target);
    }
  }
  return out;
}

}  // namespace wendry::testing
