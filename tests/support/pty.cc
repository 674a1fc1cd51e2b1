/*
 * Starts a program on a pseudo-terminal and lets a test act as its user. The constructor forks;
 * the parent keeps the terminal's master side in master_ and the child in pid_, where -1 means
 * there is no program left to wait for. No thread reads in the background: output_ grows only
 * inside WaitForOutput, WaitForEcho and Wait, which call readSome. The master stays open until
 * destruction, even after Wait has reaped the program.
 */
#include "support/pty.h"

#include <gtest/gtest.h>

#include "support/env.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace wendry::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PtyProgram::PtyProgram(const std::string& program, const std::vector<std::string>& args,
                       const PtyOptions& options) {
  // Built before fork: the child calls only async-signal-safe functions.
  ExecVectors exec(program, args, options.env, options.unset);

  struct winsize size {};
  size.ws_row = options.rows;
  size.ws_col = options.columns;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The signal mask survives fork and execve, so a signal blocked in the test process would
    // otherwise stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.job_control) {
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        // A background group may only take the terminal with SIGTTOU held off.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
      }
      // The shell's part: wait for the job and end as it ended.
      int status = 0;
      // Without WUNTRACED a job stopped by Ctrl-Z does not end this wait; only its exit or death
      // does.
      while (job > 0 && ::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      // Dying of the same signal passes the job's fate on to Wait, which sees only this parent.
      if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
}

PtyProgram::~PtyProgram() {
  // Still set when Wait was not called or timed out; after a successful Wait there is nothing to
  // kill.
  if (pid_ > 0) {
    // A job below the session leader is killed with its group.
    if (pid_t job = master_ >= 0 ? ::tcgetpgrp(master_) : -1; job > 0 && job != pid_) {
      ::kill(-job, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) {
    ::close(master_);
  }
}

ssize_t PtyProgram::readSome(int timeout_ms) {
  if (master_ < 0) {
    return -1;
  }
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0) {
    return 0;
  }
  char buffer[65536];
  ssize_t got = ::read(master_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<size_t>(got));
    return got;
  }
  // An interrupted read counts as nothing arrived, so the callers try again until their deadline.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return 0;
  }
  return -1;  // EIO: every descriptor of the program's side is closed
}

// The search covers everything shown since the start, so text that was already there makes this
// return at once. Each read waits 50 ms at most, which keeps the deadline checked while the
// program is silent.
bool PtyProgram::WaitForOutput(std::string_view text, int timeout_seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || readSome(50) < 0) {
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

void PtyProgram::Continue() {
  // The parent made for job_control never takes the terminal back, so a stopped job is still the
  // foreground group here.
  pid_t job = master_ >= 0 ? ::tcgetpgrp(master_) : -1;
  if (job <= 0) {
    ADD_FAILURE() << "no foreground job: " << std::strerror(errno);
    return;
  }
  ::kill(-job, SIGCONT);
}

bool PtyProgram::EchoOn() const {
  // On Linux the terminal's settings can be read from either side.
  struct termios t {};
  return master_ >= 0 && ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool PtyProgram::WaitForEcho(bool on, int timeout_seconds) {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  while (EchoOn() != on) {
    if (Clock::now() >= deadline) {
      return false;
    }
    readSome(10);  // keeps the program from blocking on a full terminal
  }
  return true;
}

void PtyProgram::Type(std::string_view text) {
  while (master_ >= 0 && !text.empty()) {
    // The terminal may accept only part of the text; the rest goes out in the next round.
    ssize_t sent = ::write(master_, text.data(), text.size());
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      ADD_FAILURE() << "write to terminal: " << std::strerror(errno);
      return;
    }
    text.remove_prefix(static_cast<size_t>(sent));
  }
}

int PtyProgram::Wait(int timeout_seconds) {
  if (pid_ <= 0) {
    return -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    // Reading between the checks lets a program blocked on a full terminal go on and reach its
    // end.
    readSome(10);
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped and its pid may be reused, so the destructor must not signal it.
      pid_ = -1;
      break;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "program on terminal killed after " << timeout_seconds << "s";
      return -1;  // the destructor kills it
    }
  }
  // What the program wrote last is still in the terminal.
  while (readSome(0) > 0) {
  }
  // A program ended by SIGINT (2) gives 130.
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

std::string WithoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\r" directly before "\n" is dropped: "a\r\r\nb" becomes "a\r\nb", and a lone "\r"
    // stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace wendry::testing
