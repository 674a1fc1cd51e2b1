#include "server/session_readers.h"

#include "base/json.h"

#include <future>
#include <limits>
#include <utility>

namespace wendry::server {

namespace {

// Two keep both cores of a small machine busy, as in the client's scan.
constexpr int kReaders = 2;

// Cut `text` to at most `most` bytes, at the start of a UTF-8 character.
void cutText(std::string& text, size_t most) {
  if (text.size() <= most) {
    return;
  }
  size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
}

// Append the string values of the JSON text `input` (a tool's input), one per line, without
// JSON's escapes; the text itself when it is not JSON.
void appendInput(std::string& out, const std::string& input) {
  auto value = json::Parse(input);
  if (!value) {
    out += input;
    return;
  }
  // Depth-first without recursion: the log decides the depth.
  std::vector<const json::Value*> stack = {&*value};
  while (!stack.empty() && out.size() < kMaxIndexedText) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      out += v->as_string();
      out += '\n';
    } else if (v->is_array()) {
      for (auto it = v->as_array().rbegin(); it != v->as_array().rend(); ++it) {
        stack.push_back(&*it);
      }
    } else if (v->is_object()) {
      for (auto it = v->as_object().rbegin(); it != v->as_object().rend(); ++it) {
        stack.push_back(&it->second);
      }
    }
  }
}

// The day of a reply without a time.
constexpr int64_t kNoDay = std::numeric_limits<int64_t>::min();
constexpr int64_t kDaySeconds = 86400;

// The number of the UTC day of `t` since 1970-01-01; kNoDay for the zero time.
int64_t utcDay(const Time& t) {
  if (t.IsZero()) {
    return kNoDay;
  }
  return t.unix_seconds / kDaySeconds - (t.unix_seconds % kDaySeconds < 0 ? 1 : 0);
}

}  // namespace

std::vector<DayUsage> DayUsageOf(const std::vector<UsageRow>& rows) {
  std::vector<DayUsage> out;
  out.reserve(rows.size());
  for (const UsageRow& row : rows) {
    std::string day;
    if (row.period != kNoDay) {
      day = FormatRFC3339(Time{.unix_seconds = row.period * kDaySeconds}, true);
      day.resize(day.find('T'));
    }
    ScanTokens t = row.tokens.Value();
    out.push_back({.Day = std::move(day),
                   .Model = row.model,
                   .InputTokens = t.input,
                   .OutputTokens = t.output,
                   .CacheCreationTokens = t.cache_creation,
                   .CacheReadTokens = t.cache_read});
  }
  return out;
}

void IndexMessage(SessionIndex& index, size_t number, const TranscriptMessage& m) {
  std::string text;
  std::string tools;
  for (const TranscriptBlock& b : m.Content) {
    if (b.Type == "text") {
      if (!text.empty()) {
        text += '\n';
      }
      text += b.Text;
    } else if (b.Type == "tool_use") {
      std::string piece = b.Name + "\n";
      if (b.Input) {
        appendInput(piece, *b.Input);
      }
      cutText(piece, kToolPiece);
      tools += piece;
      std::string result = b.Result;
      cutText(result, kToolPiece);
      tools += result;
      tools += '\n';
    }
  }
  const auto at = static_cast<int64_t>(number);
  if (!text.empty()) {
    cutText(text, kMaxIndexedText);
    index.Texts.Add({at, m.Role, m.Timestamp, std::move(text)});
  }
  if (!tools.empty()) {
    cutText(tools, kMaxIndexedText);
    index.Texts.Add({at, "tool", m.Timestamp, std::move(tools)});
  }
}

SessionIndex IndexTranscript(const SpannedTranscript& read, const std::string& spool_dir) {
  SessionIndex index;
  index.Texts = TextSpool(spool_dir);
  index.Complete = true;
  index.SessionID = read.Parsed.SessionID;
  index.Spans = read.Spans;
  for (size_t i = 0; i < read.Parsed.Messages.size(); ++i) {
    IndexMessage(index, i, read.Parsed.Messages[i]);
  }
  return index;
}

Result<SessionIndex> IndexLog(const std::string& path, const std::string& spool_dir) {
  SessionIndex index;
  index.Texts = TextSpool(spool_dir);
  auto read = ParseTranscriptSpans(
      path, kIndexDetail,
      [&index](size_t number, TranscriptMessage&& m) { IndexMessage(index, number, m); },
      [&index](size_t number, const Time& at, std::string&& result, bool) {
        // The call's own tool text went with its message; the result follows it.
        if (!result.empty()) {
          cutText(result, kToolPiece);
          index.Texts.Add({static_cast<int64_t>(number), "tool", at, std::move(result)});
        }
      });
  if (!read) {
    return std::unexpected(read.error());
  }
  index.Complete = true;
  index.SessionID = std::move(read->Parsed.SessionID);
  index.Spans = std::move(read->Spans);
  return index;
}

SessionReaders::SessionReaders() {
  for (int i = 0; i < kReaders; ++i) {
    threads_.emplace_back([this] { loop(); });
  }
}

SessionReaders::~SessionReaders() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
}

void SessionReaders::run(const std::function<void()>& job) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back([&job, &done] {
      job();
      done.set_value();
    });
  }
  wake_.notify_one();
  finished.get();
}

SessionReading SessionReaders::Read(const std::string& path, const std::string& spool_dir) {
  SessionReading reading{.Summary = std::unexpected(Error{}), .Index = {}};
  run([&] {
    // The usage comes with the summary, from the same pass over the log.
    UsageTally usage;
    reading.Summary = ParseJSONLFile(
        path, [&](const ReplyUsage& reply) { usage.Add(utcDay(reply.time), reply); });
    if (!reading.Summary) {
      return;
    }
    // Each message is indexed as soon as it is complete and then dropped: the read holds
    // the index, not the transcript.
    if (auto index = IndexLog(path, spool_dir)) {
      reading.Index = std::move(*index);
    }
    reading.Index.Usage = DayUsageOf(usage.Take());
  });
  return reading;
}

Result<std::vector<TranscriptMessage>> SessionReaders::ReadPage(
    const std::string& path, const std::vector<MessageSpan>& spans, size_t first, size_t count) {
  Result<std::vector<TranscriptMessage>> page = std::vector<TranscriptMessage>{};
  run([&] { page = ReadTranscriptPage(path, spans, first, count); });
  return page;
}

Result<SessionIndex> SessionReaders::ReadSpans(const std::string& path) {
  Result<SessionIndex> index = SessionIndex{};
  run([&] {
    auto read =
        ParseTranscriptSpans(path, TranscriptDetail{.tool_inputs = false, .result_bytes = 0},
                             [](size_t, TranscriptMessage&&) {});
    if (!read) {
      index = std::unexpected(read.error());
      return;
    }
    index->Complete = true;
    index->SessionID = read->Parsed.SessionID;
    index->Spans = std::move(read->Spans);
  });
  return index;
}

void SessionReaders::loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        return;  // stopping, with nothing left to read
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace wendry::server
