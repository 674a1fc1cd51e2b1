// The one-pass summary of a Claude Code session log: title, excerpt, date, duration, message
// and token counts, as registered with the service on sync.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "session/redact.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

struct SessionMetadata {
  std::string Title;
  std::string Excerpt;
  std::string Tool;
  std::string Model;
  Time SessionDate;  // first timestamp of the log as written; the zero time when none
  int64_t DurationMinutes = 0;
  int64_t MessageCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;  // InputTokens + OutputTokens
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t Bytes = 0;          // the log's size as read
  int64_t RedactedBytes = 0;  // its size with its secrets redacted; Bytes when not looked for
  SecretCounts Secrets;       // the secrets found, when looked for
};

struct ScanOptions {
  bool FindSecrets = false;  // count the secrets and the redacted size as well
};

// Return the summary of the log at `path`, read once from start to end. Lines that are not
// records of the expected shape are skipped. Fails when the file can't be opened or read
// (memory to parse a line not to be had included), or when a line with its line end exceeds
// 10 MiB (kTooLong); then nothing read is returned.
Result<SessionMetadata> ParseJSONLFile(const std::string& path, const ScanOptions& options = {});

// Return the summaries of `paths`, in their order, each exactly as ParseJSONLFile would give
// it. Several files are read at once on separate threads; `on_done`, when given, is called
// with the number of files read so far after each one, from those threads.
std::vector<Result<SessionMetadata>> ParseJSONLFiles(
    const std::vector<std::string>& paths,
    const std::function<void(size_t done)>& on_done = nullptr, const ScanOptions& options = {});

// Return the plain text of a message body given as JSON text `content`: a string as it is,
// the "text" blocks of an array of content blocks joined with "\n", else empty text.
std::string extractTextContent(std::string_view content);

// Return `s` with white space trimmed at both ends, line breaks turned into spaces, runs of
// spaces collapsed, and cut to at most `maxLen` bytes, "..." included (`maxLen` >= 3). The cut
// counts bytes and may split a multi-byte character.
std::string truncateString(std::string_view s, size_t maxLen);

}  // namespace wendry
