// JSON values, reading and writing.
//
// Reading: Parse() checks the whole text (one JSON value, white space around it allowed) and
// builds a Value tree. Strings holding invalid UTF-8 or lone surrogate escapes are read with
// U+FFFD in place of each bad byte or escape. Numbers keep their literal text and say whether
// they are integers: an integer is a literal without fraction or exponent that fits int64
// (1.0, 1e3 and 2^63 are not integers).
//
// Records are decoded with ObjectDecoder: every member of the object is matched to a declared
// field, an exact key match preferred, else one that differs only in ASCII letter case; later
// members overwrite earlier ones; null leaves the field as it is; a value of the wrong type
// fails the whole decode; undeclared members are ignored.
//
// Writing: Writer emits compact or two-space indented JSON, with <, > and & inside strings as
// \u003c, \u003e, \u0026 and invalid UTF-8 as U+FFFD (one per bad byte). Record members come
// out in the order written; WriteValue sorts object keys by bytes.
#pragma once

#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendry::json {

// Return the index of the name, among `count` names where `name_at(i)` is the name of index
// `i`, that the member key `key` stands for: the first equal to it, else the first that
// differs from it only in ASCII letter case; -1 when none.
template <class NameAt>
int MatchKey(std::string_view key, size_t count, NameAt&& name_at) {
  int folded = -1;
  for (size_t i = 0; i < count; ++i) {
    std::string_view name = name_at(i);
    if (name.size() != key.size()) {
      continue;
    }
    if (name == key) {
      return static_cast<int>(i);
    }
    if (folded < 0 && EqualFoldASCII(name, key)) {
      folded = static_cast<int>(i);
    }
  }
  return folded;
}

inline int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  return MatchKey(key, names.size(), [&](size_t i) { return names[i]; });
}

class Value;
using Array = std::vector<Value>;
// Members in document order; duplicate keys are kept as they came.
using Object = std::vector<std::pair<std::string, Value>>;

// Copying, assigning and destroying a tree take no stack in proportion to its depth, which
// the input decides (up to 10,000 levels).
class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Number(double d);                    // literal is the shortest form
  static Value NumberLiteral(std::string literal);  // keeps the literal as written
  static Value Int(int64_t i);
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return bool_; }
  double as_double() const { return number_; }
  // True when the literal is an integer that fits int64 (see above).
  bool is_int64() const { return is_int_; }
  int64_t as_int64() const { return int_; }
  // The number's literal text as read (or the shortest form for built numbers).
  const std::string& number_literal() const { return str_; }
  const std::string& as_string() const { return str_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  // Return the member of an object for `key`: the last member whose key equals `key`
  // exactly, else the last whose key equals it ignoring ASCII case; nullptr when none or
  // when this is not an object.
  const Value* Find(std::string_view key) const;

  // Append (or replace the exact-key member) in an object.
  void Set(std::string key, Value v);

  // Return a short name of the type for messages: "null", "bool", "number", "string",
  // "array", "object".
  std::string_view TypeName() const;

 private:
  void Swap(Value& other) noexcept;

  Type type_ = Type::kNull;
  bool bool_ = false;
  bool is_int_ = false;
  double number_ = 0;
  int64_t int_ = 0;
  std::string str_;
  Array array_;
  Object object_;
};

// Parse `text` as exactly one JSON value; fails (kBadInput) on any syntax error anywhere,
// on an empty text, or on text after the value. Fails with another kind ("cannot allocate
// memory") when the parser's memory cannot be had: then the text was not checked.
Result<Value> Parse(std::string_view text);

// Return the first number under `v` (`v` included, in document order) whose value is beyond
// the range of a double, nullptr when there is none.
const Value* FindNonFiniteNumber(const Value& v);

// Type errors of the record decoders read "expected <wanted>, got <what v is>" ("expected a
// string, got a number"); the decoders put the member's path in front of it ("project_id: ",
// "rules[2].tag: ").
std::unexpected<Error> TypeMismatch(std::string_view wanted, const Value& v);
// Return `e` as the failure of element `index` of a list: its path gets "[index]" in front.
std::unexpected<Error> InElement(size_t index, Error e);

// Typed readers used by record decoders. Each fails (kBadInput) on a value of another JSON
// type; a null value leaves `out` unchanged and succeeds.
Result<void> ReadString(const Value& v, std::string& out);
Result<void> ReadBool(const Value& v, bool& out);
Result<void> ReadInt64(const Value& v, int64_t& out);  // integers only (see above)
Result<void> ReadDouble(const Value& v, double& out);
Result<void> ReadTime(const Value& v, Time& out);  // RFC 3339 text, zone kept
// Strings of a list; null leaves `out` unset (absent), [] gives an empty list.
Result<void> ReadStringList(const Value& v, std::optional<std::vector<std::string>>& out);
// Optional text: null leaves it absent, a string sets it (even empty).
Result<void> ReadOptionalString(const Value& v, std::optional<std::string>& out);

// Declarative decoding of one JSON object into a record.
//
//   json::ObjectDecoder d;
//   d.Field("api_key", cfg.APIKey).Field("tags", [&](const json::Value& v) { ... });
//   auto r = d.Decode(value);
class ObjectDecoder {
 public:
  using Setter = std::function<Result<void>(const Value&)>;
  ObjectDecoder& Field(std::string_view key, Setter set);
  // Fields read with the typed reader of the same type above; `out` must outlive Decode.
  ObjectDecoder& Field(std::string_view key, std::string& out);
  ObjectDecoder& Field(std::string_view key, bool& out);
  ObjectDecoder& Field(std::string_view key, int64_t& out);
  ObjectDecoder& Field(std::string_view key, double& out);
  ObjectDecoder& Field(std::string_view key, Time& out);
  ObjectDecoder& Field(std::string_view key, std::optional<std::vector<std::string>>& out);
  ObjectDecoder& Field(std::string_view key, std::optional<std::string>& out);
  // Decode `v`: an object is matched member by member; null decodes to nothing; any other
  // type fails. A member's failure gets the member's key in front of its path.
  Result<void> Decode(const Value& v) const;

 private:
  std::vector<std::pair<std::string, Setter>> fields_;
};

struct WriterOptions {
  bool indent = false;                  // two-space indentation, one member or element a line
  std::string prefix;                   // written after every line break (indented form)
  bool escape_html = true;              // <, >, & as \u003c, \u003e, \u0026
  bool escape_line_separators = false;  // U+2028, U+2029 as \u2028, \u2029
};

// Options for two-space indented documents (files and documents printed on stdout).
inline WriterOptions Indented() {
  WriterOptions options;
  options.indent = true;
  return options;
}

// Streaming JSON writer. Calls must form a valid document; Key() before every member value.
class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t i);
  Writer& Double(double d);  // shortest round-trip form, as ECMAScript writes numbers
  Writer& Bool(bool b);
  Writer& Null();
  // RFC 3339 with the zone offset ("Z" for UTC) and fractional seconds only as far as they
  // are non-zero.
  Writer& TimeValue(const Time& t);
  // Re-emit an already valid JSON text: white space re-laid for this writer's form, literals
  // (numbers included) kept as written, strings re-escaped by this writer's rules.
  Writer& Raw(std::string_view json_text);
  // Write a generic value; object keys sorted by bytes when `sort_keys` (the last of
  // repeated keys kept), numbers written from their double value in the shortest form.
  Writer& WriteValue(const Value& v, bool sort_keys = true);
  // Optional list of strings: absent as null, present (even empty) as an array.
  Writer& StringList(const std::optional<std::vector<std::string>>& list);

  // Make room for `bytes` more bytes of output, so a large document grows in one step (when
  // streaming, only up to the size handed to the sink at a time).
  void Reserve(size_t bytes);

  // Hand the output to `sink` each time about `chunk` bytes have gathered, rather than keeping
  // the whole document. Once the sink fails, output is dropped and Flush() returns the failure.
  using Sink = std::function<Result<void>(std::string_view)>;
  void StreamTo(Sink sink, size_t chunk = size_t{1} << 20);
  // Hand what has gathered to the sink; return the sink's first failure, if any.
  Result<void> Flush();

  // Return a writer for a run of values (array elements, or object members) at this writer's
  // current level, to be written apart, on another thread say, and joined on by Append.
  Writer Continuation() const;
  // Add the run of values `rest`, made by Continuation() at the level this writer is at now,
  // as if they had been written here.
  void Append(Writer&& rest);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline();
  void WriteEscaped(std::string_view s);
  void Drain();
  void MaybeDrain() {
    if (sink_ && out_.size() >= chunk_) {
      Drain();
    }
  }

  WriterOptions options_;
  std::string out_;
  struct Level {
    bool is_object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  Sink sink_;
  size_t chunk_ = 0;
  std::optional<Error> sink_error_;
};

// Return `s` as a quoted JSON string by the default escaping rules (compact form).
std::string Quote(std::string_view s);

// Return the shortest text that reads back as `d`, in the form ECMAScript (and Go's
// encoding/json) uses: 7 for 7.0, 1e+21, 1e-7.
std::string FormatNumber(double d);

// Return `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace wendry::json
