// A JSON value of a log line, seen through simdjson's DOM (every ordinary line) or through a
// json::Value tree (valid lines simdjson cannot hold: numbers beyond its range, deep nesting).
// The decoders of log records are written once, as templates over the two node types.
#pragma once

#include "base/json.h"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace wendry::logjson {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct SimdNode {
  simdjson::dom::element e;

  Kind kind() const {
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY:
        return Kind::kArray;
      case simdjson::dom::element_type::OBJECT:
        return Kind::kObject;
      case simdjson::dom::element_type::STRING:
        return Kind::kString;
      case simdjson::dom::element_type::BOOL:
        return Kind::kBool;
      case simdjson::dom::element_type::NULL_VALUE:
        return Kind::kNull;
      default:
        return Kind::kNumber;
    }
  }
  // The string of a string node, else empty.
  std::string_view str() const {
    std::string_view s;
    return e.get(s) == simdjson::SUCCESS ? s : std::string_view();
  }
  bool boolean() const {
    bool b = false;
    return e.get(b) == simdjson::SUCCESS && b;
  }
  double number() const {
    double d = 0;
    return e.get(d) == simdjson::SUCCESS ? d : 0;
  }
  // Set `out` for an integer literal: simdjson types a literal as INT64 exactly when it has
  // neither fraction nor exponent and fits 64 signed bits.
  bool int64(int64_t& out) const {
    return e.type() == simdjson::dom::element_type::INT64 && e.get(out) == simdjson::SUCCESS;
  }
  // Whether every number inside fits a double: simdjson refuses the others, so always.
  bool finite_numbers() const { return true; }
  // Call `f(key, value)` for each member in order until it returns false; returns false when
  // it did. Nothing for a node that is not an object.
  template <class F>
  bool members(F&& f) const {
    simdjson::dom::object object;
    if (e.get(object) != simdjson::SUCCESS) {
      return true;
    }
    for (simdjson::dom::key_value_pair kv : object) {
      if (!f(kv.key, SimdNode{kv.value})) {
        return false;
      }
    }
    return true;
  }
  template <class F>
  bool elements(F&& f) const {
    simdjson::dom::array array;
    if (e.get(array) != simdjson::SUCCESS) {
      return true;
    }
    for (simdjson::dom::element v : array) {
      if (!f(SimdNode{v})) {
        return false;
      }
    }
    return true;
  }
};

struct ValueNode {
  const json::Value* v = nullptr;

  Kind kind() const {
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
  std::string_view str() const { return v->is_string() ? v->as_string() : std::string_view(); }
  bool boolean() const { return v->is_bool() && v->as_bool(); }
  double number() const {
    return v->is_number() ? std::strtod(v->number_literal().c_str(), nullptr) : 0;
  }
  bool int64(int64_t& out) const {
    if (!v->is_number() || !v->is_int64()) {
      return false;
    }
    out = v->as_int64();
    return true;
  }
  // A number too large for a double makes a generic decoding of the value fail.
  bool finite_numbers() const { return json::FindNonFiniteNumber(*v) == nullptr; }
  template <class F>
  bool members(F&& f) const {
    if (!v->is_object()) {
      return true;
    }
    for (const auto& [k, e] : v->as_object()) {
      if (!f(std::string_view(k), ValueNode{&e})) {
        return false;
      }
    }
    return true;
  }
  template <class F>
  bool elements(F&& f) const {
    if (!v->is_array()) {
      return true;
    }
    for (const json::Value& e : v->as_array()) {
      if (!f(ValueNode{&e})) {
        return false;
      }
    }
    return true;
  }
};

// Typed members of records: null leaves the field as it is, another JSON type fails the line.
template <class Node>
bool ReadString(const Node& n, std::string_view& out) {
  Kind k = n.kind();
  if (k == Kind::kString) {
    out = n.str();
    return true;
  }
  return k == Kind::kNull;
}

template <class Node>
bool ReadBool(const Node& n, bool& out) {
  Kind k = n.kind();
  if (k == Kind::kBool) {
    out = n.boolean();
    return true;
  }
  return k == Kind::kNull;
}

template <class Node>
bool ReadInt64(const Node& n, int64_t& out) {
  return n.int64(out) || n.kind() == Kind::kNull;
}

}  // namespace wendry::logjson
