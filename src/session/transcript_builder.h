// Building a transcript's messages from the records of a log, read whole or in parts: each
// tool result is attached to the call that asked for it, and what a part cannot attach is
// kept for joining it to the parts before.
#pragma once

#include "base/json.h"
#include "session/raw_input.h"
#include "session/transcript.h"
#include "session/transcript_records.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendry {

// A tool use as a part of the log left it: the number of its message in the part, its
// block, and whether a result has already been attached there.
struct ToolUse {
  size_t message = 0;
  size_t block = 0;
  bool open = true;
};

// A tool result whose call was not among the tool uses read before it in the same part: it
// belongs to a call in an earlier part, if any.
struct LateResult {
  std::string id;
  std::string text;
  bool error = false;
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
  ToolUseIndex uses;  // every tool use of the part by identifier, the last one winning
  std::vector<LateResult> late;

  TranscriptMessage& Message(size_t number) { return kept[number - first_kept]; }
  bool Empty() const { return first_kept == 0 && kept.empty(); }
};

class TranscriptBuilder {
 public:
  // `first` tells whether this is the first part of the log, with nothing before it. With a
  // `writer`, each message is written to it as soon as no later result can change it.
  TranscriptBuilder(const TranscriptDetail& detail, bool first, std::optional<json::Writer> writer);

  // Return the part read, once every line has been added.
  Part Take();

  // Add the record of `line`, whose value is `root`; a line that is not one is skipped.
  void Line(std::string_view line, const LogValue& root);

  // The numbers of the messages that the last Line began or gave a tool result to, in the
  // order it did so.
  const std::vector<size_t>& Touched() const { return touched_; }

 private:
  // A message not yet handed on, with the number of its tool uses still open.
  struct Pending {
    TranscriptMessage message;
    size_t open = 0;
  };

  void addUser(const RecordFields& r);
  void addAssistant(const RecordFields& r, RawInputs& inputs);
  Pending& addMessage(std::string_view role, std::string_view timestamp,
                      std::vector<TranscriptBlock> blocks, std::string_view model,
                      std::string_view uuid);

  // Hand on the messages at the front that no later result can change: written when the
  // part is written as it is read, kept otherwise.
  void handOn();

  const TranscriptDetail& detail_;
  const bool first_;
  Part part_;
  std::deque<Pending> pending_;
  size_t done_ = 0;        // messages handed on
  std::vector<size_t> touched_;
  ContentFields content_;  // reused from line to line
};

}  // namespace wendry
