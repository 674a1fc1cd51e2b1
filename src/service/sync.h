// Registering session files with the service (POST /api/sync): the request and answer
// bodies around the records of protocol/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"
#include "session/find_files.h"
#include "session/redact.h"

namespace wendry {

// Return the session logs that sync offers from `path`, each with its status as the walk found
// it: the logs below it (a directory) or the file itself, by default those of
// ~/.claude/projects.
Result<std::vector<SessionLog>> FindSessionFiles(const std::string& path);

// What the scan saw of a registered log besides its registration.
struct ScannedLog {
  // The size it had when it was read: with redaction the registered size is the redacted one.
  int64_t read_size = 0;
  // Its modification time when it was found; none when it could not be queried then.
  std::optional<int64_t> mtime_seconds;
};

// The registrations sync sends for a set of logs, and the logs it had to leave out.
struct SyncScan {
  std::vector<SyncFileInput> inputs;
  std::vector<ScannedLog> logs;       // of each of `inputs`, in the same order
  std::vector<std::string> warnings;  // whole lines: "Warning: failed to parse <path>: <cause>\n"
  SecretCounts secrets;               // found in the registered logs, when looked for
  size_t files_with_secrets = 0;
};

// Return the registration of each of `files` as sync sends it: the path and size it
// registers and the log's summary, with `redact` the size, title and excerpt of the log with
// its secrets redacted (the same on every run over an unchanged log, so that the service
// still skips it). Logs unchanged since an earlier scan are summarised from the cache
// (SummariseLogs). Logs without messages are left out; one that can't be
// read or summarised is left out with a warning. `on_done`, when set, is called with the
// number of files summarised so far, from the reading threads.
SyncScan SummariseForSync(std::span<const SessionLog> files,
                          const std::function<void(size_t)>& on_done, bool redact);

// SummariseForSync, with large pages for the readers' buffers and the count of files read
// shown on standard error while it runs at a terminal: the scan of `sync` and of `status`.
SyncScan ScanForSync(std::span<const SessionLog> files, bool redact);

// Return the compact registration body {"files":[...]}.
std::string EncodeSyncRequest(const std::vector<SyncFileInput>& files);
// Decode a registration answer {"results":[...]}; an absent or null list stays absent.
Result<std::optional<std::vector<SyncFileResult>>> DecodeSyncResponse(std::string_view body);

}  // namespace wendry
