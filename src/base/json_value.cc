// The Value tree: copying, moving and releasing deep trees without recursion, building and
// looking up values.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace wendry::json {

Value::Value(const Value& other) {
  // Each value is copied without its children, then its children are queued; their places
  // are made in full first, so the addresses queued stay put.
  std::vector<std::pair<const Value*, Value*>> queue = {{&other, this}};
  while (!queue.empty()) {
    auto [from, to] = queue.back();
    queue.pop_back();
    to->type_ = from->type_;
    to->bool_ = from->bool_;
    to->is_int_ = from->is_int_;
    to->number_ = from->number_;
    to->int_ = from->int_;
    to->str_ = from->str_;
    to->array_.resize(from->array_.size());
    for (size_t i = 0; i < from->array_.size(); ++i) {
      queue.emplace_back(&from->array_[i], &to->array_[i]);
    }
    // Members are added one by one: clang takes a pair holding a Value, incomplete where the
    // pair's traits were first asked for, as not default-constructible, so no resize.
    to->object_.reserve(from->object_.size());
    for (const auto& [key, value] : from->object_) {
      to->object_.emplace_back(key, Value());
      queue.emplace_back(&value, &to->object_.back().second);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    Swap(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old tree goes with `taken` and its destructor, also when `other` lies inside it.
    Value taken(std::move(other));
    Swap(taken);
  }
  return *this;
}

Value::~Value() {
  if (array_.empty() && object_.empty()) {
    return;
  }
  // Children with children of their own are moved out to a list before their parent goes,
  // so that no destructor meets more than one level.
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    for (Value& child : v.array_) {
      if (!child.array_.empty() || !child.object_.empty()) {
        pending.push_back(std::move(child));
      }
    }
    for (auto& member : v.object_) {
      if (!member.second.array_.empty() || !member.second.object_.empty()) {
        pending.push_back(std::move(member.second));
      }
    }
    v.array_.clear();
    v.object_.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

void Value::Swap(Value& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(bool_, other.bool_);
  std::swap(is_int_, other.is_int_);
  std::swap(number_, other.number_);
  std::swap(int_, other.int_);
  str_.swap(other.str_);
  array_.swap(other.array_);
  object_.swap(other.object_);
}

const Value* FindNonFiniteNumber(const Value& v) {
  // Children are stacked last first, so they come off in document order.
  std::vector<const Value*> stack = {&v};
  while (!stack.empty()) {
    const Value* at = stack.back();
    stack.pop_back();
    if (at->is_number() && !std::isfinite(at->as_double())) {
      return at;
    }
    for (auto it = at->as_array().rbegin(); it != at->as_array().rend(); ++it) {
      stack.push_back(&*it);
    }
    for (auto it = at->as_object().rbegin(); it != at->as_object().rend(); ++it) {
      stack.push_back(&it->second);
    }
  }
  return nullptr;
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v = NumberLiteral(FormatNumber(d));
  v.number_ = d;
  return v;
}

Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.type_ = Type::kNumber;
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string::npos) {
    auto [ptr, ec] = std::from_chars(first, last, v.int_);
    v.is_int_ = ec == std::errc() && ptr == last;
    if (!v.is_int_) {
      v.int_ = 0;
    }
  }
  auto [ptr, ec] = std::from_chars(first, last, v.number_);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod gives the infinity or zero it rounds to.
    v.number_ = std::strtod(literal.c_str(), nullptr);
  } else if (ec != std::errc()) {
    v.number_ = 0;
  }
  v.str_ = std::move(literal);
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.type_ = Type::kNumber;
  v.is_int_ = true;
  v.int_ = i;
  v.number_ = static_cast<double>(i);
  v.str_ = std::to_string(i);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::MakeArray(Array a) {
  Value v;
  v.type_ = Type::kArray;
  v.array_ = std::move(a);
  return v;
}

Value Value::MakeObject(Object o) {
  Value v;
  v.type_ = Type::kObject;
  v.object_ = std::move(o);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::kObject) {
    return nullptr;
  }
  // The last of repeated members counts: the names are looked at from the end.
  size_t n = object_.size();
  int at = MatchKey(key, n, [&](size_t i) -> std::string_view { return object_[n - 1 - i].first; });
  return at < 0 ? nullptr : &object_[n - 1 - static_cast<size_t>(at)].second;
}

void Value::Set(std::string key, Value v) {
  // Setting a member on anything but an object starts a fresh object in its place.
  if (type_ != Type::kObject) {
    *this = MakeObject();
  }
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(v);
      return;
    }
  }
  object_.emplace_back(std::move(key), std::move(v));
}

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

}  // namespace wendry::json
