#include "session/transcript.h"

#include "base/strings.h"
#include "session/line_source.h"
#include "session/log_json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace wendry {
namespace {

// Lines are read through simdjson, which checks the whole line. The few lines it refuses but
// the log format still accepts (invalid UTF-8, lone surrogate escapes, numbers beyond its
// range) are read again through json::Parse.
using logjson::Kind;
using logjson::ReadBool;
using logjson::ReadString;
using logjson::SimdNode;
using logjson::ValueNode;

// Return the index in `names` of the field `key` names: an exact match first, else one that
// differs only in ASCII letter case; -1 when none.
template <size_t N>
int matchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFoldASCII(key, names[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

template <class Node>
struct BlockFields {
  std::string_view type, text, thinking, id, name, tool_use_id;
  bool is_error = false;
  std::optional<Node> input;  // kept as written, null included
  size_t input_member = 0;    // position of `input` among the block's members
  std::optional<Node> content;
};

enum BlockKey {
  kBType,
  kBText,
  kBThinking,
  kBID,
  kBName,
  kBInput,
  kBContent,
  kBIsError,
  kBToolUseID
};
constexpr std::array<std::string_view, 9> kBlockKeys = {
    "type", "text", "thinking", "id", "name", "input", "content", "is_error", "tool_use_id"};

template <class Node>
bool decodeBlock(const Node& n, BlockFields<Node>& b) {
  Kind k = n.kind();
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  size_t member = 0;
  return n.members([&](std::string_view key, const Node& v) {
    size_t at = member++;
    switch (matchKey(key, kBlockKeys)) {
      case kBType:
        return ReadString(v, b.type);
      case kBText:
        return ReadString(v, b.text);
      case kBThinking:
        return ReadString(v, b.thinking);
      case kBID:
        return ReadString(v, b.id);
      case kBName:
        return ReadString(v, b.name);
      case kBToolUseID:
        return ReadString(v, b.tool_use_id);
      case kBIsError:
        return ReadBool(v, b.is_error);
      case kBInput:
        b.input = v;
        b.input_member = at;
        return true;
      case kBContent:
        if (v.kind() == Kind::kNull) {
          b.content.reset();
          return true;
        }
        b.content = v;
        return v.finite_numbers();
      default:
        return true;
    }
  });
}

enum class Shape { kNone, kString, kList };

template <class Node>
struct Content {
  Shape shape = Shape::kNone;
  std::string_view str;
  std::vector<BlockFields<Node>> blocks;
};

// Decode a message's content as a list of blocks or as a string; a list with one element
// of the wrong shape decodes as nothing at all.
template <class Node>
void decodeContent(const std::optional<Node>& content, Content<Node>& out) {
  out.shape = Shape::kNone;
  out.blocks.clear();
  if (!content) {
    return;
  }
  switch (content->kind()) {
    case Kind::kNull:
      out.shape = Shape::kList;
      return;
    case Kind::kString:
      out.shape = Shape::kString;
      out.str = content->str();
      return;
    case Kind::kArray: {
      bool ok = content->elements([&](const Node& e) {
        out.blocks.emplace_back();
        return decodeBlock(e, out.blocks.back());
      });
      if (ok) {
        out.shape = Shape::kList;
      } else {
        out.blocks.clear();
      }
      return;
    }
    default:
      return;
  }
}

template <class Node>
struct RecordFields {
  std::string_view type, uuid, session_id, timestamp;
  bool is_meta = false;
  bool has_message = false;
  std::string_view model;
  std::optional<Node> content;
  size_t message_member = 0;  // position of the `message` that gave `content`
  size_t content_member = 0;  // position of `content` inside that message
};

enum RecordKey {
  kRType,
  kRUUID,
  kRParentUUID,
  kRSessionID,
  kRTimestamp,
  kRIsMeta,
  kRMessage,
  kRToolUseResult,
  kRSourceToolAssistantUUID
};
constexpr std::array<std::string_view, 9> kRecordKeys = {
    "type",      "uuid",          "parentUuid",
    "sessionId", "timestamp",     "isMeta",
    "message",   "toolUseResult", "sourceToolAssistantUUID"};

enum MessageKey { kMRole, kMModel, kMContent };
constexpr std::array<std::string_view, 3> kMessageKeys = {"role", "model", "content"};

template <class Node>
bool decodeMessage(const Node& n, size_t at, RecordFields<Node>& r) {
  Kind k = n.kind();
  if (k == Kind::kNull) {
    r.has_message = false;
    r.model = {};
    r.content.reset();
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  r.has_message = true;
  size_t member = 0;
  std::string_view role;
  return n.members([&](std::string_view key, const Node& v) {
    size_t inner = member++;
    switch (matchKey(key, kMessageKeys)) {
      case kMRole:
        return ReadString(v, role);
      case kMModel:
        return ReadString(v, r.model);
      case kMContent:
        r.content = v;
        r.message_member = at;
        r.content_member = inner;
        return true;
      default:
        return true;
    }
  });
}

template <class Node>
bool decodeRecord(const Node& root, RecordFields<Node>& r) {
  Kind k = root.kind();
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  size_t member = 0;
  std::string_view unused;
  return root.members([&](std::string_view key, const Node& v) {
    size_t at = member++;
    switch (matchKey(key, kRecordKeys)) {
      case kRType:
        return ReadString(v, r.type);
      case kRUUID:
        return ReadString(v, r.uuid);
      case kRSessionID:
        return ReadString(v, r.session_id);
      case kRTimestamp:
        return ReadString(v, r.timestamp);
      case kRParentUUID:
      case kRSourceToolAssistantUUID:
        return ReadString(v, unused);
      case kRIsMeta:
        return ReadBool(v, r.is_meta);
      case kRMessage:
        return decodeMessage(v, at, r);
      case kRToolUseResult:
        // Claude Code writes objects, arrays and strings here; nothing below reads it.
        return true;
      default:
        return true;
    }
  });
}

// ---- Finding a value's text in a line already known to be valid JSON.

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

// Walks the content array of one line, element by element, to hand out the text of tool
// inputs as the log wrote them.
class InputLocator {
 public:
  InputLocator(std::string_view line, size_t message_member, size_t content_member)
      : begin_(line.data()),
        end_(line.data() + line.size()),
        message_member_(message_member),
        content_member_(content_member) {}

  std::string_view Input(size_t element, size_t member) {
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
    return std::string_view(v, skipValue(v, end_) - v);
  }

 private:
  const char* begin_;
  const char* end_;
  size_t message_member_, content_member_;
  const char* elem_ = nullptr;
  size_t index_ = 0;
};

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

// A generic value as a decoded map holds it: for a repeated key, the last value wins. Built
// with a stack of the arrays and objects open, as deep as the log goes.
template <class Node>
json::Value toValue(const Node& root) {
  struct Open {
    json::Value value;
    std::string key;  // its key in the object that holds it
    std::vector<std::pair<std::string_view, Node>> children;
    size_t next = 0;
  };
  std::vector<Open> open;
  // Start `n` in the place of `key`: an array or object is opened, anything else returned.
  auto start = [&](const Node& n, std::string_view key) -> std::optional<json::Value> {
    switch (n.kind()) {
      case Kind::kNull:
        return json::Value::Null();
      case Kind::kBool:
        return json::Value::Bool(n.boolean());
      case Kind::kNumber:
        return json::Value::Number(n.number());
      case Kind::kString:
        return json::Value::String(std::string(n.str()));
      case Kind::kArray: {
        Open o{json::Value::MakeArray(), std::string(key), {}, 0};
        n.elements([&](const Node& e) {
          o.children.emplace_back(std::string_view(), e);
          return true;
        });
        open.push_back(std::move(o));
        return std::nullopt;
      }
      case Kind::kObject: {
        Open o{json::Value::MakeObject(), std::string(key), {}, 0};
        n.members([&](std::string_view k, const Node& e) {
          o.children.emplace_back(k, e);
          return true;
        });
        open.push_back(std::move(o));
        return std::nullopt;
      }
    }
    return json::Value::Null();
  };
  auto add = [](Open& to, std::string key, json::Value v) {
    if (to.value.is_array()) {
      to.value.as_array().push_back(std::move(v));
    } else {
      to.value.Set(std::move(key), std::move(v));
    }
  };
  if (std::optional<json::Value> whole = start(root, ""); whole) {
    return std::move(*whole);
  }
  for (;;) {
    Open& top = open.back();
    if (top.next == top.children.size()) {
      Open done = std::move(top);
      open.pop_back();
      if (open.empty()) {
        return std::move(done.value);
      }
      add(open.back(), std::move(done.key), std::move(done.value));
      continue;
    }
    auto [key, child] = top.children[top.next++];
    if (std::optional<json::Value> v = start(child, key); v) {
      add(open.back(), std::string(key), std::move(*v));
    }
  }
}

// The text of a tool result: a string as it is, the first text item of a list, else the
// value as compact JSON; at most `limit` bytes of it.
template <class Node>
std::string toolResultText(const std::optional<Node>& content, size_t limit) {
  if (!content) {
    return {};
  }
  Kind k = content->kind();
  if (k == Kind::kString) {
    return std::string(content->str().substr(0, limit));
  }
  if (k == Kind::kArray) {
    std::optional<std::string_view> found;
    content->elements([&](const Node& item) {
      if (item.kind() != Kind::kObject) {
        return true;
      }
      std::optional<Node> type, text;
      item.members([&](std::string_view key, const Node& v) {
        if (key == "type") {
          type = v;
        } else if (key == "text") {
          text = v;
        }
        return true;
      });
      if (type && text && type->kind() == Kind::kString && type->str() == "text" &&
          text->kind() == Kind::kString) {
        found = text->str();
        return false;
      }
      return true;
    });
    if (found) {
      return std::string(found->substr(0, limit));
    }
  }
  json::Writer w;
  w.WriteValue(toValue(*content), true);
  std::string text = w.Take();
  text.resize(std::min(text.size(), limit));
  return text;
}

Time parseTimestamp(std::string_view text) {
  if (text.empty()) {
    return Time{};
  }
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

TranscriptBlock textBlock(std::string_view type, std::string_view text) {
  TranscriptBlock b;
  b.Type = type;
  b.Text = text;
  return b;
}

// Room for a message's texts with some escaping and the members around them.
size_t estimateJSON(const TranscriptMessage& m) {
  size_t estimate = 256 + m.Model.size() + m.UUID.size();
  for (const TranscriptBlock& b : m.Content) {
    size_t text = b.Text.size() + b.Name.size() + b.Result.size() + b.ID.size();
    estimate += 192 + text + text / 8 + (b.Input ? 2 * b.Input->size() : 0);
  }
  return estimate;
}

void writeMessage(json::Writer& w, const TranscriptMessage& m) {
  w.BeginObject();
  w.Key("role").String(m.Role);
  w.Key("timestamp").TimeValue(m.Timestamp);
  w.Key("content").BeginArray();
  for (const TranscriptBlock& b : m.Content) {
    w.BeginObject();
    w.Key("type").String(b.Type);
    if (!b.Text.empty()) {
      w.Key("text").String(b.Text);
    }
    if (!b.Name.empty()) {
      w.Key("name").String(b.Name);
    }
    if (b.Input) {
      w.Key("input").Raw(*b.Input);
    }
    if (!b.Result.empty()) {
      w.Key("result").String(b.Result);
    }
    if (b.Error) {
      w.Key("error").Bool(true);
    }
    if (!b.ID.empty()) {
      w.Key("id").String(b.ID);
    }
    w.EndObject();
  }
  w.EndArray();
  if (!m.Model.empty()) {
    w.Key("model").String(m.Model);
  }
  if (!m.UUID.empty()) {
    w.Key("uuid").String(m.UUID);
  }
  w.EndObject();
}

// A tool use as a part of the log left it: the number of its message in the part, its
// block, and whether a result has already been attached there.
struct ToolUse {
  size_t message = 0;
  size_t block = 0;
  bool open = true;
};

// A tool result whose call was not among the tool uses read before it in the same part: it
// belongs to a call in an earlier part, if any.
struct LateResult {
  std::string id;
  std::string text;
  bool error = false;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using ToolUseIndex = std::unordered_map<std::string, ToolUse, StringHash, std::equal_to<>>;

// What reading one part of a log gives, and what joining it to the parts before needs.
struct Part {
  std::string session_id;  // the first one of the part
  // The part's messages from number `first_kept` on. When the part is written as it is read,
  // the messages before are in `written` already, and those kept are the ones a result in a
  // later part may still change: the first with a tool use still open, and all after it.
  std::vector<TranscriptMessage> kept;
  size_t first_kept = 0;
  std::optional<json::Writer> written;
  ToolUseIndex uses;  // every tool use of the part by identifier, the last one winning
  std::vector<LateResult> late;

  TranscriptMessage& Message(size_t number) { return kept[number - first_kept]; }
  bool Empty() const { return first_kept == 0 && kept.empty(); }
};

class Builder {
 public:
  // `first` tells whether this is the first part of the log, with nothing before it. With a
  // `writer`, each message is written to it as soon as no later result can change it.
  Builder(const TranscriptDetail& detail, bool first, std::optional<json::Writer> writer)
      : detail_(detail), first_(first) {
    part_.written = std::move(writer);
  }

  Part Take() {
    if (!part_.written) {
      part_.first_kept = 0;
      part_.kept.reserve(part_.kept.size() + pending_.size());
    } else {
      part_.first_kept = done_;
    }
    for (Pending& p : pending_) {
      part_.kept.push_back(std::move(p.message));
    }
    pending_.clear();
    return std::move(part_);
  }

  // Add the record of `line`; a line that is not one is skipped. Fails only when memory to
  // parse the line cannot be had.
  Result<void> Line(simdjson::dom::parser& parser, std::string_view line) {
    simdjson::dom::element root;
    simdjson::error_code err = parser.parse(line.data(), line.size(), false).get(root);
    if (err == simdjson::SUCCESS) {
      std::optional<InputLocator> locator;
      apply(SimdNode{root}, simd_content_,
            [&](const RecordFields<SimdNode>& r, const BlockFields<SimdNode>& b, size_t element) {
              if (!locator) {
                locator.emplace(line, r.message_member, r.content_member);
              }
              return std::string(locator->Input(element, b.input_member));
            });
      return {};
    }
    if (err == simdjson::MEMALLOC) {
      return std::unexpected(ErrnoError("", ENOMEM));
    }
    auto value = json::Parse(line);
    if (!value) {
      if (value.error().kind != ErrorKind::kBadInput) {
        return std::unexpected(value.error());
      }
      return {};
    }
    apply(ValueNode{&*value}, value_content_,
          [](const RecordFields<ValueNode>&, const BlockFields<ValueNode>& b, size_t) {
            std::string out;
            appendJSON(out, *b.input->v);
            return out;
          });
    return {};
  }

 private:
  // A message not yet handed on, with the number of its tool uses still open.
  struct Pending {
    TranscriptMessage message;
    size_t open = 0;
  };

  template <class Node, class RawInput>
  void apply(const Node& root, Content<Node>& content, RawInput&& raw_input) {
    RecordFields<Node> r;
    if (!decodeRecord(root, r)) {
      return;
    }
    if (part_.session_id.empty() && !r.session_id.empty()) {
      part_.session_id = r.session_id;
    }
    if (!r.has_message) {
      return;
    }
    if (r.type == "user" && !r.is_meta) {
      decodeContent(r.content, content);
      addUser(r, content);
    } else if (r.type == "assistant") {
      decodeContent(r.content, content);
      addAssistant(r, content, raw_input);
    }
  }

  template <class Node>
  void addUser(const RecordFields<Node>& r, const Content<Node>& content) {
    std::vector<TranscriptBlock> blocks;
    if (content.shape == Shape::kString) {
      if (!content.str.empty()) {
        blocks.push_back(textBlock("text", content.str));
      }
    } else if (content.shape == Shape::kList) {
      bool carried_result = false;
      bool all_results = true;
      for (const BlockFields<Node>& b : content.blocks) {
        if (b.type != "tool_result") {
          all_results = false;
          continue;
        }
        carried_result = true;
        auto it = part_.uses.find(b.tool_use_id);
        if (it != part_.uses.end()) {
          // Each tool use takes the first result that names it.
          ToolUse& use = it->second;
          if (use.open) {
            Pending& target = pending_[use.message - done_];
            TranscriptBlock& block = target.message.Content[use.block];
            block.Result = toolResultText(b.content, detail_.result_bytes);
            block.Error = b.is_error;
            use.open = false;
            --target.open;
          }
        } else if (!first_ && !b.tool_use_id.empty()) {
          part_.late.push_back({std::string(b.tool_use_id),
                                toolResultText(b.content, detail_.result_bytes), b.is_error});
        }
      }
      handOn();
      if (carried_result && all_results) {
        return;
      }
      for (const BlockFields<Node>& b : content.blocks) {
        if (b.type == "text" && !b.text.empty()) {
          blocks.push_back(textBlock("text", b.text));
        }
      }
    }
    if (blocks.empty()) {
      return;
    }
    addMessage("user", r.timestamp, std::move(blocks), {}, r.uuid);
    handOn();
  }

  template <class Node, class RawInput>
  void addAssistant(const RecordFields<Node>& r, const Content<Node>& content,
                    RawInput& raw_input) {
    if (content.shape != Shape::kList) {
      return;
    }
    std::vector<TranscriptBlock> blocks;
    for (size_t i = 0; i < content.blocks.size(); ++i) {
      const BlockFields<Node>& b = content.blocks[i];
      if (b.type == "text") {
        if (!b.text.empty()) {
          blocks.push_back(textBlock("text", b.text));
        }
      } else if (b.type == "thinking") {
        if (!b.thinking.empty()) {
          blocks.push_back(textBlock("thinking", b.thinking));
        }
      } else if (b.type == "tool_use") {
        TranscriptBlock block;
        block.Type = "tool_use";
        block.Name = b.name;
        block.ID = b.id;
        if (b.input && detail_.tool_inputs) {
          block.Input = raw_input(r, b, i);
        }
        blocks.push_back(std::move(block));
      }
    }
    if (blocks.empty()) {
      return;
    }
    size_t number = done_ + pending_.size();
    Pending& added = addMessage("assistant", r.timestamp, std::move(blocks), r.model, r.uuid);
    const std::vector<TranscriptBlock>& added_blocks = added.message.Content;
    for (size_t i = 0; i < added_blocks.size(); ++i) {
      if (added_blocks[i].Type != "tool_use" || added_blocks[i].ID.empty()) {
        continue;
      }
      auto [it, fresh] = part_.uses.try_emplace(added_blocks[i].ID);
      if (!fresh && it->second.open) {
        // A later use of the same identifier takes the results from now on.
        --pending_[it->second.message - done_].open;
      }
      it->second = ToolUse{number, i, true};
      ++added.open;
    }
    handOn();
  }

  Pending& addMessage(std::string_view role, std::string_view timestamp,
                      std::vector<TranscriptBlock> blocks, std::string_view model,
                      std::string_view uuid) {
    Pending& p = pending_.emplace_back();
    TranscriptMessage& m = p.message;
    m.Role = role;
    m.Timestamp = parseTimestamp(timestamp);
    m.Content = std::move(blocks);
    m.Model = model;
    m.UUID = uuid;
    return p;
  }

  // Hand on the messages at the front that no later result can change: written when the
  // part is written as it is read, kept otherwise.
  void handOn() {
    while (!pending_.empty() && pending_.front().open == 0) {
      if (part_.written) {
        writeMessage(*part_.written, pending_.front().message);
      } else {
        part_.kept.push_back(std::move(pending_.front().message));
      }
      pending_.pop_front();
      ++done_;
    }
  }

  const TranscriptDetail& detail_;
  const bool first_;
  Part part_;
  std::deque<Pending> pending_;
  size_t done_ = 0;  // messages handed on
  Content<SimdNode> simd_content_;
  Content<ValueNode> value_content_;
};

constexpr uint64_t kLargeLog = 32 << 20;

// Fresh memory reaches a process one 4 KiB page fault at a time, and under virtualisation a
// fault can cost microseconds: for a large log, faulting in the transcript's text and the
// output written from it takes several times longer than reading and parsing the log. So
// before a large log is read, the heap is grown in one step by enough for both and marked for
// huge pages (512 times fewer faults); from then on large blocks are taken from the heap
// rather than from mappings of their own, the heap is not trimmed back, and threads share it
// rather than each growing an arena of its own. The reservation also holds the buffers of
// `parsers` parsers, sized once for the longest line allowed: grown line by line instead, each
// larger buffer would land on fresh pages while the old ones sit unused.
void reserveHeapFor(uint64_t size, size_t parsers) {
  constexpr size_t kMaxReserve = size_t{1} << 30;
  constexpr uintptr_t kHugePage = 2 << 20;
  // The parser's buffers for a line: 8 bytes of tape, 4 of structural index and 5/3 of
  // strings per input byte.
  constexpr size_t kParserBytes = kMaxLineLength * 14;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  size_t want =
      static_cast<size_t>(std::min<uint64_t>(3 * size, kMaxReserve)) + parsers * kParserBytes;
  size_t top = mallinfo2().keepcost;
  if (top >= want) {
    return;
  }
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kMaxReserve));
  mallopt(M_TOP_PAD, static_cast<int>(want));
  auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile probe = std::malloc(top + 4096);  // larger than the free top: the heap grows
  auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after > start) {
    madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
  }
  std::free(probe);
  mallopt(M_TOP_PAD, 128 << 10);
}

// Read the lines of `path` that start from `begin` up to `end` as one part.
Result<Part> readPart(const std::string& path, uint64_t begin, uint64_t end, bool first,
                      simdjson::dom::parser& parser, const TranscriptDetail& detail,
                      std::optional<json::Writer> writer) {
  auto reader = PaddedLineReader::Open(path, begin, end);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  Builder builder(detail, first, std::move(writer));
  std::string_view line;
  for (;;) {
    auto more = reader->Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    if (auto r = builder.Line(parser, line); !r) {
      return std::unexpected(r.error().Wrap("read " + path));
    }
  }
  return builder.Take();
}

// Read the log at `path` in parts. A large log is cut into parts of like size that two
// threads read at once, each taking the next part not yet taken: the work of a part depends
// on its lines more than its size. A part holds the lines that start within it. With
// `writer`, each part writes its messages as it reads them into a continuation of it.
Result<std::vector<Part>> readParts(const std::string& path, const TranscriptDetail& detail,
                                    const json::Writer* writer) {
  constexpr size_t kParts = 8;
  constexpr size_t kThreads = 2;
  struct stat st;
  uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  bool large = size >= kLargeLog;
  std::vector<uint64_t> starts = {0};
  if (large && std::thread::hardware_concurrency() >= kThreads) {
    for (size_t k = 1; k < kParts; ++k) {
      starts.push_back(size * k / kParts);
    }
  }
  if (large) {
    reserveHeapFor(size, starts.size() > 1 ? kThreads : 1);
  }
  std::vector<std::optional<Result<Part>>> parts(starts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    simdjson::dom::parser parser;
    if (large) {
      // Should this fail, the parser grows as the lines need it instead.
      [[maybe_unused]] auto err = parser.allocate(kMaxLineLength);
    }
    for (size_t i; (i = next.fetch_add(1)) < starts.size();) {
      uint64_t begin = starts[i];
      uint64_t end = i + 1 < starts.size() ? starts[i + 1] : UINT64_MAX;
      std::optional<json::Writer> part_writer;
      if (writer) {
        // About what the messages of a log take as JSON; more when it has to.
        part_writer.emplace(writer->Continuation());
        part_writer->Reserve(static_cast<size_t>(std::min(end, size) - std::min(begin, size)));
      }
      parts[i] = readPart(path, begin, end, i == 0, parser, detail, std::move(part_writer));
    }
  };
  std::thread helper;
  if (starts.size() > 1) {
    try {
      helper = std::thread(work);
    } catch (const std::system_error&) {
      // No second thread to be had: this one reads every part.
    }
  }
  work();
  if (helper.joinable()) {
    helper.join();
  }
  std::vector<Part> read;
  read.reserve(parts.size());
  for (std::optional<Result<Part>>& part : parts) {
    // The first failure in the file is the one reported, as when read whole.
    if (!*part) {
      return std::unexpected(part->error());
    }
    read.push_back(std::move(**part));
  }
  return read;
}

// Give the results that parts read after others hold for tool uses in those others, as
// reading the log whole would: a result goes to the newest open tool use of its identifier
// before it. Returns the log's first session identifier.
std::string joinParts(std::vector<Part>& parts) {
  struct Position {
    size_t part, message, block;
  };
  std::unordered_map<std::string_view, Position> open;
  auto takeUses = [&](size_t k) {
    for (const auto& [id, use] : parts[k].uses) {
      if (use.open) {
        open[id] = {k, use.message, use.block};
      } else {
        open.erase(id);
      }
    }
  };
  std::string session_id;
  for (size_t k = 0; k < parts.size(); ++k) {
    for (LateResult& late : parts[k].late) {
      auto it = open.find(late.id);
      if (it != open.end()) {
        const Position& p = it->second;
        TranscriptBlock& target = parts[p.part].Message(p.message).Content[p.block];
        target.Result = std::move(late.text);
        target.Error = late.error;
        open.erase(it);
      }
    }
    takeUses(k);
    if (session_id.empty()) {
      session_id = parts[k].session_id;
    }
  }
  return session_id;
}

}  // namespace

TranscriptMetadata Transcript::GetMetadata() const {
  TranscriptMetadata m;
  m.SessionID = SessionID;
  m.MessageCount = static_cast<int64_t>(Messages.size());
  if (!Messages.empty()) {
    m.FirstMessage = Messages.front().Timestamp;
    m.LastMessage = Messages.back().Timestamp;
    m.DurationNanos = SubNanos(m.LastMessage, m.FirstMessage);
  }
  return m;
}

Result<Transcript> ParseTranscript(const std::string& path, const TranscriptDetail& detail) {
  auto parts = readParts(path, detail, nullptr);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  Transcript t;
  t.SessionID = joinParts(*parts);
  for (Part& part : *parts) {
    if (t.Messages.empty()) {
      t.Messages = std::move(part.kept);
    } else {
      std::move(part.kept.begin(), part.kept.end(), std::back_inserter(t.Messages));
    }
  }
  return t;
}

struct TranscriptJSON::Parts {
  std::string session_id;
  std::vector<Part> parts;
};

TranscriptJSON::TranscriptJSON(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TranscriptJSON::TranscriptJSON(TranscriptJSON&&) noexcept = default;
TranscriptJSON& TranscriptJSON::operator=(TranscriptJSON&&) noexcept = default;
TranscriptJSON::~TranscriptJSON() = default;

Result<TranscriptJSON> TranscriptJSON::Read(const std::string& path, const json::Writer& at) {
  // A writer at the level of the transcript's messages, for the parts to continue.
  json::Writer messages = at.Continuation();
  messages.BeginObject().Key("messages").BeginArray();
  auto parts = readParts(path, TranscriptDetail{}, &messages);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  auto p = std::make_unique<Parts>();
  p->session_id = joinParts(*parts);
  p->parts = std::move(*parts);
  return TranscriptJSON(std::move(p));
}

bool TranscriptJSON::Empty() const {
  return std::all_of(parts_->parts.begin(), parts_->parts.end(),
                     [](const Part& part) { return part.Empty(); });
}

void TranscriptJSON::WriteTo(json::Writer& w) && {
  w.BeginObject();
  if (!parts_->session_id.empty()) {
    w.Key("session_id").String(parts_->session_id);
  }
  w.Key("messages").BeginArray();
  for (Part& part : parts_->parts) {
    w.Append(std::move(*part.written));
    for (const TranscriptMessage& m : part.kept) {
      json::Writer kept = w.Continuation();
      writeMessage(kept, m);
      w.Append(std::move(kept));
    }
  }
  w.EndArray();
  w.EndObject();
}

void WriteTranscriptJSON(json::Writer& w, const Transcript& t) {
  size_t estimate = 64;
  for (const TranscriptMessage& m : t.Messages) {
    estimate += estimateJSON(m);
  }
  w.Reserve(estimate);
  w.BeginObject();
  if (!t.SessionID.empty()) {
    w.Key("session_id").String(t.SessionID);
  }
  w.Key("messages").BeginArray();
  for (const TranscriptMessage& m : t.Messages) {
    writeMessage(w, m);
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace wendry
