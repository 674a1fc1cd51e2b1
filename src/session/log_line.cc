#include "session/log_line.h"

#include "base/memory_policy.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

namespace wendry {

using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(std::is_trivially_copyable_v<element>);
static_assert(sizeof(element) <= 16 && alignof(element) <= 8);  // LogValue::element_

struct LogValueAccess {
  static LogValue Of(element e) {
    LogValue v;
    std::memcpy(v.element_, &e, sizeof e);
    v.parsed_ = true;
    return v;
  }
  static LogValue Of(const json::Value* tree) {
    LogValue v;
    v.tree_ = tree;
    return v;
  }
  static bool Parsed(const LogValue& v, element& e) {
    if (!v.parsed_) {
      return false;
    }
    std::memcpy(&e, v.element_, sizeof e);
    return true;
  }
};

namespace {

LogValue::Kind kindOf(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return LogValue::Kind::kArray;
    case element_type::OBJECT:
      return LogValue::Kind::kObject;
    case element_type::STRING:
      return LogValue::Kind::kString;
    case element_type::BOOL:
      return LogValue::Kind::kBool;
    case element_type::NULL_VALUE:
      return LogValue::Kind::kNull;
    default:
      return LogValue::Kind::kNumber;
  }
}

// The least a parser is sized for when it cannot be sized for the longest line: lines of a
// log are mostly short.
constexpr size_t kMinParserCapacity = 64 << 10;
// Lines up to this long are the usual ones: the parser keeps what they take from line to line.
constexpr size_t kUsualLine = kInitialLineBuffer;

// Held while a line longer than kUsualLine is decoded and handed on.
std::mutex long_lines;

}  // namespace

LogValue::Kind LogValue::kind() const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    return kindOf(e.type());
  }
  return tree_ != nullptr ? tree_->type() : Kind::kNull;
}

std::string_view LogValue::str() const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    std::string_view s;
    return e.get(s) == simdjson::SUCCESS ? s : std::string_view();
  }
  return tree_ != nullptr && tree_->is_string() ? tree_->as_string() : std::string_view();
}

bool LogValue::boolean() const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    bool b = false;
    return e.get(b) == simdjson::SUCCESS && b;
  }
  return tree_ != nullptr && tree_->is_bool() && tree_->as_bool();
}

double LogValue::number() const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    double d = 0;
    return e.get(d) == simdjson::SUCCESS ? d : 0;
  }
  if (tree_ == nullptr || !tree_->is_number()) {
    return 0;
  }
  return std::strtod(tree_->number_literal().c_str(), nullptr);
}

bool LogValue::int64(int64_t& out) const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    // simdjson types a literal as INT64 exactly when it has neither fraction nor exponent and
    // fits 64 signed bits.
    return e.type() == element_type::INT64 && e.get(out) == simdjson::SUCCESS;
  }
  if (tree_ == nullptr || !tree_->is_number() || !tree_->is_int64()) {
    return false;
  }
  out = tree_->as_int64();
  return true;
}

bool LogValue::finite_numbers() const {
  // simdjson refuses lines with numbers beyond a double's range.
  return tree_ == nullptr || json::FindNonFiniteNumber(*tree_) == nullptr;
}

bool LogValue::members(FunctionRef<bool(std::string_view, const LogValue&)> f) const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    simdjson::dom::object object;
    if (e.get(object) != simdjson::SUCCESS) {
      return true;
    }
    for (simdjson::dom::key_value_pair kv : object) {
      if (!f(kv.key, LogValueAccess::Of(kv.value))) {
        return false;
      }
    }
    return true;
  }
  if (tree_ == nullptr || !tree_->is_object()) {
    return true;
  }
  for (const auto& [key, value] : tree_->as_object()) {
    if (!f(key, LogValueAccess::Of(&value))) {
      return false;
    }
  }
  return true;
}

bool LogValue::elements(FunctionRef<bool(const LogValue&)> f) const {
  element e;
  if (LogValueAccess::Parsed(*this, e)) {
    simdjson::dom::array array;
    if (e.get(array) != simdjson::SUCCESS) {
      return true;
    }
    for (element item : array) {
      if (!f(LogValueAccess::Of(item))) {
        return false;
      }
    }
    return true;
  }
  if (tree_ == nullptr || !tree_->is_array()) {
    return true;
  }
  for (const json::Value& item : tree_->as_array()) {
    if (!f(LogValueAccess::Of(&item))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> TextBlockText(const LogValue& block) {
  std::optional<LogValue> type, text;
  block.members([&](std::string_view key, const LogValue& v) {
    if (key == "type") {
      type = v;
    } else if (key == "text") {
      text = v;
    }
    return true;
  });
  if (type && text && type->kind() == LogValue::Kind::kString && type->str() == "text" &&
      text->kind() == LogValue::Kind::kString) {
    return text->str();
  }
  return std::nullopt;
}

bool ReadString(const LogValue& v, std::string_view& out) {
  LogValue::Kind k = v.kind();
  if (k == LogValue::Kind::kString) {
    out = v.str();
    return true;
  }
  return k == LogValue::Kind::kNull;
}

bool ReadBool(const LogValue& v, bool& out) {
  LogValue::Kind k = v.kind();
  if (k == LogValue::Kind::kBool) {
    out = v.boolean();
    return true;
  }
  return k == LogValue::Kind::kNull;
}

bool ReadInt64(const LogValue& v, int64_t& out) {
  return v.int64(out) || v.kind() == LogValue::Kind::kNull;
}

struct LogLineDecoder::Impl {
  simdjson::simdjson_result<element> parse(std::string_view line) {
    if (line.size() > capacity) {
      // Size the parser once for the longest line the reader hands out: its buffers are
      // reserved, not touched, so only what the longest line so far needed is ever faulted in,
      // and never again as lines grow. That takes some 140 MiB of address space; a process
      // held to less sizes it for the lines met instead, at least doubling each time.
      size_t grown = std::max(line.size(), kMaxLineLength);
      if (!allocate(grown)) {
        grown = std::max({line.size(), kMinParserCapacity, std::min(2 * capacity, kMaxLineLength)});
        if (!allocate(grown)) {
          capacity = 0;
          return simdjson::MEMALLOC;
        }
      }
      capacity = grown;
      // The document's string copies and tape are written from their start on for every
      // line; large pages spare the thousands of small page faults a long line would take.
      AdviseLargePages(doc.string_buf.get(), 5 * capacity / 3);
      AdviseLargePages(doc.tape.get(), 8 * capacity);
    }
    longest = std::max(longest, line.size());
    return parser.parse_into_document(doc, reinterpret_cast<const uint8_t*>(line.data()),
                                      line.size(), false);
  }

  void release() {
    if (longest > kUsualLine) {
      ReleasePagesAfter(doc.string_buf.get(), 5 * capacity / 3, 5 * kUsualLine / 3);
      ReleasePagesAfter(doc.tape.get(), 8 * capacity, 8 * kUsualLine);
    }
    longest = 0;
  }

  bool allocate(size_t size) {
    return doc.allocate(size) == simdjson::SUCCESS && parser.allocate(size) == simdjson::SUCCESS;
  }

  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  size_t capacity = 0;
  size_t longest = 0;  // the longest line since the last release
  json::Value tree;  // the last line when simdjson could not take it
};

LogLineDecoder::LogLineDecoder() : impl_(std::make_unique<Impl>()) {}
LogLineDecoder::~LogLineDecoder() = default;

void LogLineDecoder::ReleaseLongLineMemory() { impl_->release(); }

Result<bool> LogLineDecoder::Decode(std::string_view line, LogValue& root) {
  element e;
  simdjson::error_code err = impl_->parse(line).get(e);
  if (err == simdjson::SUCCESS) {
    root = LogValueAccess::Of(e);
    return true;
  }
  if (err == simdjson::MEMALLOC) {
    return std::unexpected(ErrnoError("", ENOMEM));
  }
  // Whatever simdjson refuses, json::Parse reads if it is JSON the log format takes.
  auto tree = json::Parse(line);
  if (!tree) {
    if (tree.error().kind != ErrorKind::kBadInput) {
      return std::unexpected(tree.error());
    }
    return false;
  }
  impl_->tree = std::move(*tree);
  root = LogValueAccess::Of(&impl_->tree);
  return true;
}

Result<void> ForEachLogLine(
    LineReader& reader, LogLineDecoder& decoder, const std::string& path,
    FunctionRef<void(std::string_view line, const LogValue* root)> on_line) {
  return ForEachLogLine(reader, decoder, path, on_line, [](std::string_view) { return true; });
}

Result<void> ForEachLogLine(
    LineReader& reader, LogLineDecoder& decoder, const std::string& path,
    FunctionRef<void(std::string_view line, const LogValue* root)> on_line,
    FunctionRef<bool(std::string_view line)> copies_text) {
  std::string_view line;
  LogValue root;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      decoder.ReleaseLongLineMemory();
      return {};
    }
    // A long line takes several times its size while it is parsed and its text copied out:
    // threads that read logs side by side take those whose text is copied out one at a time,
    // so that memory is bounded by one such line, beside what each thread's parser keeps for
    // the longest line it parsed; that is handed back once the log is read (faulting it in
    // afresh for each line would cost more than the parse).
    bool copies = copies_text(line);
    std::unique_lock<std::mutex> one_long_line(long_lines, std::defer_lock);
    if (line.size() > kUsualLine && copies) {
      one_long_line.lock();
    }
    auto decoded = decoder.Decode(line, root);
    if (!decoded) {
      return std::unexpected(decoded.error().Wrap("read " + path));
    }
    on_line(line, *decoded ? &root : nullptr);
  }
}

}  // namespace wendry
