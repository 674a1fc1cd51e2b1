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

std::unexpected<Error> typeError(const Value& v, std::string_view target) {
  return Fail(fmt::format("cannot decode {} into {}", v.TypeName(), target), ErrorKind::kBadInput);
}

}  // namespace

Result<void> ReadString(const Value& v, std::string& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_string()) {
    return typeError(v, "string");
  }
  out = v.as_string();
  return {};
}

Result<void> ReadBool(const Value& v, bool& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_bool()) {
    return typeError(v, "bool");
  }
  out = v.as_bool();
  return {};
}

Result<void> ReadInt64(const Value& v, int64_t& out) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_number()) {
    return typeError(v, "int64");
  }
  if (!v.is_int64()) {
    return Fail(fmt::format("cannot decode number {} into int64", v.number_literal()),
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
    return typeError(v, "float64");
  }
  if (!std::isfinite(v.as_double())) {
    return Fail(fmt::format("cannot decode number {} into float64", v.number_literal()),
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
    return typeError(v, "time");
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
    out.reset();
    return {};
  }
  if (!v.is_array()) {
    return typeError(v, "string list");
  }
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    std::string s;
    Result<void> r = ReadString(item, s);
    if (!r) {
      return r;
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
    return typeError(v, "string");
  }
  out = v.as_string();
  return {};
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, Setter set) {
  fields_.emplace_back(std::string(key), std::move(set));
  return *this;
}

ObjectDecoder& ObjectDecoder::Field(std::string_view key, std::string& out) {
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
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return typeError(v, "object");
  }
  for (const auto& [key, value] : v.as_object()) {
    int at = MatchKey(key, fields_.size(),
                      [&](size_t i) -> std::string_view { return fields_[i].first; });
    if (at < 0) {
      continue;
    }
    Result<void> r = fields_[static_cast<size_t>(at)].second(value);
    if (!r) {
      // Name the member; a nested record's failure already names its own member, so the
      // outer key goes in front of it as a path ("message.role").
      Error e = r.error();
      static constexpr std::string_view kMarker = " field \"";
      size_t at = e.message.rfind(kMarker);
      if (at != std::string::npos && e.message.ends_with('"')) {
        e.message.insert(at + kMarker.size(), key + ".");
      } else {
        e.message += fmt::format("{}{}\"", kMarker, key);
      }
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace wendry::json
