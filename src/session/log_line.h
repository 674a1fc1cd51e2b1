// One line of a session log read as JSON. simdjson checks and parses each line whole; the few
// lines it refuses that the log format still takes (invalid UTF-8, lone surrogate escapes,
// numbers beyond its range, deep nesting) are read again by json::Parse, which takes those.
// Either way the line's values are seen through LogValue, so the readers of log records are
// written once.
#pragma once

#include "base/error.h"
#include "base/function_ref.h"
#include "base/json.h"
#include "base/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendry {

// A value of the line a LogLineDecoder decoded last; valid until it decodes the next line.
// Texts point into the decoder's memory.
class LogValue {
 public:
  using Kind = json::Value::Type;

  LogValue() = default;  // null

  Kind kind() const;
  // The text of a string, else empty text.
  std::string_view str() const;
  // The value of a boolean, else false.
  bool boolean() const;
  // The value of a number (the infinity or zero it rounds to beyond a double's range), else 0.
  double number() const;
  // Set `out` and return true when this is an integer literal (no fraction or exponent) that
  // fits 64 signed bits.
  bool int64(int64_t& out) const;
  // Whether every number inside fits a double, as a generic decoding of the value requires.
  bool finite_numbers() const;
  // Call `f(key, value)` for each member of an object in order until it returns false; return
  // false when it did. Nothing is called for a value that is not an object.
  bool members(FunctionRef<bool(std::string_view, const LogValue&)> f) const;
  // The same over the elements of an array.
  bool elements(FunctionRef<bool(const LogValue&)> f) const;
  // The value as json::Parse read it, when the line was read that way; else nullptr, and the
  // value was read from the line's text as given, members at their positions there.
  const json::Value* tree() const { return tree_; }

 private:
  friend struct LogValueAccess;
  // simdjson's handle of an element (a document and a position in it), kept as bytes so that
  // its type stays out of this header.
  alignas(8) unsigned char element_[16] = {};
  bool parsed_ = false;  // element_ holds a value
  const json::Value* tree_ = nullptr;
};

// Typed members of records: null leaves `out` as it is; false for a value of another type.
bool ReadString(const LogValue& v, std::string_view& out);
bool ReadBool(const LogValue& v, bool& out);
bool ReadInt64(const LogValue& v, int64_t& out);

// The text of a content block {"type": "text", "text": "..."} (the last member of each name
// counts, names matched exactly); std::nullopt for any other value.
std::optional<std::string_view> TextBlockText(const LogValue& block);

// The memory a decoder's parser takes for the longest line a log may hold: 8 bytes of tape, 4
// of structural index and 5/3 of strings per byte of the line.
inline constexpr size_t kLogLineParserBytes = kMaxLineLength * 14;

// Reads lines one at a time, keeping its parser memory from line to line. Not for use by
// several threads at once.
class LogLineDecoder {
 public:
  LogLineDecoder();
  ~LogLineDecoder();
  LogLineDecoder(const LogLineDecoder&) = delete;
  LogLineDecoder& operator=(const LogLineDecoder&) = delete;

  // Read `line`, which at least 64 readable bytes must follow, and set `root` to its value;
  // false when the line is not JSON. Invalid UTF-8 and lone surrogate escapes read as U+FFFD.
  // Fails ("cannot allocate memory") when memory to parse the line cannot be had: the line
  // was not checked at all.
  Result<bool> Decode(std::string_view line, LogValue& root);
  // Give back the memory that lines longer than the usual took, once a log is read; the
  // parser's buffers stay sized for the longest line, faulted in again when one needs them.
  void ReleaseLongLineMemory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Read every line `reader` gives, decode it with `decoder` and call `on_line(line, root)`,
// `root` null for a line that is not JSON. Long lines are decoded and handed on one at a time
// in the process, so `on_line` must not wait for another thread that reads logs. Fails as the
// reader fails, or as the decoder does ("read <path>: <cause>").
Result<void> ForEachLogLine(LineReader& reader, LogLineDecoder& decoder, const std::string& path,
                            FunctionRef<void(std::string_view line, const LogValue* root)> on_line);
// The same, where `copies_text(line)`, asked before each line is decoded, tells whether
// `on_line` will copy text out of it: a long line that is only parsed takes about its size
// again, and is read while other threads read theirs; only those whose text is copied as
// well are read one at a time.
Result<void> ForEachLogLine(LineReader& reader, LogLineDecoder& decoder, const std::string& path,
                            FunctionRef<void(std::string_view line, const LogValue* root)> on_line,
                            FunctionRef<bool(std::string_view line)> copies_text);

}  // namespace wendry
