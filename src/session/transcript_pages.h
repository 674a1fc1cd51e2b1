// A session log's transcript read a page at a time: one reading of the whole log notes where
// each message lies in the file, so that later a run of messages is read from its own lines
// alone, however large the log.
#pragma once

#include "base/error.h"
#include "session/transcript.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wendry {

// Where a message lies in its log: the line that begins it starts at byte `Begin`; the lines
// that add to it (the results of its tool calls) all end by byte `End`.
struct MessageSpan {
  uint64_t Begin = 0;
  uint64_t End = 0;
  friend bool operator==(const MessageSpan&, const MessageSpan&) = default;
};

// A transcript with the span of each of its messages, in the same order.
struct SpannedTranscript {
  Transcript Parsed;
  std::vector<MessageSpan> Spans;
};

// Return the transcript of the log at `path` (as ParseTranscript, read in one pass) with the
// span of each message. Fails as ParseTranscript does.
Result<SpannedTranscript> ParseTranscriptSpans(const std::string& path,
                                               const TranscriptDetail& detail = {});

// Receives each message of a transcript with its number, in order.
using NumberedMessageSink = std::function<void(size_t number, TranscriptMessage&& message)>;

// Read the log at `path` as ParseTranscriptSpans does, handing each message to `sink` as soon
// as no later line can change it instead of keeping it: what the read holds is the spans and
// the messages still waiting for a tool result (a bounded number: see TooLate), not the whole
// transcript. A result too late for its call goes to `late`, when given. The result has the
// session identifier and the spans, and no messages.
Result<SpannedTranscript> ParseTranscriptSpans(const std::string& path,
                                               const TranscriptDetail& detail,
                                               const NumberedMessageSink& sink,
                                               const LateResultSink& late = nullptr);

// Return the messages `first` up to `first + count` (fewer at the end) of a transcript whose
// message spans are `spans`, reading only the lines of the log at `path` that those messages
// need: they are the messages ParseTranscript gives at those numbers. Fails as
// ParseTranscript does.
Result<std::vector<TranscriptMessage>> ReadTranscriptPage(const std::string& path,
                                                          const std::vector<MessageSpan>& spans,
                                                          size_t first, size_t count);

}  // namespace wendry
