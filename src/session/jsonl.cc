#include "session/jsonl.h"

#include "base/json.h"
#include "base/strings.h"
#include "session/json_repair.h"
#include "session/line_source.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wendry {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A line is read through one of two views of its JSON: simdjson's tape (every ordinary line)
// or a json::Value tree (lines holding numbers or nesting that simdjson cannot represent but
// that are valid JSON all the same). The walk below is written once for both.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

Kind KindOf(element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return Kind::kArray;
    case element_type::OBJECT:
      return Kind::kObject;
    case element_type::STRING:
      return Kind::kString;
    case element_type::BOOL:
      return Kind::kBool;
    case element_type::NULL_VALUE:
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}
std::string_view StringOf(element e) {
  std::string_view s;
  return e.get(s) == simdjson::SUCCESS ? s : std::string_view();
}
bool BoolOf(element e) {
  bool b = false;
  return e.get(b) == simdjson::SUCCESS && b;
}
// simdjson types a literal as INT64 exactly when it has neither fraction nor exponent and
// fits 64 signed bits.
bool Int64Of(element e, int64_t& out) {
  if (e.type() != element_type::INT64) {
    return false;
  }
  return !e.get(out);
}
// simdjson refuses numbers beyond the double range, so none reach the walk.
bool HoldsHugeNumber(element) {
  return false;
}
template <typename F>
bool ForEachMember(element e, F&& f) {
  simdjson::dom::object object;
  if (e.get(object) != simdjson::SUCCESS) {
    return true;
  }
  for (simdjson::dom::key_value_pair kv : object) {
    if (!f(kv.key, kv.value)) {
      return false;
    }
  }
  return true;
}
template <typename F>
bool ForEachElement(element e, F&& f) {
  simdjson::dom::array array;
  if (e.get(array) != simdjson::SUCCESS) {
    return true;
  }
  for (element x : array) {
    if (!f(x)) {
      return false;
    }
  }
  return true;
}

using ValuePtr = const json::Value*;
Kind KindOf(ValuePtr v) {
  switch (v->type()) {
    case json::Value::Type::kNull:
      return Kind::kNull;
    case json::Value::Type::kBool:
      return Kind::kBool;
    case json::Value::Type::kNumber:
      return Kind::kNumber;
    case json::Value::Type::kString:
      return Kind::kString;
    case json::Value::Type::kArray:
      return Kind::kArray;
    case json::Value::Type::kObject:
      return Kind::kObject;
  }
  return Kind::kNull;
}
std::string_view StringOf(ValuePtr v) {
  return v->as_string();
}
bool BoolOf(ValuePtr v) {
  return v->as_bool();
}
bool Int64Of(ValuePtr v, int64_t& out) {
  if (!v->is_number() || !v->is_int64()) {
    return false;
  }
  out = v->as_int64();
  return true;
}
// A number too large for a double makes a generic decoding of the value fail.
bool HoldsHugeNumber(ValuePtr v) {
  switch (v->type()) {
    case json::Value::Type::kNumber:
      return std::isinf(std::strtod(v->number_literal().c_str(), nullptr));
    case json::Value::Type::kArray:
      return std::any_of(v->as_array().begin(), v->as_array().end(),
                         [](const json::Value& x) { return HoldsHugeNumber(&x); });
    case json::Value::Type::kObject:
      return std::any_of(v->as_object().begin(), v->as_object().end(),
                         [](const auto& m) { return HoldsHugeNumber(&m.second); });
    default:
      return false;
  }
}
template <typename F>
bool ForEachMember(ValuePtr v, F&& f) {
  for (const auto& [key, value] : v->as_object()) {
    if (!f(std::string_view(key), &value)) {
      return false;
    }
  }
  return true;
}
template <typename F>
bool ForEachElement(ValuePtr v, F&& f) {
  for (const json::Value& x : v->as_array()) {
    if (!f(&x)) {
      return false;
    }
  }
  return true;
}

// Record keys match exactly or, failing that, without regard to ASCII letter case. The
// declared keys of each record differ from one another in more than case, so a key that
// matches one of them ignoring case can match no other exactly.
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) {
    return false;
  }
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    char b = name[i];
    if (a != b) {
      if (a >= 'A' && a <= 'Z') {
        a = static_cast<char>(a - 'A' + 'a');
      }
      if (b >= 'A' && b <= 'Z') {
        b = static_cast<char>(b - 'A' + 'a');
      }
      if (a != b) {
        return false;
      }
    }
  }
  return true;
}

// Typed members: null leaves the field as it was, another JSON type fails the line.
template <typename N>
bool ReadString(N v, std::string_view& out) {
  Kind k = KindOf(v);
  if (k == Kind::kString) {
    out = StringOf(v);
    return true;
  }
  return k == Kind::kNull;
}
template <typename N>
bool ReadBool(N v, bool& out) {
  Kind k = KindOf(v);
  if (k == Kind::kBool) {
    out = BoolOf(v);
    return true;
  }
  return k == Kind::kNull;
}
template <typename N>
bool ReadInt64(N v, int64_t& out) {
  return Int64Of(v, out) || KindOf(v) == Kind::kNull;
}

struct Tokens {
  int64_t input = 0;
  int64_t output = 0;
};

// One line as the scan sees it. Strings point into the parser's memory and live until the
// next line is parsed.
template <typename N>
struct Record {
  std::string_view type, timestamp, summary;
  bool is_meta = false;
  bool has_usage = false;
  Tokens usage;

  bool has_message = false;
  bool has_content = false;
  N content{};
  // Read leniently from the message: real logs keep the model, the reply identity and the
  // token counts there, and a malformed value is ignored rather than costing the line.
  std::string_view model, message_id, request_id;
  bool has_message_usage = false;
  Tokens message_usage;
};

template <typename N>
bool DecodeUsage(N v, Tokens& out) {
  return ForEachMember(v, [&](std::string_view key, N value) {
    if (KeyIs(key, "input_tokens")) {
      return ReadInt64(value, out.input);
    }
    if (KeyIs(key, "output_tokens")) {
      return ReadInt64(value, out.output);
    }
    return true;
  });
}

template <typename N>
bool DecodeMessage(N v, Record<N>& r) {
  return ForEachMember(v, [&](std::string_view key, N value) {
    switch (key.size()) {
      case 2:
        if (KeyIs(key, "id") && KindOf(value) == Kind::kString) {
          r.message_id = StringOf(value);
        }
        return true;
      case 4: {
        if (KeyIs(key, "role")) {
          std::string_view role;
          return ReadString(value, role);
        }
        return true;
      }
      case 5:
        if (KeyIs(key, "model") && KindOf(value) == Kind::kString) {
          r.model = StringOf(value);
        } else if (KeyIs(key, "usage") && KindOf(value) == Kind::kObject) {
          Tokens t;
          if (DecodeUsage(value, t)) {
            r.has_message_usage = true;
            r.message_usage = t;
          }
        }
        return true;
      case 7:
        if (KeyIs(key, "content")) {
          r.has_content = true;
          r.content = value;
        }
        return true;
      default:
        return true;
    }
  });
}

// Decode `root` into `r`; false when the line does not have the shape of a record (then `r`
// must not be used). A repeated key overwrites, and a repeated object member is merged into
// the earlier one, as a generic decoder into a record does.
template <typename N>
bool DecodeRecord(N root, Record<N>& r) {
  Kind k = KindOf(root);
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  return ForEachMember(root, [&](std::string_view key, N v) {
    switch (key.size()) {
      case 4:
        return !KeyIs(key, "type") || ReadString(v, r.type);
      case 5:
        if (KeyIs(key, "usage")) {
          switch (KindOf(v)) {
            case Kind::kNull:
              r.has_usage = false;
              r.usage = Tokens{};
              return true;
            case Kind::kObject:
              r.has_usage = true;
              return DecodeUsage(v, r.usage);
            default:
              return false;
          }
        }
        return true;
      case 6:
        return !KeyIs(key, "isMeta") || ReadBool(v, r.is_meta);
      case 7:
        if (KeyIs(key, "summary")) {
          return ReadString(v, r.summary);
        }
        if (KeyIs(key, "message")) {
          switch (KindOf(v)) {
            case Kind::kNull: {
              Record<N> cleared;
              r.has_message = cleared.has_message;
              r.has_content = cleared.has_content;
              r.content = cleared.content;
              r.model = cleared.model;
              r.message_id = cleared.message_id;
              r.has_message_usage = cleared.has_message_usage;
              r.message_usage = cleared.message_usage;
              return true;
            }
            case Kind::kObject:
              r.has_message = true;
              return DecodeMessage(v, r);
            default:
              return false;
          }
        }
        return true;
      case 9:
        if (KeyIs(key, "timestamp")) {
          return ReadString(v, r.timestamp);
        }
        if (KeyIs(key, "requestId") && KindOf(v) == Kind::kString) {
          r.request_id = StringOf(v);
        }
        return true;
      default:
        return true;
    }
  });
}

// Set `out` to the plain text of a message body: a string as it is; for an array of content
// blocks (objects or nulls), the text of every "text" block joined with "\n"; else empty.
// Block keys match exactly and the last of repeated keys counts, as in a generic map.
template <typename N>
void ExtractText(N content, std::string& out) {
  out.clear();
  Kind k = KindOf(content);
  if (k == Kind::kString) {
    out.assign(StringOf(content));
    return;
  }
  if (k != Kind::kArray) {
    return;
  }
  bool first = true;
  bool ok = ForEachElement(content, [&](N block) {
    Kind bk = KindOf(block);
    if (bk == Kind::kNull) {
      return true;
    }
    if (bk != Kind::kObject || HoldsHugeNumber(block)) {
      return false;
    }
    N type{};
    N text{};
    bool has_type = false;
    bool has_text = false;
    ForEachMember(block, [&](std::string_view key, N v) {
      if (key == "type") {
        type = v;
        has_type = true;
      } else if (key == "text") {
        text = v;
        has_text = true;
      }
      return true;
    });
    if (has_type && has_text && KindOf(type) == Kind::kString && StringOf(type) == "text" &&
        KindOf(text) == Kind::kString) {
      if (!first) {
        out += '\n';
      }
      out += StringOf(text);
      first = false;
    }
    return true;
  });
  if (!ok) {
    out.clear();
  }
}

// Parses one line at a time, reusing its memory from line to line and file to file.
class LineDecoder {
 public:
  // Call `f` with the root of `line` when it is valid JSON; nothing otherwise. Invalid
  // UTF-8 and lone surrogate escapes read as U+FFFD. `line` must be followed by
  // simdjson::SIMDJSON_PADDING readable bytes.
  template <typename F>
  void Decode(std::string_view line, F&& f) {
    std::string_view text = line;
    bool utf8_repaired = false;
    bool surrogates_repaired = false;
    while (true) {
      element root;
      auto error = Parse(text).get(root);
      if (!error) {
        f(root);
        return;
      }
      if (error == simdjson::UTF8_ERROR && !utf8_repaired) {
        utf8_repaired = true;
        if (!ReplaceInvalidUTF8(text, scratch_)) {
          return;
        }
        repair_.swap(scratch_);
        text = Padded(repair_);
      } else if (error == simdjson::STRING_ERROR && !surrogates_repaired) {
        surrogates_repaired = true;
        if (text.data() != repair_.data()) {
          repair_.assign(text);
        } else {
          repair_.resize(text.size());
        }
        if (!ReplaceLoneSurrogateEscapes(repair_)) {
          return;
        }
        text = Padded(repair_);
      } else if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR) {
        // Valid JSON can still hold integers beyond 64 bits, numbers beyond the double
        // range, or deep nesting; the generic reader takes those.
        auto value = json::Parse(text);
        if (value) {
          f(static_cast<ValuePtr>(&*value));
        }
        return;
      } else {
        return;
      }
    }
  }

 private:
  simdjson::simdjson_result<element> Parse(std::string_view text) {
    if (text.size() > capacity_) {
      // Size the parser once for the longest line the reader hands out. Its buffers are
      // reserved, not touched, so only what the longest line so far needed stays in memory,
      // and the buffers are never allocated again as lines grow. Only a repaired line can
      // be longer still.
      size_t capacity = std::max(text.size(), kMaxLineLength);
      if (doc_.allocate(capacity) != simdjson::SUCCESS ||
          parser_.allocate(capacity) != simdjson::SUCCESS) {
        capacity_ = 0;
        return simdjson::MEMALLOC;
      }
      capacity_ = capacity;
    }
    return parser_.parse_into_document(doc_, reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size(), false);
  }

  // Return the text of `s` after appending the padding the parser reads past its end.
  static std::string_view Padded(std::string& s) {
    size_t n = s.size();
    s.append(simdjson::SIMDJSON_PADDING, ' ');
    return std::string_view(s.data(), n);
  }

  simdjson::dom::parser parser_;
  simdjson::dom::document doc_;
  size_t capacity_ = 0;
  std::string repair_;
  std::string scratch_;
};

thread_local LineDecoder line_decoder;

// The summary being built over the lines of one log.
class Summary {
 public:
  template <typename N>
  void Add(const Record<N>& r) {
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
            ExtractText(r.content, text_);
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
      input_ += static_cast<uint64_t>(r.usage.input);
      output_ += static_cast<uint64_t>(r.usage.output);
    }
  }

  SessionMetadata Finish() {
    SessionMetadata m;
    m.Tool = "claude-code";
    m.Model = std::move(model_);
    m.MessageCount = message_count_;
    for (const auto& [key, tokens] : replies_) {
      input_ += static_cast<uint64_t>(tokens.input);
      output_ += static_cast<uint64_t>(tokens.output);
    }
    m.InputTokens = static_cast<int64_t>(input_);
    m.OutputTokens = static_cast<int64_t>(output_);
    m.TotalTokens = static_cast<int64_t>(input_ + output_);
    if (has_first_) {
      m.SessionDate = first_;
      int64_t span = SubNanos(last_, first_);
      constexpr int64_t kMinute = 60'000'000'000;
      // Whole minutes of the span as a fraction truncated toward zero, computed in double as
      // the fraction is, so that a span a hair under a whole minute rounds the same way.
      double minutes = static_cast<double>(span / kMinute) +
                       static_cast<double>(span % kMinute) / static_cast<double>(kMinute);
      m.DurationMinutes = static_cast<int64_t>(minutes);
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
  template <typename N>
  void AddAssistant(const Record<N>& r) {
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
      input_ += static_cast<uint64_t>(r.message_usage.input);
      output_ += static_cast<uint64_t>(r.message_usage.output);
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

  bool has_first_ = false;
  Time first_, last_;
  std::string first_user_text_;
  std::string title_;
  std::string model_;
  int64_t message_count_ = 0;
  // Sums wrap around on overflow instead of being undefined.
  uint64_t input_ = 0;
  uint64_t output_ = 0;
  std::unordered_map<std::string, Tokens> replies_;
  std::string key_;
  std::string text_;
};

}  // namespace

Result<SessionMetadata> ParseJSONLFile(const std::string& path) {
  auto reader = PaddedLineReader::Open(path);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  Summary summary;
  LineDecoder& decoder = line_decoder;
  std::string_view line;
  while (true) {
    auto more = reader->Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    decoder.Decode(line, [&](auto root) {
      Record<decltype(root)> record;
      if (DecodeRecord(root, record)) {
        summary.Add(record);
      }
    });
  }
  return summary.Finish();
}

std::vector<Result<SessionMetadata>> ParseJSONLFiles(const std::vector<std::string>& paths) {
  std::vector<Result<SessionMetadata>> results(paths.size(), SessionMetadata{});
  // Two readers keep a two-core machine busy: reading a cached file costs about as much as
  // parsing it, and more threads would mostly add memory, each holding up to a 10 MiB line.
  size_t workers =
      std::min<size_t>({2, paths.size(), std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      results[i] = ParseJSONLFile(paths[i]);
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
  std::string text;
  if (content.empty()) {
    return text;
  }
  std::string padded(content);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  line_decoder.Decode(std::string_view(padded.data(), content.size()),
                      [&](auto root) { ExtractText(root, text); });
  return text;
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
