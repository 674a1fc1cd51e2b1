// Building a transcript's messages from the records of a log, read whole or in parts: each
// tool result is attached to the call that asked for it, and what a part cannot attach is
// kept for joining it to the parts before.
#pragma once

#include "base/json.h"
#include "session/raw_input.h"
#include "session/transcript.h"
#include "session/transcript_records.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendry {

// How long a tool use waits for its result. While one waits, its message and every message
// after it are held, so a call never answered (a session cut off in the middle of a tool)
// would hold the rest of the log. A result is attached to its call only when fewer than
// kHeldMessages messages have begun after the call's message and fewer than kHeldBytes bytes
// of log lines lie between the starts of the two lines; past that, the call stays without a
// result, whatever comes. Real results come a few messages after their call; a sub-agent's
// result may come a few hundred messages later.
inline constexpr size_t kHeldMessages = 4096;
inline constexpr uint64_t kHeldBytes = uint64_t{16} << 20;

// Whether a result comes too late for its call: `messages` messages began after the call's
// message and before the result's line, and `bytes` bytes of lines lie between the starts of
// their lines. The one rule of every reader, whether it reads the log whole or in parts.
inline bool TooLate(size_t messages, uint64_t bytes) {
  return messages >= kHeldMessages || bytes >= kHeldBytes;
}

// A tool use as a part of the log left it: the number of its message in the part, its
// block, whether a result has already been attached there, and where its message's line
// starts (in bytes of the lines the part read before it).
struct ToolUse {
  size_t message = 0;
  size_t block = 0;
  bool open = true;
  uint64_t from = 0;
};

// A tool result whose call was not among the tool uses read before it in the same part: it
// belongs to a call in an earlier part, if any. `messages` and `from` tell where its line
// lies in the part: after that many messages, that many bytes of lines from its start.
struct LateResult {
  std::string id;
  std::string text;
  bool error = false;
  size_t messages = 0;
  uint64_t from = 0;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using ToolUseIndex = std::unordered_map<std::string, ToolUse, StringHash, std::equal_to<>>;

// What reading one part of a log gives, and what joining it to the parts before needs.
struct Part {
  std::string session_id;  // the first one of the part
  // The part's messages from number `first_kept` on. When the part is written as it is read,
  // the messages before are in `written` already, and those kept are the ones a result in a
  // later part may still change: the first with a tool use still open, and all after it.
  std::vector<TranscriptMessage> kept;
  size_t first_kept = 0;
  std::optional<json::Writer> written;
  // The part's tool uses by identifier, the last one winning: every one, or in the first
  // part of a log only those still open (no result from another part can reach a closed one).
  ToolUseIndex uses;
  std::vector<LateResult> late;
  size_t messages = 0;  // how many the part began
  uint64_t bytes = 0;   // of the lines the part read

  TranscriptMessage& Message(size_t number) { return kept[number - first_kept]; }
  bool Empty() const { return first_kept == 0 && kept.empty(); }
};

class TranscriptBuilder {
 public:
  // `first` tells whether this is the first part of the log, with nothing before it. With a
  // `writer`, each message is written to it as soon as no later result can change it.
  TranscriptBuilder(const TranscriptDetail& detail, bool first, std::optional<json::Writer> writer);

  // Hand each message that no later result can change to `sink` as soon as it is complete,
  // in order, instead of keeping it; the messages still waiting for a result at the end are
  // those Take() keeps, from number `first_kept` on. Not with a writer.
  using MessageSink = std::function<void(TranscriptMessage&&)>;
  void HandOnTo(MessageSink sink) { sink_ = std::move(sink); }

  // Hand a result that comes too late for its call (see TooLate) to `sink`: the transcript
  // leaves it out, but its text can still be found. Only in the first part of a log.
  void HandLateResultsTo(LateResultSink sink) { late_sink_ = std::move(sink); }

  // Return the part read, once every line has been added.
  Part Take();

  // Add the record of `line`, whose value is `root`; a line that is not one is skipped.
  // Without `keep_text`, the line's messages and results count as ever but hold no text, tool
  // inputs or results (a search keeps only the text of lines that may match).
  void Line(std::string_view line, const LogValue& root, bool keep_text = true);

  // The numbers of the messages that the last Line began or gave a tool result to, in the
  // order it did so.
  const std::vector<size_t>& Touched() const { return touched_; }

 private:
  // A message not yet handed on, with the number of its tool uses still open and where its
  // line starts.
  struct Pending {
    TranscriptMessage message;
    size_t open = 0;
    uint64_t from = 0;
  };

  // A tool use whose message was handed on before its result came.
  struct Unanswered {
    size_t message = 0;
    Time at;
  };

  void addUser(const RecordFields& r);
  void addAssistant(const RecordFields& r, RawInputs& inputs);
  Pending& addMessage(std::string_view role, std::string_view timestamp,
                      std::vector<TranscriptBlock> blocks, std::string_view model,
                      std::string_view uuid);

  // Hand on the messages at the front that no later result can change: written when the
  // part is written as it is read, kept otherwise.
  void handOn();

  // Hand on the messages at the front whose calls have waited too long for a result, and
  // those that no later result can change after them.
  void release();

  // Close the tool use `use`, answered or not, so that no later result reaches it.
  void close(ToolUseIndex::iterator use);

  const TranscriptDetail& detail_;
  const bool first_;
  Part part_;
  std::deque<Pending> pending_;
  size_t done_ = 0;        // messages handed on
  std::vector<size_t> touched_;
  ContentFields content_;  // reused from line to line
  MessageSink sink_;
  LateResultSink late_sink_;
  std::unordered_map<std::string, Unanswered, StringHash, std::equal_to<>> unanswered_;
  uint64_t line_from_ = 0;  // where the line being added starts, in bytes of lines read
  uint64_t bytes_ = 0;      // of the lines read
  bool keep_text_ = true;  // of the line being added

  std::string_view kept(std::string_view text) const {
    return keep_text_ ? text : std::string_view();
  }
};

}  // namespace wendry
