// The one-pass summary of a Claude Code session log: title, excerpt, date, duration, message
// and token counts, as registered with the service on sync.
#pragma once

#include "base/error.h"
#include "base/function_ref.h"
#include "base/time.h"
#include "session/redact.h"
#include "session/scan_line.h"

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

// The token use of one counted reply, as the summary's token counts add them up.
//
// A reply of the API is written as several `assistant` lines that share `message.id` and
// `requestId` and each repeat `message.usage`: it counts once, with the usage of its last line
// (earlier lines may carry a partial output count). A line without a message id counts on its
// own. A line with a top-level `usage` object counts that object, whatever its type, and its
// message usage is passed over.
struct ReplyUsage {
  // The time of the reply's first line that has a readable timestamp, zone as written; the
  // zero time when none has.
  Time time;
  // The model named on the line whose usage counts, as written ("<synthetic>" for Claude
  // Code's stand-in of a failed request; empty when none). Valid during the call only.
  std::string_view model;
  ScanTokens tokens;
};

// Return the summary of the log at `path`, read once from start to end. Lines that are not
// records of the expected shape are skipped. Fails when the file can't be opened or read
// (memory to parse a line not to be had included), or when a line with its line end exceeds
// 10 MiB (kTooLong); then nothing read is returned.
// With `options.FindSecrets`, the secrets are looked for in the same pass, and the title and
// the excerpt are given redacted.
Result<SessionMetadata> ParseJSONLFile(const std::string& path, const ScanOptions& options = {});

// The same, calling `on_reply` with each reply that the token counts add up, in no promised
// order (a reply split over lines is known complete only at the end of the log). On failure
// some replies may have been reported.
Result<SessionMetadata> ParseJSONLFile(const std::string& path,
                                       FunctionRef<void(const ReplyUsage&)> on_reply,
                                       const ScanOptions& options = {});

// Call `on_reply` with each reply of the log at `path` exactly as ParseJSONLFile(path,
// on_reply) does, and fail as it does, at a fraction of the cost: lines that can hold no
// "usage" member, such as long tool results, are passed over without being parsed.
Result<void> ReadReplyUsage(const std::string& path,
                            FunctionRef<void(const ReplyUsage&)> on_reply);

// Return the summaries of `paths`, in their order, each exactly as ParseJSONLFile would give
// it. Several files are read at once on separate threads (ReadLogsInParallel); `on_done`, when
// given, is called with the number of files read so far after each one, from those threads.
std::vector<Result<SessionMetadata>> ParseJSONLFiles(
    const std::vector<std::string>& paths,
    const std::function<void(size_t done)>& on_done = nullptr, const ScanOptions& options = {});

// Call `read(i)` once for each i below `count`, on as many threads as suit reading logs (two
// at most), each taking the next index when it is free; return when all are done. `read`
// must be safe to call from those threads at once.
void ReadLogsInParallel(size_t count, FunctionRef<void(size_t i)> read);

// Return the plain text of a message body given as JSON text `content`: a string as it is,
// the "text" blocks of an array of content blocks joined with "\n", else empty text.
std::string extractTextContent(std::string_view content);

// Return `s` with white space trimmed at both ends, line breaks turned into spaces, runs of
// spaces collapsed, and cut to at most `maxLen` bytes, "..." included (`maxLen` >= 3). The cut
// counts bytes and may split a multi-byte character.
std::string truncateString(std::string_view s, size_t maxLen);

}  // namespace wendry
