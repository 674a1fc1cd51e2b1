#include "session/raw_input.h"

#include "base/json.h"

#include <cstring>
#include <vector>

namespace wendry {

namespace {

// The text walked is a line already known to be valid JSON.

const char* skipSpace(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
    ++p;
  }
  return p;
}

// `p` is at the opening quote; return the position after the closing one.
const char* skipString(const char* p, const char* end) {
  ++p;
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', end - p));
    if (q == nullptr) {
      return end;
    }
    const char* b = q;
    while (b > p && b[-1] == '\\') {
      --b;
    }
    if ((q - b) % 2 == 0) {
      return q + 1;
    }
    p = q + 1;
  }
}

const char* skipValue(const char* p, const char* end) {
  if (*p == '"') {
    return skipString(p, end);
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      char c = *p;
      if (c == '"') {
        p = skipString(p, end);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return p + 1;
        }
      }
      ++p;
    }
    return end;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' &&
         *p != '\r') {
    ++p;
  }
  return p;
}

// `p` is at "{"; return the start of the value of member number `index`.
const char* memberValue(const char* p, const char* end, size_t index) {
  p = skipSpace(p + 1);
  for (size_t i = 0;; ++i) {
    p = skipSpace(skipString(p, end));  // key
    p = skipSpace(p + 1);               // ':'
    if (i == index) {
      return p;
    }
    p = skipSpace(skipValue(p, end));
    p = skipSpace(p + 1);  // ','
  }
}

// Write `v` back as JSON text with its members in order and its numbers as written. The
// arrays and objects open are kept on a stack of their own: the log decides how deep they go.
void appendJSON(std::string& out, const json::Value& v) {
  struct Open {
    const json::Value* value;
    size_t next = 0;
  };
  std::vector<Open> open;
  // Write `x`, or begin it when it is an array or object.
  auto write = [&](const json::Value& x) {
    switch (x.type()) {
      case json::Value::Type::kNull:
        out += "null";
        return;
      case json::Value::Type::kBool:
        out += x.as_bool() ? "true" : "false";
        return;
      case json::Value::Type::kNumber:
        out += x.number_literal();
        return;
      case json::Value::Type::kString:
        out += json::Quote(x.as_string());
        return;
      case json::Value::Type::kArray:
        out += '[';
        open.push_back({&x});
        return;
      case json::Value::Type::kObject:
        out += '{';
        open.push_back({&x});
        return;
    }
  };
  write(v);
  while (!open.empty()) {
    Open& top = open.back();
    const json::Value& container = *top.value;
    size_t size = container.is_array() ? container.as_array().size() : container.as_object().size();
    if (top.next == size) {
      out += container.is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    size_t at = top.next++;
    if (at > 0) {
      out += ',';
    }
    if (container.is_array()) {
      write(container.as_array()[at]);
    } else {
      const auto& [key, value] = container.as_object()[at];
      out += json::Quote(key);
      out += ':';
      write(value);
    }
  }
}

}  // namespace

std::string RawInputs::Input(const LogValue& input, size_t element, size_t member) {
  if (const json::Value* tree = input.tree(); tree != nullptr) {
    std::string out;
    appendJSON(out, *tree);
    return out;
  }
  if (elem_ == nullptr || element < index_) {
    const char* message = memberValue(skipSpace(begin_), end_, message_member_);
    const char* content = memberValue(message, end_, content_member_);
    elem_ = skipSpace(content + 1);
    index_ = 0;
  }
  while (index_ < element) {
    elem_ = skipSpace(skipValue(elem_, end_));
    elem_ = skipSpace(elem_ + 1);  // ','
    ++index_;
  }
  const char* v = memberValue(elem_, end_, member);
  return std::string(v, skipValue(v, end_) - v);
}

}  // namespace wendry
