#include "session/jsonl.h"

#include "base/line_reader.h"
#include "base/saturating.h"
#include "base/strings.h"
#include "session/scan_line.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wendry {

namespace {

// Each thread keeps one decoder, so its parser memory serves every file the thread reads.
thread_local LogLineDecoder line_decoder;

// The summary being built over the lines of one log.
class Summary {
 public:
  // Add the line `r` with the message content `content`, just decoded.
  void Add(const ScanRecord& r, const LogValue& content) {
    if (!r.timestamp.empty()) {
      if (auto t = ParseRFC3339(r.timestamp); t) {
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
      addTokens(r.usage);
    }
  }

  // With `redact`, the title and the excerpt leave the machine as the log does; the text is
  // redacted before the excerpt is cut, so no part of a secret stays.
  SessionMetadata Finish(bool redact) {
    if (redact) {
      title_ = RedactText(title_);
      first_user_text_ = RedactText(first_user_text_);
    }
    SessionMetadata m;
    m.Tool = "claude-code";
    m.Model = std::move(model_);
    m.MessageCount = message_count_;
    for (const auto& [key, tokens] : replies_) {
      addTokens(tokens);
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
      addTokens(r.message_usage);
      return;
    }
    key_.clear();
    key_.append(std::to_string(r.message_id.size()));
    key_ += ':';
    key_.append(r.message_id);
    key_.append(r.request_id);
    auto it = replies_.find(key_);
    if (it != replies_.end()) {
      it->second = r.message_usage;
    } else {
      replies_.emplace(key_, r.message_usage);
    }
  }

  void addTokens(const ScanTokens& t) {
    input_ += t.input;
    output_ += t.output;
    cache_creation_ += t.cache_creation;
    cache_read_ += t.cache_read;
  }

  bool has_first_ = false;
  Time first_, last_;
  std::string first_user_text_;
  std::string title_;
  std::string model_;
  int64_t message_count_ = 0;
  // Exact whatever the counts and the order of the replies, held at the int64 limits.
  SaturatingSum input_;
  SaturatingSum output_;
  SaturatingSum cache_creation_;
  SaturatingSum cache_read_;
  std::unordered_map<std::string, ScanTokens> replies_;
  std::string key_;
  std::string text_;
};

}  // namespace

Result<SessionMetadata> ParseJSONLFile(const std::string& path, const ScanOptions& options) {
  auto reader = LineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  Summary summary;
  LogLineDecoder& decoder = line_decoder;
  LogValue root, content;
  ScanRecord record;
  std::string_view line;
  int64_t bytes = 0;
  SecretCounts secrets;
  std::vector<SecretSpan> spans;
  while (true) {
    auto more = reader->NextWithEnd(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    bytes += static_cast<int64_t>(line.size());
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Secrets are looked for in the same pass, on the line as written: the redacted log that
    // is uploaded is this one with the same rules applied line by line.
    if (options.FindSecrets) {
      CountSecrets(line, spans, secrets);
    }
    auto decoded = decoder.Decode(line, root);
    if (!decoded) {
      return std::unexpected(decoded.error().Wrap("read " + path));
    }
    if (*decoded && DecodeScanRecord(root, record, content)) {
      summary.Add(record, content);
    }
  }
  SessionMetadata m = summary.Finish(options.FindSecrets);
  m.Bytes = bytes;
  m.RedactedBytes = bytes + secrets.SizeChange;
  m.Secrets = secrets;
  return m;
}

std::vector<Result<SessionMetadata>> ParseJSONLFiles(
    const std::vector<std::string>& paths, const std::function<void(size_t done)>& on_done,
    const ScanOptions& options) {
  std::vector<Result<SessionMetadata>> results(paths.size(), SessionMetadata{});
  // Two readers keep a two-core machine busy: reading a cached file costs about as much as
  // parsing it, and more threads would mostly add memory, each holding up to a 10 MiB line.
  size_t workers =
      std::min<size_t>({2, paths.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      results[i] = ParseJSONLFile(paths[i], options);
      size_t finished = ++done;
      if (on_done) {
        on_done(finished);
      }
    }
  };
  if (workers <= 1) {
    work();
    return results;
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back(work);
  }
  for (std::thread& t : threads) {
    t.join();
  }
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
