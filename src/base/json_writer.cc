// JSON writing: the streaming Writer, compact or indented, into memory or a sink.
#include "base/json.h"
#include "base/json_escape.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace wendry::json {

namespace {

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

Writer::Writer(WriterOptions options) : options_(std::move(options)) {}

void Writer::Reserve(size_t bytes) {
  if (sink_) {
    // With a sink the buffer is emptied as it goes, so a large request is capped at a chunk and a
    // quarter: asking for 1000 bytes with a chunk of 400 reserves 500.
    bytes = std::min(bytes, chunk_ + chunk_ / 4);
  }
  out_.reserve(out_.size() + bytes);
}

void Writer::StreamTo(Sink sink, size_t chunk) {
  sink_ = std::move(sink);
  chunk_ = chunk;
  MaybeDrain();
}

// Needs a sink to be set; Flush and Append test for one before calling. After the first failure
// the sink is not called again and later output is dropped, while the error is kept for Flush to
// return.
void Writer::Drain() {
  if (!sink_error_ && !out_.empty()) {
    if (auto r = sink_(out_); !r) {
      sink_error_ = r.error();
    }
  }
  // The buffer keeps its capacity, so the next chunk is written over memory already in use.
  out_.clear();
}

// Without a sink the text simply stays in the buffer. Once the sink has failed, each later call
// returns that same first error.
Result<void> Writer::Flush() {
  if (sink_) {
    Drain();
  }
  if (sink_error_) {
    return std::unexpected(*sink_error_);
  }
  return {};
}

// The new writer takes the options and the open levels, so its items are indented as if written
// here, but not the sink or the text buffered so far.
Writer Writer::Continuation() const {
  Writer rest(options_);
  rest.stack_ = stack_;
  if (!rest.stack_.empty()) {
    rest.stack_.back().empty = true;  // the separator before the run is written by Append
  }
  return rest;
}

void Writer::Append(Writer&& rest) {
  if (rest.out_.empty()) {
    return;
  }
  // The run counts as one item for the comma: with [1 written here and 2,3 in the run, the result
  // is [1,2,3. An empty run has returned already, so it leaves no stray comma and the level stays
  // as it was.
  if (!stack_.empty()) {
    if (!stack_.back().empty) {
      out_ += ',';
    }
    stack_.back().empty = false;
  }
  if (!sink_) {
    out_ += rest.out_;
    return;
  }
  // What is buffered must reach the sink before the run does, or the output would be out of order.
  // This may itself fail, hence the second look at the error.
  Drain();
  if (!sink_error_) {
    if (auto r = sink_(rest.out_); !r) {
      sink_error_ = r.error();
    }
  }
}

void Writer::BeforeValue() {
  MaybeDrain();
  // Key has already written the comma and the line break for this member, so its value follows on
  // the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    return;
  }
  Level& level = stack_.back();
  if (!level.empty) {
    out_ += ',';
  }
  level.empty = false;
  Newline();
}

void Writer::Newline() {
  if (!options_.indent) {
    return;
  }
  out_ += '\n';
  out_ += options_.prefix;
  // Two spaces for each open level. Callers push or pop the level first or not according to where
  // the line belongs: a closing bracket is written after the pop and so lines up with its parent.
  out_.append(stack_.size() * 2, ' ');
}

void Writer::WriteEscaped(std::string_view s) {
  out_ += '"';
  AppendEscaped(out_, s, options_);
  out_ += '"';
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::EndObject() {
  // Read before the pop, since the flag goes with the level. An empty object gets no line break
  // and stays {}.
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) {
    stack_.pop_back();
  }
  if (!empty) {
    Newline();
  }
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) {
    stack_.pop_back();
  }
  if (!empty) {
    Newline();
  }
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  MaybeDrain();
  if (!stack_.empty()) {
    Level& level = stack_.back();
    if (!level.empty) {
      out_ += ',';
    }
    level.empty = false;
  }
  Newline();
  WriteEscaped(key);
  out_ += options_.indent ? ": " : ":";
  // Tells the next BeforeValue to write no separator; without it the value would get a comma of
  // its own after the colon.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  WriteEscaped(s);
  return *this;
}

Writer& Writer::Int(int64_t i) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::Double(double d) {
  BeforeValue();
  out_ += FormatNumber(d);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::TimeValue(const Time& t) {
  BeforeValue();
  WriteEscaped(FormatRFC3339(t));
  return *this;
}

// Copies JSON text token by token, dropping the space between tokens and laying it out anew at the
// current depth. The text is not checked for being well formed.
Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  size_t base = stack_.size();
  size_t depth = 0;
  // An opened object or array gets its line break only once something follows inside it, so
  // empty ones stay {} and [].
  bool pending_break = false;
  auto lineBreak = [&](size_t level) {
    if (!options_.indent) {
      return;
    }
    out_ += '\n';
    out_ += options_.prefix;
    out_.append((base + level) * 2, ' ');
  };
  bool wrote = false;
  size_t i = 0;
  size_t n = json_text.size();
  while (i < n) {
    char c = json_text[i];
    if (isJSONSpace(c)) {
      ++i;
      continue;
    }
    // With indenting, [1] goes like this: the bracket only sets the flag, the 1 raises the depth
    // to 1 and breaks the line, and the closing bracket lowers it to 0 and breaks again.
    if (pending_break && c != '}' && c != ']') {
      pending_break = false;
      ++depth;
      lineBreak(depth);
    }
    wrote = true;
    switch (c) {
      case '{':
      case '[':
        out_ += c;
        pending_break = true;
        ++i;
        break;
      case '}':
      case ']':
        if (pending_break) {
          pending_break = false;
        } else {
          // A closing bracket with no opening one in the text must not wrap the unsigned depth
          // around.
          if (depth > 0) {
            --depth;
          }
          lineBreak(depth);
        }
        out_ += c;
        ++i;
        break;
      case ',':
        out_ += ',';
        lineBreak(depth);
        ++i;
        break;
      case ':':
        out_ += options_.indent ? ": " : ":";
        ++i;
        break;
      case '"':
        // The whole string is consumed here, so brackets, commas and spaces inside it are not
        // taken for structure.
        i = AppendStringToken(out_, json_text, i, options_);
        break;
      default: {
        size_t start = i;
        // Numbers and words are copied as spelled, so 1.0 or 1e5 stays as it is. The first
        // character is neither space nor structural, so the loop always moves on.
        while (i < n && !isJSONSpace(json_text[i]) && !isStructural(json_text[i])) {
          ++i;
        }
        out_.append(json_text.substr(start, i - start));
      }
    }
  }
  // Empty or blank text still has to yield a value, or a key before it would be left without one.
  if (!wrote) {
    out_ += "null";
  }
  return *this;
}

Writer& Writer::WriteValue(const Value& v, bool sort_keys) {
  // The arrays and objects being written are kept on a stack of their own, not the call
  // stack: the input decides how deep they go.
  using Member = std::pair<std::string, Value>;
  // Holds pointers into the tree being written, not copies, so that tree must not change
  // meanwhile. For an array the member list stays empty and `next` counts its items.
  struct Open {
    const Value* value;
    std::vector<const Member*> members;  // an object's members in the order written
    size_t next = 0;
  };
  std::vector<Open> open;
  // Write `x`, or begin it when it is an array or object.
  auto write = [&](const Value& x) {
    switch (x.type()) {
      case Value::Type::kNull:
        Null();
        return;
      case Value::Type::kBool:
        Bool(x.as_bool());
        return;
      case Value::Type::kNumber:
        Double(x.as_double());
        return;
      case Value::Type::kString:
        String(x.as_string());
        return;
      case Value::Type::kArray:
        BeginArray();
        open.push_back({&x, {}, 0});
        return;
      case Value::Type::kObject: {
        BeginObject();
        std::vector<const Member*> members;
        members.reserve(x.as_object().size());
        for (const Member& member : x.as_object()) {
          members.push_back(&member);
        }
        // The stable sort keeps repeated keys in document order, so the last of each run is the
        // last one read: b:1, a:2, a:3 comes out as a:3, b:1. Without sorting, repeats are all
        // written.
        if (sort_keys) {
          // Sorted output treats the object as a map: one member per key, the last one read.
          std::stable_sort(members.begin(), members.end(),
                           [](const Member* a, const Member* b) { return a->first < b->first; });
          size_t kept = 0;
          for (size_t k = 0; k < members.size(); ++k) {
            if (k + 1 < members.size() && members[k + 1]->first == members[k]->first) {
              continue;
            }
            // `kept` never passes `k`, so the list can be packed in place.
            members[kept++] = members[k];
          }
          members.resize(kept);
        }
        open.push_back({&x, std::move(members), 0});
        return;
      }
    }
  };
  // A plain value is finished by this call and leaves the stack empty, so the loop does not run.
  write(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.value->is_array()) {
      const Array& items = top.value->as_array();
      if (top.next < items.size()) {
        // The position moves on before the call, because write may push onto `open` and move its
        // storage, leaving `top` dangling. Nothing may use `top` after it.
        write(items[top.next++]);
        continue;
      }
      open.pop_back();
      EndArray();
      continue;
    }
    if (top.next < top.members.size()) {
      const Member* member = top.members[top.next++];
      Key(member->first);
      write(member->second);
      continue;
    }
    open.pop_back();
    EndObject();
  }
  return *this;
}

Writer& Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  // An absent list is written as null, while a present but empty one gives [].
  if (!list) {
    return Null();
  }
  BeginArray();
  for (const std::string& s : *list) {
    String(s);
  }
  return EndArray();
}

}  // namespace wendry::json
