// JSON parsing: Parse on simdjson's DOM into the Value tree, with number literals kept as
// written and a repair pass for what the parser refuses but a lenient reader takes.
#include "base/json.h"
#include "base/json_repair.h"

#include <simdjson.h>

#include <cerrno>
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

}  // namespace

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

}  // namespace wendry::json
