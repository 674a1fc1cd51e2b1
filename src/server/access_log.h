// The access log: one line per request, on standard error or in a file that can be reopened
// after logrotate moved it away.
#pragma once

#include "base/error.h"
#include "base/time.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace wendry::server {

// What a line says of one request. The path comes without its query, which may carry an
// upload address's signature; headers (keys, cookies) are never part of it.
struct AccessEntry {
  Time time;  // when the request ended
  std::string_view method;
  std::string_view path;
  int status = 0;            // 0: the connection ended before an answer
  uint64_t bytes = 0;        // of the body sent
  int64_t duration_ms = 0;   // from the headers' arrival to the end of the answer
  std::string_view user_id;  // empty when the request named no user
};

// "2026-03-01T12:00:00Z GET /api/projects 200 52 3 <user id>", with "-" for an empty user
// or a missing status, and bytes of the method and path outside printable ASCII (a space
// included) as \xHH, so that a line is always one line of exactly seven fields.
std::string FormatAccessLine(const AccessEntry& entry);

class AccessLog {
 public:
  // Log to standard error.
  AccessLog();
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Log to `path`, appending, created with mode 0600 when missing.
  Result<void> Open(const std::string& path);
  // Open the file's path again (after it was renamed); a log on standard error stays there.
  // On failure the old file is kept.
  Result<void> Reopen();
  // Append `line` and a line feed in one write, whole whatever other threads write.
  void Write(std::string_view line);

 private:
  std::mutex mu_;
  int fd_ = 2;
  std::string path_;
};

}  // namespace wendry::server
