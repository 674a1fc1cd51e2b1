#include "base/io.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace wendry {
namespace {

Error readError(int fd, int err) {
  return ErrnoError(fd == 0 ? "read /dev/stdin" : fmt::format("read fd {}", fd), err);
}

// The terminal settings to put back when a signal ends the process while echo is off. Only
// one secret is read at a time, and only from the main thread.
struct termios g_saved_termios;
struct termios g_quiet_termios;
volatile sig_atomic_t g_saved_fd = -1;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Put the echo back, then die of `sig` as if we had not caught it (the handler was reset
// to the default on entry, and `sig` is delivered again once the handler returns).
void restoreEchoAndRedeliver(int sig) {
  int saved_errno = errno;
  if (g_saved_fd >= 0) {
    ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
  }
  ::raise(sig);
  errno = saved_errno;
}

// Ctrl-Z: put the echo back, stop as the default action would, and once continued (`fg`)
// turn it off again, so the shell in between gets a terminal that shows what is typed.
void stopWithEchoOn(int) {
  int saved_errno = errno;
  if (g_saved_fd >= 0) {
    ::tcsetattr(g_saved_fd, TCSANOW, &g_saved_termios);
  }
  struct sigaction stop {};
  struct sigaction ours {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, &ours);
  // SIGTSTP is blocked while its handler runs; the stop must happen here, not on return.
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  if (g_saved_fd >= 0) {
    ::tcsetattr(g_saved_fd, TCSANOW, &g_quiet_termios);
  }
  errno = saved_errno;
}

// Turns echo off on a terminal for its lifetime, and back on however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &g_saved_termios) != 0) {
      return;  // not a terminal: nothing to hide
    }
    // Handlers go in before echo goes off, so no window leaves the terminal silent.
    g_saved_fd = fd;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      struct sigaction ours {};
      ours.sa_handler = restoreEchoAndRedeliver;
      ours.sa_flags = SA_RESETHAND;
      sigemptyset(&ours.sa_mask);
      ::sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
      // A signal ignored (a background job's SIGINT) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) {
        ::sigaction(kRestoringSignals[i], &ours, nullptr);
        installed_[i] = true;
      }
    }
    struct termios quiet = g_saved_termios;
    // ECHONL still shows the line feed the user typed, so what follows starts a new line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_quiet_termios = quiet;
    struct sigaction suspend {};
    suspend.sa_handler = stopWithEchoOn;
    sigemptyset(&suspend.sa_mask);
    ::sigaction(SIGTSTP, nullptr, &previous_tstp_);
    if (previous_tstp_.sa_handler != SIG_IGN) {
      ::sigaction(SIGTSTP, &suspend, nullptr);
      tstp_installed_ = true;
    }
    ::tcsetattr(fd, TCSANOW, &quiet);
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) {
      return;
    }
    // Ctrl-Z's handler goes first: run after the echo is back, it would turn it off again.
    if (tstp_installed_) {
      ::sigaction(SIGTSTP, &previous_tstp_, nullptr);
    }
    ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
    g_saved_fd = -1;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      if (installed_[i]) {
        ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
      }
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  struct sigaction previous_[std::size(kRestoringSignals)] {};
  bool installed_[std::size(kRestoringSignals)] = {};
  struct sigaction previous_tstp_ {};
  bool tstp_installed_ = false;
};

}  // namespace

Result<std::string> ReadSecretLine(int fd) {
  EchoOff quiet(fd);
  return ReadPromptLine(fd);
}

Result<std::string> ReadPromptLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(readError(fd, errno));
    }
    if (n == 0) {
      return Fail("EOF", ErrorKind::kEndOfInput);
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
}

Result<void> WriteStdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(ErrnoError("write /dev/stdout", errno != 0 ? errno : EIO));
  }
  return {};
}

Result<void> FlushStdout() {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    return std::unexpected(ErrnoError("write /dev/stdout", errno != 0 ? errno : EIO));
  }
  if (!std::ferror(stdout)) {
    return {};
  }
  // An earlier write failed, and stdio kept no cause. A write of nothing still reports the
  // faults of the descriptor (closed, a full device); others read as an I/O error.
  int err = EIO;
  if (::write(STDOUT_FILENO, "", 0) < 0) {
    err = errno;
  }
  return std::unexpected(ErrnoError("write /dev/stdout", err));
}

}  // namespace wendry
