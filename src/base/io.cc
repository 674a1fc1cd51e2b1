#include "base/io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace wendry {
namespace {

Error readError(int fd, int err) {
  return ErrnoError(fd == 0 ? "read /dev/stdin" : fmt::format("read fd {}", fd), err);
}

void dropCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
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

LineReader::LineReader(int fd, size_t initial_capacity, size_t max_line)
    : fd_(fd), max_line_(max_line), buf_(initial_capacity, '\0') {}

Result<bool> LineReader::Next(std::string& line) {
  // Bytes before `scan` hold no line feed; only newly read bytes are searched again.
  size_t scan = start_;
  for (;;) {
    if (scan < end_) {
      const void* nl = std::memchr(buf_.data() + scan, '\n', end_ - scan);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        line.assign(buf_, start_, at - start_);
        dropCR(line);
        start_ = at + 1;
        return true;
      }
      scan = end_;
    }
    if (eof_) {
      if (start_ == end_) {
        return false;
      }
      line.assign(buf_, start_, end_ - start_);
      dropCR(line);
      start_ = end_;
      return true;
    }
    // Slide the partial line to the front when the space behind it is needed or the front
    // half is wasted.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The buffer is full of one unfinished line: the whole line, line end included, must
      // fit in `max_line_` bytes.
      if (buf_.size() >= max_line_) {
        return Fail(fmt::format("line too long (limit {} bytes)", max_line_), ErrorKind::kTooLong);
      }
      size_t grown = buf_.empty() ? 4096 : buf_.size() * 2;
      grown = std::min(grown, max_line_);
      std::string bigger(grown, '\0');
      std::memcpy(bigger.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan -= start_;
      start_ = 0;
      buf_.swap(bigger);
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(readError(fd_, errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
  }
}

}  // namespace wendry
