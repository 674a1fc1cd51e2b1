#include "session/transcript_parts.h"

#include "base/line_reader.h"
#include "session/log_line.h"

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wendry {

namespace {

constexpr size_t kParts = 8;
constexpr size_t kThreads = 2;

// Read the lines of `path` that start from `begin` up to `end` as one part.
Result<Part> readPart(const std::string& path, uint64_t begin, uint64_t end, bool first,
                      LogLineDecoder& decoder, const TranscriptDetail& detail,
                      std::optional<json::Writer> writer) {
  auto reader = LineReader::Open(path, begin, end);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  TranscriptBuilder builder(detail, first, std::move(writer));
  auto read =
      ForEachLogLine(*reader, decoder, path, [&](std::string_view line, const LogValue* root) {
        if (root != nullptr) {
          builder.Line(line, *root);
        }
      });
  if (!read) {
    return std::unexpected(read.error());
  }
  return builder.Take();
}

}  // namespace

size_t PartReaders(uint64_t size) {
  return size >= kLargeLog && std::thread::hardware_concurrency() >= kThreads ? kThreads : 1;
}

Result<std::vector<Part>> ReadParts(const std::string& path, const TranscriptDetail& detail,
                                    const json::Writer* writer) {
  // A large log is cut into parts of like size that the threads read at once, each taking the
  // next part not yet taken: the work of a part depends on its lines more than its size.
  struct stat st;
  uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<uint64_t> starts = {0};
  if (PartReaders(size) > 1) {
    for (size_t k = 1; k < kParts; ++k) {
      starts.push_back(size * k / kParts);
    }
  }
  std::vector<std::optional<Result<Part>>> parts(starts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each thread keeps its decoder, whose parser is sized once for the longest line allowed,
    // from log to log.
    thread_local LogLineDecoder decoder;
    for (size_t i; (i = next.fetch_add(1)) < starts.size();) {
      uint64_t begin = starts[i];
      uint64_t end = i + 1 < starts.size() ? starts[i + 1] : UINT64_MAX;
      std::optional<json::Writer> part_writer;
      if (writer) {
        // About what the messages of a log take as JSON; more when it has to.
        part_writer.emplace(writer->Continuation());
        part_writer->Reserve(static_cast<size_t>(std::min(end, size) - std::min(begin, size)));
      }
      parts[i] = readPart(path, begin, end, i == 0, decoder, detail, std::move(part_writer));
    }
  };
  std::thread helper;
  if (starts.size() > 1) {
    try {
      helper = std::thread(work);
    } catch (const std::system_error&) {
      // No second thread to be had: this one reads every part.
    }
  }
  work();
  if (helper.joinable()) {
    helper.join();
  }
  std::vector<Part> read;
  read.reserve(parts.size());
  for (std::optional<Result<Part>>& part : parts) {
    // The first failure in the file is the one reported, as when read whole.
    if (!*part) {
      return std::unexpected(part->error());
    }
    read.push_back(std::move(**part));
  }
  return read;
}

// A result goes to the newest open tool use of its identifier before it, unless it comes too
// late for it, as when the log is read whole.
std::string JoinParts(std::vector<Part>& parts) {
  struct Position {
    size_t part, message, block;
    size_t messages_before;  // of the log, before the use's message
    uint64_t from;           // where the use's line starts in the log's lines
  };
  std::unordered_map<std::string_view, Position> open;
  size_t messages = 0;  // of the log, before part k
  uint64_t bytes = 0;
  auto takeUses = [&](size_t k) {
    for (const auto& [id, use] : parts[k].uses) {
      if (use.open) {
        open[id] = {k, use.message, use.block, messages + use.message, bytes + use.from};
      } else {
        open.erase(id);
      }
    }
  };
  std::string session_id;
  for (size_t k = 0; k < parts.size(); ++k) {
    for (LateResult& late : parts[k].late) {
      auto it = open.find(late.id);
      if (it == open.end()) {
        continue;
      }
      const Position& p = it->second;
      if (!TooLate(messages + late.messages - p.messages_before - 1, bytes + late.from - p.from)) {
        TranscriptBlock& target = parts[p.part].Message(p.message).Content[p.block];
        target.Result = std::move(late.text);
        target.Error = late.error;
      }
      open.erase(it);
    }
    takeUses(k);
    messages += parts[k].messages;
    bytes += parts[k].bytes;
    if (session_id.empty()) {
      session_id = parts[k].session_id;
    }
  }
  return session_id;
}

}  // namespace wendry
