#include "base/io.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace wendry {
namespace {

Error readError(int fd, int err) {
  return ErrnoError(fd == 0 ? "read /dev/stdin" : fmt::format("read fd {}", fd), err);
}

}  // namespace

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
