#include "session/transcript_pages.h"

#include "base/line_reader.h"
#include "session/log_line.h"
#include "session/transcript_builder.h"

#include <algorithm>
#include <utility>

namespace wendry {

namespace {

// Read the lines of `path` that start in [`begin`, `end`) as if the log began at `begin`,
// calling `after(builder, line_begin, line_end)` after each line. With a `sink`, the messages
// no later line can change go to it as they are complete, and the part keeps the rest; with
// a `late` sink, the results that came too late for their calls go to it.
template <typename After>
Result<Part> readLines(const std::string& path, uint64_t begin, uint64_t end,
                       const TranscriptDetail& detail, After after,
                       TranscriptBuilder::MessageSink sink = nullptr,
                       LateResultSink late = nullptr) {
  auto reader = LineReader::Open(path, begin, end);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  // A result whose call lies before `begin` belongs to a message not read here: as the first
  // part of a log, the builder drops it, as reading the log whole attaches it elsewhere.
  TranscriptBuilder builder(detail, true, std::nullopt);
  if (sink) {
    builder.HandOnTo(std::move(sink));
  }
  if (late) {
    builder.HandLateResultsTo(std::move(late));
  }
  thread_local LogLineDecoder decoder;
  uint64_t line_begin = begin;
  auto read =
      ForEachLogLine(*reader, decoder, path, [&](std::string_view line, const LogValue* root) {
        const uint64_t line_end = reader->Position();
        if (root != nullptr) {
          builder.Line(line, *root);
          after(builder, line_begin, line_end);
        }
        line_begin = line_end;
      });
  if (!read) {
    return std::unexpected(read.error());
  }
  return builder.Take();
}

}  // namespace

Result<SpannedTranscript> ParseTranscriptSpans(const std::string& path,
                                               const TranscriptDetail& detail) {
  std::vector<TranscriptMessage> messages;
  auto read = ParseTranscriptSpans(path, detail, [&messages](size_t, TranscriptMessage&& m) {
    messages.push_back(std::move(m));
  });
  if (read) {
    read->Parsed.Messages = std::move(messages);
  }
  return read;
}

Result<SpannedTranscript> ParseTranscriptSpans(const std::string& path,
                                               const TranscriptDetail& detail,
                                               const NumberedMessageSink& sink,
                                               const LateResultSink& late) {
  std::vector<MessageSpan> spans;
  size_t handed = 0;
  auto part = readLines(
      path, 0, UINT64_MAX, detail,
      [&spans](const TranscriptBuilder& b, uint64_t begin, uint64_t end) {
        for (size_t number : b.Touched()) {
          if (number == spans.size()) {
            spans.push_back({begin, end});
          } else {
            spans[number].End = end;
          }
        }
      },
      [&](TranscriptMessage&& m) { sink(handed++, std::move(m)); }, late);
  if (!part) {
    return std::unexpected(part.error());
  }
  // The messages still waiting for a result when the log ended.
  for (TranscriptMessage& m : part->kept) {
    sink(handed++, std::move(m));
  }
  SpannedTranscript out;
  out.Parsed.SessionID = std::move(part->session_id);
  out.Spans = std::move(spans);
  return out;
}

Result<std::vector<TranscriptMessage>> ReadTranscriptPage(const std::string& path,
                                                          const std::vector<MessageSpan>& spans,
                                                          size_t first, size_t count) {
  if (first >= spans.size() || count == 0) {
    return std::vector<TranscriptMessage>{};
  }
  const size_t last = std::min(spans.size(), first + std::min(count, spans.size() - first));
  uint64_t end = 0;
  for (size_t i = first; i < last; ++i) {
    end = std::max(end, spans[i].End);
  }
  // Lines up to the end of the last one needed: a line that starts before `end` is needed or
  // harmless, as reading the log whole reads it too.
  auto part = readLines(path, spans[first].Begin, end, TranscriptDetail{},
                        [](const TranscriptBuilder&, uint64_t, uint64_t) {});
  if (!part) {
    return std::unexpected(part.error());
  }
  std::vector<TranscriptMessage>& messages = part->kept;
  if (messages.size() > last - first) {
    messages.resize(last - first);
  }
  return std::move(messages);
}

}  // namespace wendry
