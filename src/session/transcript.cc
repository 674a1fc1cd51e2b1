#include "session/transcript.h"

#include "base/memory_policy.h"
#include "session/log_line.h"
#include "session/transcript_parts.h"

#include <algorithm>
#include <iterator>
#include <sys/stat.h>
#include <utility>

namespace wendry {

TranscriptMetadata Transcript::GetMetadata() const {
  TranscriptMetadata m;
  m.SessionID = SessionID;
  m.MessageCount = static_cast<int64_t>(Messages.size());
  if (!Messages.empty()) {
    m.FirstMessage = Messages.front().Timestamp;
    m.LastMessage = Messages.back().Timestamp;
    m.DurationNanos = SubNanos(m.LastMessage, m.FirstMessage);
  }
  return m;
}

Result<Transcript> ParseTranscript(const std::string& path, const TranscriptDetail& detail) {
  auto parts = ReadParts(path, detail, nullptr);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  Transcript t;
  t.SessionID = JoinParts(*parts);
  for (Part& part : *parts) {
    if (t.Messages.empty()) {
      t.Messages = std::move(part.kept);
    } else {
      std::move(part.kept.begin(), part.kept.end(), std::back_inserter(t.Messages));
    }
  }
  return t;
}

void ReserveHeapForTranscript(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kLargeLog) {
    return;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  // The transcript's text and the output written from it take about three times the log;
  // each reading thread's parser is sized once for the longest line allowed: grown line by
  // line instead, each larger buffer would land on fresh pages while the old ones sit unused.
  ReserveHeap(static_cast<size_t>(std::min<uint64_t>(3 * size, SIZE_MAX)),
              PartReaders(size) * kLogLineParserBytes);
}

}  // namespace wendry
