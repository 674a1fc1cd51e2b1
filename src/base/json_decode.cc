// Record decoding: reading typed fields out of a Value, as a struct decoder does.
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace wendry::json {

namespace {

// How a value is named after "got".
std::string_view Described(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "a boolean";
    case Value::Type::kNumber:
      return "a number";
    case Value::Type::kString:
      return "a string";
    case Value::Type::kArray:
      return "a list";
    case Value::Type::kObject:
      return "an object";
  }
  // Reached only if the type holds none of the values listed above.
  return "null";
}

// The length of the member path at the start of `message` ("a.b[2]: ..."), 0 when it has
// none.
size_t PathLength(std::string_view message) {
  size_t i = 0;
  // A path ends at the first colon or space, so "a.b[2]: expected a string" gives 6, while
  // "expected a string, got null" stops at the space after "expected" and gives 0.
  while (i < message.size() && message[i] != ':' && message[i] != ' ') {
    ++i;
  }
  if (i == 0 || !message.substr(i).starts_with(": ")) {
    return 0;
  }
  return i;
}

// Return `e` with `step` ("key" or "[2]") in front of its member path.
std::unexpected<Error> Under(std::string_view step, Error e) {
  // Only the message is edited, through this reference; the rest of the error travels on
  // unchanged.
  std::string& m = e.message;
  // An index attaches to its list's name without a dot: "tags" in front of "[2]: expected a
  // string" gives "tags[2]: expected a string".
  if (m.starts_with('[')) {
    m.insert(0, step);
  } else if (PathLength(m) > 0) {
    // The message already starts with a member name, so "a" in front of "b: expected a number"
    // gives "a.b: expected a number".
    m.insert(0, std::string(step) + ".");
  } else {
    // No path yet, so this step becomes the innermost one and brings the colon that PathLength
    // looks for when the next level out adds its own step.
    m.insert(0, std::string(step) + ": ");
  }
  return std::unexpected(std::move(e));
}

}  // namespace

std::unexpected<Error> TypeMismatch(std::string_view wanted, const Value& v) {
  return Fail(fmt::format("expected {}, got {}", wanted, Described(v)), ErrorKind::kBadInput);
}

std::unexpected<Error> InElement(size_t index, Error e) {
  return Under(fmt::format("[{}]", index), std::move(e));
}

Result<void> ReadString(const Value& v, std::string& out) {
  // Null counts as success and leaves `out` as it was, so a default set by the caller survives.
  if (v.is_null()) {
    return {};
  }
  if (!v.is_string()) {
    return TypeMismatch("a string", v);
  }
  out = v.as_string();
  return {};
}

Result<void> ReadBool(const Value& v, bool& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_bool()) {
    return TypeMismatch("true or false", v);
  }
  out = v.as_bool();
  return {};
}

Result<void> ReadInt64(const Value& v, int64_t& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_number()) {
    return TypeMismatch("an integer", v);
  }
  // Whether a number is an integer depends on how it was written: 1.0 and 1e3 are refused, as is
  // 9223372036854775808, which is one past the int64 range.
  if (!v.is_int64()) {
    return Fail(fmt::format("expected an integer, got {}", v.number_literal()),
                ErrorKind::kBadInput);
  }
  out = v.as_int64();
  return {};
}

Result<void> ReadDouble(const Value& v, double& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_number()) {
    return TypeMismatch("a number", v);
  }
  // A literal such as 1e999 is a valid JSON number but reads as infinity.
  if (!std::isfinite(v.as_double())) {
    return Fail(fmt::format("expected a finite number, got {}", v.number_literal()),
                ErrorKind::kBadInput);
  }
  out = v.as_double();
  return {};
}

Result<void> ReadTime(const Value& v, Time& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_string()) {
    return TypeMismatch("a time", v);
  }
  Result<Time> t = ParseRFC3339Strict(v.as_string());
  if (!t) {
    return std::unexpected(t.error());
  }
  out = *t;
  return {};
}

Result<void> ReadStringList(const Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    // Unlike the plain readers, null clears the target here, which keeps it distinct from [], an
    // empty list that is present.
    out.reset();
    return {};
  }
  if (!v.is_array()) {
    return TypeMismatch("a list of strings", v);
  }
  // Items gather in a local list, so a bad item leaves `out` untouched.
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    // A fresh string for each item means a null item, which ReadString skips, becomes "": ["a",
    // null] reads as "a" and "".
    std::string s;
    if (Result<void> r = ReadString(item, s); !r) {
      // One entry has been added for each item read so far, so the size is the index of the
      // failing item.
      return InElement(list.size(), r.error());
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Result<void> ReadOptionalString(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) {
    return TypeMismatch("a string", v);
  }
  out = v.as_string();
  return {};
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, Setter set) {
  // The key is copied, so the caller's view need not outlive this call.
  fields_.emplace_back(std::string(key), std::move(set));
  return *this;
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, std::string& out) {
  // The setter holds a reference to `out`, so the target must still exist whenever Decode runs.
  return Field(key, [&out](const Value& v) { return ReadString(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, bool& out) {
  return Field(key, [&out](const Value& v) { return ReadBool(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, int64_t& out) {
  return Field(key, [&out](const Value& v) { return ReadInt64(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, double& out) {
  return Field(key, [&out](const Value& v) { return ReadDouble(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, Time& out) {
  return Field(key, [&out](const Value& v) { return ReadTime(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key,
                                    std::optional<std::vector<std::string>>& out) {
  return Field(key, [&out](const Value& v) { return ReadStringList(v, out); });
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, std::optional<std::string>& out) {
  return Field(key, [&out](const Value& v) { return ReadOptionalString(v, out); });
}

Result<void> ObjectDecoder::Decode(const Value& v) const {
  // A null record succeeds without running any setter, so every target keeps its value.
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return TypeMismatch("an object", v);
  }
  // The loop follows the document's members, not the registered fields: a field that is absent
  // keeps its value, and a repeated member runs its setter again, so {"n": 1, "n": 2} leaves 2.
  for (const auto& [key, value] : v.as_object()) {
    int at = MatchKey(key, fields_.size(),
                      [&](size_t i) -> std::string_view { return fields_[i].first; });
    // Members that match no field are ignored.
    if (at < 0) {
      continue;
    }
    Result<void> r = fields_[static_cast<size_t>(at)].second(value);
    if (!r) {
      // Decoding stops at the first failure, and targets set by earlier members keep their new
      // values. When the setter decodes a nested record, each level adds its key here, building
      // the path from the inside out.
      return Under(key, r.error());
    }
  }
  return {};
}

}  // namespace wendry::json
