#include "session/jsonl.h"

#include "base/line_reader.h"
#include "base/saturating.h"
#include "base/strings.h"
#include "session/scan_line.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendry {

namespace {

// Each thread keeps one decoder, so its parser memory serves every file the thread reads.
thread_local LogLineDecoder line_decoder;

// The summary being built over the lines of one log. The token counts are the sum of the
// replies it reports (ReplyUsage), so a reader of the replies adds up to the same totals.
class Summary {
 public:
  using OnReply = FunctionRef<void(const ReplyUsage&)>;

  // `on_reply`, when not null, is called with each counted reply.
  explicit Summary(const OnReply* on_reply) : on_reply_(on_reply) {}

  // Add the line `r` with the message content `content`, just decoded.
  void Add(const ScanRecord& r, const LogValue& content) {
    line_time_ = Time();
    if (!r.timestamp.empty()) {
      if (auto t = ParseRFC3339(r.timestamp); t) {
        line_time_ = *t;
        last_ = *t;
        if (!has_first_) {
          first_ = *t;
          has_first_ = true;
        }
      }
    }
    if (r.type == "user") {
      if (!r.is_meta) {
        ++message_count_;
        if (first_user_text_.empty() && r.has_message) {
          text_.clear();
          if (r.has_content) {
            ContentText(content, text_);
          }
          if (!StartsWith(text_, "<command-name>")) {
            first_user_text_.swap(text_);
          }
        }
      }
    } else if (r.type == "summary") {
      if (!r.summary.empty()) {
        title_.assign(r.summary);
      }
    } else if (r.type == "assistant") {
      ++message_count_;
      AddAssistant(r);
    }
    if (r.has_usage) {
      count(line_time_, r.model, r.usage);
    }
  }

  // With `redact`, the title and the excerpt leave the machine as the log does; the text is
  // redacted before the excerpt is cut, so no part of a secret stays.
  SessionMetadata Finish(bool redact = false) {
    if (redact) {
      title_ = RedactText(title_);
      first_user_text_ = RedactText(first_user_text_);
    }
    SessionMetadata m;
    m.Tool = "claude-code";
    m.Model = std::move(model_);
    m.MessageCount = message_count_;
    for (const PendingReply& reply : pending_) {
      count(reply.time, models_[reply.model], reply.tokens);
    }
    m.InputTokens = input_.Value();
    m.OutputTokens = output_.Value();
    m.CacheCreationTokens = cache_creation_.Value();
    m.CacheReadTokens = cache_read_.Value();
    SaturatingSum total = input_;
    total += output_;
    m.TotalTokens = total.Value();
    if (has_first_) {
      m.SessionDate = first_;
      m.DurationMinutes = WholeMinutes(SubNanos(last_, first_));
    }
    if (!title_.empty()) {
      m.Title = std::move(title_);
    } else if (!first_user_text_.empty()) {
      m.Title = first_user_text_;
    } else {
      m.Title = "Untitled Session";
    }
    if (!first_user_text_.empty()) {
      m.Excerpt = truncateString(first_user_text_, 200);
    }
    return m;
  }

 private:
  // A reply whose lines share a message id and a request id, counted at the end of the log.
  struct PendingReply {
    Time time;     // of its first line with a timestamp
    size_t model;  // index in models_, from its last line
    ScanTokens tokens;  // of its last line
  };

  void AddAssistant(const ScanRecord& r) {
    if (!r.has_message) {
      return;
    }
    if (model_.empty() && !r.model.empty() && r.model != "<synthetic>") {
      model_.assign(r.model);
    }
    // A reply is written as several lines that share the message id and the request id and
    // each repeat its usage; the last line carries the final count. Top-level usage, where a
    // record has one, is counted instead.
    if (r.has_usage || !r.has_message_usage) {
      return;
    }
    if (r.message_id.empty()) {
      count(line_time_, r.model, r.message_usage);
      return;
    }
    key_.clear();
    key_.append(std::to_string(r.message_id.size()));
    key_ += ':';
    key_.append(r.message_id);
    key_.append(r.request_id);
    auto [it, added] = replies_.try_emplace(key_, pending_.size());
    if (added) {
      pending_.push_back({line_time_, modelIndex(r.model), r.message_usage});
      return;
    }
    PendingReply& reply = pending_[it->second];
    if (reply.time.IsZero()) {
      reply.time = line_time_;
    }
    reply.model = modelIndex(r.model);
    reply.tokens = r.message_usage;
  }

  // The index of `model` in models_, added when new: a log names few models.
  size_t modelIndex(std::string_view model) {
    for (size_t i = 0; i < models_.size(); ++i) {
      if (models_[i] == model) {
        return i;
      }
    }
    models_.emplace_back(model);
    return models_.size() - 1;
  }

  void count(const Time& time, std::string_view model, const ScanTokens& t) {
    input_ += t.input;
    output_ += t.output;
    cache_creation_ += t.cache_creation;
    cache_read_ += t.cache_read;
    if (on_reply_ != nullptr) {
      (*on_reply_)(ReplyUsage{time, model, t});
    }
  }

  const OnReply* on_reply_;
  bool has_first_ = false;
  Time first_, last_;
  Time line_time_;  // of the line being added; the zero time when it has none
  std::string first_user_text_;
  std::string title_;
  std::string model_;
  int64_t message_count_ = 0;
  // Exact whatever the counts and the order of the replies, held at the int64 limits.
  SaturatingSum input_;
  SaturatingSum output_;
  SaturatingSum cache_creation_;
  SaturatingSum cache_read_;
  std::unordered_map<std::string, size_t> replies_;  // key -> index in pending_
  std::vector<PendingReply> pending_;
  std::vector<std::string> models_;
  std::string key_;
  std::string text_;
};

// Whether the "sage\"" that starts at `at` in `line` ends a member name "usage" in any ASCII
// letter case (as the scan matches keys): after a quote that no backslash escapes, and before
// a colon.
bool usageKeyAt(const unsigned char* p, size_t n, size_t at) {
  if (at < 2 || (p[at - 1] | 0x20) != 'u' || p[at - 2] != '"') {
    return false;
  }
  size_t slashes = 0;
  for (size_t k = at - 2; k > 0 && p[k - 1] == '\\'; --k) {
    ++slashes;
  }
  if (slashes % 2 != 0) {
    return false;  // a quote inside a string: "\"usage\": ..." in a tool's output
  }
  size_t k = at + 5;
  while (k < n && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r')) {
    ++k;
  }
  return k < n && p[k] == ':';
}

// Whether the five bytes at `at` start "sage\"" (letters in any case) that ends a member name
// "usage", or an escape "\u0040" to "\u007f", which could spell one: JSON writers escape no
// letter, so a line that has one is simply parsed.
bool candidateAt(const unsigned char* p, size_t n, size_t at) {
  if ((p[at] | 0x20) == 's' && (p[at + 1] | 0x20) == 'a' && (p[at + 2] | 0x20) == 'g' &&
      (p[at + 3] | 0x20) == 'e' && p[at + 4] == '"') {
    return usageKeyAt(p, n, at);
  }
  return p[at] == '\\' && p[at + 1] == 'u' && p[at + 2] == '0' && p[at + 3] == '0' &&
         (p[at + 4] & 0xfc) == '4';
}

// Whether `line` may hold a member named "usage": false only when it surely has none, and
// then it counts no tokens, whatever else it holds. Most of a log's bytes are tool results,
// which mention "usage" often enough but inside strings, so the test is on the member name.
// Sixteen positions are tried at once (the compiler's vector extension, plain SSE2 on
// x86-64): the logs' bytes pass at memory speed rather than one at a time.
bool mayHoldUsage(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  size_t n = line.size();
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  auto load = [&](size_t at) {
    Bytes v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
  };
  size_t i = 0;
  for (; i + sizeof(Bytes) + 4 <= n; i += sizeof(Bytes)) {
    // A first sieve, "s..e\"" or "\\u", that passes few positions; candidateAt decides.
    Bytes b0 = load(i), b1 = load(i + 1), b3 = load(i + 3), b4 = load(i + 4);
    auto hits = (((b0 | 0x20) == 's') & ((b3 | 0x20) == 'e') & (b4 == '"')) |
                ((b0 == '\\') & (b1 == 'u'));
    uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    if ((halves[0] | halves[1]) == 0) {
      continue;
    }
    for (size_t at = i; at < i + sizeof(Bytes); ++at) {
      if (candidateAt(p, n, at)) {
        return true;
      }
    }
  }
  for (; i + 5 <= n; ++i) {
    if (candidateAt(p, n, i)) {
      return true;
    }
  }
  return false;
}

// What a pass over a log's lines as written adds up besides the summary: its size, and with
// `find_secrets` the secrets a redaction would replace.
struct LineTotals {
  bool find_secrets = false;
  int64_t bytes = 0;
  SecretCounts secrets;
  std::vector<SecretSpan> spans;  // scratch
};

// Read the log at `path` into `summary`, and into `totals` when given. With `usage_only`,
// lines that count no tokens are passed over unparsed, and only the summary's token counts and
// replies are complete.
Result<void> readInto(const std::string& path, Summary& summary, bool usage_only,
                      LineTotals* totals = nullptr) {
  auto reader = LineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  LogLineDecoder& decoder = line_decoder;
  LogValue root, content;
  ScanRecord record;
  std::string_view line;
  while (true) {
    auto more = totals != nullptr ? reader->NextWithEnd(line) : reader->Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return {};
    }
    if (totals != nullptr) {
      totals->bytes += static_cast<int64_t>(line.size());
      if (line.ends_with('\n')) {
        line.remove_suffix(1);
      }
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      // Secrets are looked for in the same pass, on the line as written: the redacted log
      // that is uploaded is this one with the same rules applied line by line.
      if (totals->find_secrets) {
        CountSecrets(line, totals->spans, totals->secrets);
      }
    }
    if (usage_only && !mayHoldUsage(line)) {
      continue;
    }
    auto decoded = decoder.Decode(line, root);
    if (!decoded) {
      return std::unexpected(decoded.error().Wrap("read " + path));
    }
    if (*decoded && DecodeScanRecord(root, record, content)) {
      summary.Add(record, content);
    }
  }
}

Result<SessionMetadata> parseFile(const std::string& path, const Summary::OnReply* on_reply,
                                  const ScanOptions& options) {
  Summary summary(on_reply);
  LineTotals totals;
  totals.find_secrets = options.FindSecrets;
  if (auto r = readInto(path, summary, false, &totals); !r) {
    return std::unexpected(r.error());
  }
  SessionMetadata m = summary.Finish(options.FindSecrets);
  m.Bytes = totals.bytes;
  m.RedactedBytes = totals.bytes + totals.secrets.SizeChange;
  m.Secrets = totals.secrets;
  return m;
}

}  // namespace

Result<SessionMetadata> ParseJSONLFile(const std::string& path, const ScanOptions& options) {
  return parseFile(path, nullptr, options);
}

Result<SessionMetadata> ParseJSONLFile(const std::string& path,
                                       FunctionRef<void(const ReplyUsage&)> on_reply,
                                       const ScanOptions& options) {
  return parseFile(path, &on_reply, options);
}

Result<void> ReadReplyUsage(const std::string& path,
                            FunctionRef<void(const ReplyUsage&)> on_reply) {
  Summary summary(&on_reply);
  if (auto r = readInto(path, summary, true); !r) {
    return r;
  }
  summary.Finish();
  return {};
}

void ReadLogsInParallel(size_t count, FunctionRef<void(size_t i)> read) {
  // Two readers keep a two-core machine busy: reading a cached file costs about as much as
  // parsing it, and more threads would mostly add memory, each holding up to a 10 MiB line.
  size_t workers =
      std::min<size_t>({2, count, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      read(i);
    }
  };
  if (workers <= 1) {
    work();
    return;
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back(work);
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

std::vector<Result<SessionMetadata>> ParseJSONLFiles(
    const std::vector<std::string>& paths, const std::function<void(size_t done)>& on_done,
    const ScanOptions& options) {
  std::vector<Result<SessionMetadata>> results(paths.size(), SessionMetadata{});
  std::atomic<size_t> done{0};
  ReadLogsInParallel(paths.size(), [&](size_t i) {
    results[i] = ParseJSONLFile(paths[i], options);
    size_t finished = ++done;
    if (on_done) {
      on_done(finished);
    }
  });
  return results;
}

std::string extractTextContent(std::string_view content) {
  return ContentTextOf(content);
}

std::string truncateString(std::string_view s, size_t maxLen) {
  std::string_view trimmed = TrimSpace(s);
  std::string out;
  out.reserve(trimmed.size());
  // Line breaks become spaces and carriage returns go; then every run of spaces is one
  // space, which is what replacing pairs of spaces until none is left comes to.
  for (char c : trimmed) {
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      c = ' ';
    }
    if (c == ' ' && !out.empty() && out.back() == ' ') {
      continue;
    }
    out += c;
  }
  if (out.size() <= maxLen) {
    return out;
  }
  out.resize(maxLen - 3);
  out += "...";
  return out;
}

}  // namespace wendry
