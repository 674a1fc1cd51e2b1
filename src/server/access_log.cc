#include "server/access_log.h"

#include <fmt/core.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace wendry::server {
namespace {

// A path is decoded from percent escapes before routing: %0A would otherwise start a forged
// line, and a space would shift the fields after it.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if (ch <= 0x20 || ch >= 0x7f || ch == '\\') {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out.empty() ? "-" : out;
}

Result<int> openAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(ErrnoError(path, errno));
  }
  return fd;
}

}  // namespace

std::string FormatAccessLine(const AccessEntry& entry) {
  Time utc = entry.time;
  utc.offset_seconds = 0;
  return fmt::format("{} {} {} {} {} {} {}", FormatRFC3339(utc, true), printable(entry.method),
                     printable(entry.path),
                     entry.status == 0 ? std::string("-") : std::to_string(entry.status),
                     entry.bytes, entry.duration_ms,
                     entry.user_id.empty() ? std::string("-") : printable(entry.user_id));
}

AccessLog::AccessLog() = default;

AccessLog::~AccessLog() {
  if (fd_ != 2) {
    close(fd_);
  }
}

Result<void> AccessLog::Open(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::lock_guard lock(mu_);
  if (fd_ != 2) {
    close(fd_);
  }
  fd_ = *fd;
  path_ = path;
  return {};
}

Result<void> AccessLog::Reopen() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = path_;
  }
  if (path.empty()) {
    return {};
  }
  return Open(path);
}

void AccessLog::Write(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  std::lock_guard lock(mu_);
  size_t done = 0;
  // One write for the line; a short write (a full disk, a signal) goes on where it stopped,
  // still under the lock so that no other line lands inside it.
  while (done < whole.size()) {
    ssize_t n = write(fd_, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // a log that can't be written must not stop the service
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace wendry::server
