// JSON reading: Parse on simdjson's DOM, the Value tree, and the record decoding helpers.
#include "base/json.h"
#include "base/json_repair.h"
#include "base/strings.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace wendry::json {

namespace {

// Nesting as deep as other common JSON readers allow. Nothing that walks a tree recurses, so
// the depth costs no stack.
constexpr size_t kMaxDepth = 10000;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when `s` is a number by the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s) {
  size_t i = 0;
  size_t n = s.size();
  if (i < n && s[i] == '-') {
    ++i;
  }
  if (i >= n) {
    return false;
  }
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) {
      return false;
    }
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= n || !isDigit(s[i])) {
      return false;
    }
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  }
  return i == n;
}

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// One pass over the text beside the parser, collecting the literal text of every number in
// document order (the DOM keeps only their values). With `repair` it also builds a copy in
// which every number is replaced by 0, so that numbers beyond the parser's range (longer than
// 64 bits, or overflowing a double) still read; their values then come from the literals.
struct Scan {
  std::vector<std::string_view> literals;
  std::string repaired;
};

void scanText(std::string_view s, bool repair, Scan& out) {
  std::string& r = out.repaired;
  if (repair) {
    r.reserve(s.size() + 16);
  }
  size_t i = 0;
  size_t n = s.size();
  size_t copied = 0;  // s[copied, i) is still to be appended to the repaired text
  while (i < n) {
    char c = s[i];
    if (c == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        i += s[i] == '\\' ? 2 : 1;
      }
      ++i;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      size_t start = i;
      while (i < n && isNumberChar(s[i])) {
        ++i;
      }
      std::string_view token = s.substr(start, i - start);
      if (isNumberLiteral(token)) {
        out.literals.push_back(token);
        if (repair) {
          r.append(s.substr(copied, start - copied));
          r += '0';
        }
        copied = i;
      }
      continue;
    }
    ++i;
  }
  if (repair) {
    r.append(s.substr(copied, std::min(i, n) - copied));
  }
}

// Builds the Value tree from the DOM, taking number literals from a scan of the text when the
// DOM's value does not give the literal back.
class Builder {
 public:
  Builder(std::string_view text, Scan* scan) : text_(text), scan_(scan) {}

  // Build the tree of `root` depth first, in document order (the order the number literals
  // are counted in), with a stack of the arrays and objects open rather than recursion.
  Value Build(simdjson::dom::element root) {
    using simdjson::dom::element_type;
    struct Open {
      Value value;
      std::string key;  // its key in the object that holds it
      simdjson::dom::array::iterator item, items_end;
      simdjson::dom::object::iterator member, members_end;
    };
    std::vector<Open> open;
    // Start `e` in the place of `key`: a container is opened, a leaf is returned whole.
    auto start = [&](simdjson::dom::element e, std::string_view key) -> std::optional<Value> {
      if (e.type() == element_type::ARRAY) {
        simdjson::dom::array items = e.get_array().value_unsafe();
        open.push_back({Value::MakeArray(), std::string(key), items.begin(), items.end(), {}, {}});
        return std::nullopt;
      }
      if (e.type() == element_type::OBJECT) {
        simdjson::dom::object members = e.get_object().value_unsafe();
        open.push_back(
            {Value::MakeObject(), std::string(key), {}, {}, members.begin(), members.end()});
        return std::nullopt;
      }
      return leaf(e);
    };
    auto add = [](Open& to, std::string key, Value v) {
      if (to.value.is_array()) {
        to.value.as_array().push_back(std::move(v));
      } else {
        to.value.as_object().emplace_back(std::move(key), std::move(v));
      }
    };
    if (std::optional<Value> whole = start(root, ""); whole) {
      return std::move(*whole);
    }
    for (;;) {
      Open& top = open.back();
      simdjson::dom::element child;
      std::string_view key;
      if (top.value.is_array() && top.item != top.items_end) {
        child = *top.item;
        ++top.item;
      } else if (top.value.is_object() && top.member != top.members_end) {
        simdjson::dom::key_value_pair member = *top.member;
        ++top.member;
        child = member.value;
        key = member.key;
      } else {
        Open done = std::move(top);
        open.pop_back();
        if (open.empty()) {
          return std::move(done.value);
        }
        add(open.back(), std::move(done.key), std::move(done.value));
        continue;
      }
      if (std::optional<Value> v = start(child, key); v) {
        add(open.back(), std::string(key), std::move(*v));
      }
    }
  }

 private:
  Value leaf(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY:
      case element_type::OBJECT:
        break;
      case element_type::STRING:
        return Value::String(std::string(e.get_string().value_unsafe()));
      case element_type::BOOL:
        return Value::Bool(e.get_bool().value_unsafe());
      case element_type::NULL_VALUE:
        return Value::Null();
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE:
        return number(e);
    }
    return Value::Null();
  }

  Value number(simdjson::dom::element e) {
    size_t index = next_number_++;
    // A repaired text holds 0 for every number; the literal is the only source then.
    if (scan_ == nullptr) {
      if (e.type() == simdjson::dom::element_type::INT64) {
        int64_t i = e.get_int64().value_unsafe();
        if (i != 0) {  // 0 may have been written "-0"
          return Value::Int(i);
        }
      } else if (e.type() == simdjson::dom::element_type::UINT64) {
        return Value::NumberLiteral(std::to_string(e.get_uint64().value_unsafe()));
      }
      scan_ = &own_scan_;
      scanText(text_, false, own_scan_);
    }
    if (index < scan_->literals.size()) {
      return Value::NumberLiteral(std::string(scan_->literals[index]));
    }
    return Value::Number(e.get_double().value_unsafe());
  }

  std::string_view text_;
  Scan* scan_;
  Scan own_scan_;
  size_t next_number_ = 0;
};

simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    ready =
        parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth) == simdjson::SUCCESS;
  }
  return parser;
}

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return true;
}

Error syntaxError(simdjson::error_code err) {
  std::string message = "invalid JSON: ";
  std::string_view text = simdjson::error_message(err);
  message.append(text);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    message[14] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return MakeError(std::move(message), ErrorKind::kBadInput);
}

std::unexpected<Error> typeError(const Value& v, std::string_view target) {
  return Fail(fmt::format("cannot decode {} into {}", v.TypeName(), target), ErrorKind::kBadInput);
}

}  // namespace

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

Result<Value> Parse(std::string_view text) {
  if (isBlank(text)) {
    return Fail("unexpected end of JSON input", ErrorKind::kBadInput);
  }
  simdjson::dom::parser& parser = threadParser();
  simdjson::dom::element root;
  simdjson::error_code err = parser.parse(text.data(), text.size()).get(root);
  if (err == simdjson::SUCCESS) {
    return Builder(text, nullptr).Build(root);
  }
  if (err == simdjson::MEMALLOC) {
    return std::unexpected(ErrnoError("", ENOMEM));
  }
  // The parser refuses what a lenient reader takes: invalid UTF-8, lone surrogates and numbers
  // out of its range. Repair those and try once more; any other fault stays a fault.
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR ||
      err == simdjson::NUMBER_ERROR) {
    std::string valid = ToValidUTF8(text);
    ReplaceLoneSurrogateEscapes(valid);
    Scan scan;
    scanText(valid, true, scan);
    err = parser.parse(scan.repaired.data(), scan.repaired.size()).get(root);
    if (err == simdjson::SUCCESS) {
      return Builder(scan.repaired, &scan).Build(root);
    }
    if (err == simdjson::MEMALLOC) {
      return std::unexpected(ErrnoError("", ENOMEM));
    }
  }
  return std::unexpected(syntaxError(err));
}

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
