// A Claude Code session read as a conversation: user and assistant messages made of text,
// thinking and tool-use blocks, with each tool's result attached to the call that asked for it.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendry {

// One block of a message: "text", "thinking" or "tool_use".
struct TranscriptBlock {
  std::string Type;
  std::string Text;  // the text of a text block, the thinking text of a thinking block
  std::string Name;  // tool name
  // The tool input as the log wrote it (JSON text, unchanged); "null" when the log said null,
  // absent when the block had no input.
  std::optional<std::string> Input;
  std::string Result;  // text of the matched tool result
  bool Error = false;  // the matched tool result reported a failure
  std::string ID;      // tool-use identifier
};

struct TranscriptMessage {
  std::string Role;  // "user" or "assistant"
  Time Timestamp;    // the zero time when the log gave none
  std::vector<TranscriptBlock> Content;
  std::string Model;  // assistant messages only
  std::string UUID;
};

// Summary of a transcript for headers.
struct TranscriptMetadata {
  std::string SessionID;
  Time FirstMessage, LastMessage;  // zero times when there is no message
  int64_t MessageCount = 0;
  int64_t DurationNanos = 0;  // LastMessage - FirstMessage, held at the int64 limits
};

struct Transcript {
  std::string SessionID;  // first non-empty sessionId of the log
  std::vector<TranscriptMessage> Messages;

  TranscriptMetadata GetMetadata() const;
};

// How much of each tool call a transcript keeps.
struct TranscriptDetail {
  bool tool_inputs = true;         // the input of each call
  size_t result_bytes = SIZE_MAX;  // the first this many bytes of each result
};

// Receives a tool result that came too late for its call (see TooLate in
// session/transcript_builder.h), with the number and the time of the call's message, which
// went on without it.
using LateResultSink =
    std::function<void(size_t number, const Time& at, std::string&& result, bool error)>;

// The tool detail the readable text shows without full tool inputs: no inputs, and results
// only to where the text cuts them.
inline constexpr size_t kShownResultBytes = 500;
inline constexpr TranscriptDetail kShownDetail{.tool_inputs = false,
                                               .result_bytes = kShownResultBytes + 1};

// Logs from this size on are large: read in parts by two threads where the machine has two
// cores, and worth reserving memory for (ReserveHeapForTranscript).
inline constexpr uint64_t kLargeLog = 32 << 20;

// Return the transcript of the session log at `path`. Lines that are not records of the
// expected shape are skipped; fails when the file can't be opened or read (memory to parse a
// line not to be had included), or when a line does not fit in the reader's 10 MiB limit.
Result<Transcript> ParseTranscript(const std::string& path, const TranscriptDetail& detail = {});

// When the log at `path` is large, reserve the heap reading it takes, its transcript and the
// JSON written from it (see ReserveHeap: a setting for the rest of the process, for a command
// that reads large logs to choose).
void ReserveHeapForTranscript(const std::string& path);

// Write `t` as one JSON object into `w` (members in record order, empty ones left out).
void WriteTranscriptJSON(json::Writer& w, const Transcript& t);

// The transcript of a session log in the JSON form WriteTranscriptJSON gives it, written
// while the log is read, so that the text of a large log is never held twice. Nothing reaches
// the destination writer before the whole log has been read.
class TranscriptJSON {
 public:
  // Read the log at `path` to be written where `at` is now (in layout and depth). Fails as
  // ParseTranscript does.
  static Result<TranscriptJSON> Read(const std::string& path, const json::Writer& at);
  TranscriptJSON(TranscriptJSON&&) noexcept;
  TranscriptJSON& operator=(TranscriptJSON&&) noexcept;
  ~TranscriptJSON();

  // Whether the transcript has no messages.
  bool Empty() const;
  // Write the transcript into `w`, which must be where the writer given to Read was.
  void WriteTo(json::Writer& w) &&;

 private:
  struct Parts;
  explicit TranscriptJSON(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace wendry
