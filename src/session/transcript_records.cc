/*
 * Decodes one log line's value into flat field structs and turns tool results into text.
 * DecodeRecord reads the top-level members and, through decodeMessage, the model and the undecoded
 * content; DecodeContent then splits that content into blocks, whose own content ToolResultText
 * can render. The structs hold views and LogValues, not copies, so they last only as long as the
 * decoder's memory. A member callback that returns false ends the walk and makes the enclosing
 * decode fail.
 */
#include "session/transcript_records.h"

#include "base/json.h"

#include <algorithm>
#include <array>
#include <utility>

namespace wendry {

namespace {

using Kind = LogValue::Kind;

// The enumerators are indexes into kBlockKeys, so both must keep the same order: kBThinking is 2
// and kBlockKeys[2] is "thinking".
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

bool decodeBlock(const LogValue& n, BlockFields& b) {
  Kind k = n.kind();
  // A null element is a valid block with every field at its default, so the list [null] gives one
  // empty block.
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  size_t member = 0;
  return n.members([&](std::string_view key, const LogValue& v) {
    // Counted before the switch so that unknown keys count too: in {"type":..,"x":..,"input":..}
    // the input is member 2.
    size_t at = member++;
    switch (json::MatchKey(key, kBlockKeys)) {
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
        // A null clears what an earlier repeat of the key stored.
        if (v.kind() == Kind::kNull) {
          b.content.reset();
          return true;
        }
        b.content = v;
        // A false here fails the block and with it the whole list; the input gets no such check.
        return v.finite_numbers();
      default:
        return true;
    }
  });
}

// Indexes into kRecordKeys, in the same order.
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

// Decodes the `message` member found at position `at` of the record. A null undoes what an earlier
// repeat of the key set; any other non-object fails the record.
bool decodeMessage(const LogValue& n, size_t at, RecordFields& r) {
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
  // Fields are not reset for a repeated message object, so they merge: {"model":"a"} followed by
  // {"content":"x"} leaves model "a" and content "x".
  r.has_message = true;
  size_t member = 0;
  // Read only so that a role ReadString refuses still fails the record; the value is dropped.
  std::string_view role;
  return n.members([&](std::string_view key, const LogValue& v) {
    size_t inner = member++;
    switch (json::MatchKey(key, kMessageKeys)) {
      case kMRole:
        return ReadString(v, role);
      case kMModel:
        return ReadString(v, r.model);
      case kMContent:
        r.content = v;
        // Both positions are set together with the content, so a later message without content
        // leaves them pointing at the one that gave it.
        r.message_member = at;
        r.content_member = inner;
        return true;
      default:
        return true;
    }
  });
}

// A generic value as a decoded map holds it: for a repeated key, the last value wins. Built
// with a stack of the arrays and objects open, as deep as the log goes.
json::Value toValue(const LogValue& root) {
  // An array or object under construction: its children are listed when it is opened, and `next`
  // is the first one not yet visited.
  struct Open {
    json::Value value;
    std::string key;  // its key in the object that holds it
    std::vector<std::pair<std::string_view, LogValue>> children;
    size_t next = 0;
  };
  std::vector<Open> open;
  // Start `n` in the place of `key`: an array or object is opened, anything else returned.
  auto start = [&](const LogValue& n, std::string_view key) -> std::optional<json::Value> {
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
        n.elements([&](const LogValue& e) {
          o.children.emplace_back(std::string_view(), e);
          return true;
        });
        // This push may move the frames, so references into `open` do not survive a call to
        // `start`.
        open.push_back(std::move(o));
        return std::nullopt;
      }
      case Kind::kObject: {
        Open o{json::Value::MakeObject(), std::string(key), {}, 0};
        n.members([&](std::string_view k, const LogValue& e) {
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
  // A scalar root is finished at once; otherwise its frame is now the bottom of the stack.
  if (std::optional<json::Value> whole = start(root, ""); whole) {
    return std::move(*whole);
  }
  for (;;) {
    Open& top = open.back();
    // A finished frame is moved out before the pop destroys it, then added to its parent. For
    // {"a":[1,2]} the array's frame collects 1 and 2, is set under "a", and then the object's
    // frame is popped and returned.
    if (top.next == top.children.size()) {
      Open done = std::move(top);
      open.pop_back();
      if (open.empty()) {
        return std::move(done.value);
      }
      add(open.back(), std::move(done.key), std::move(done.value));
      continue;
    }
    // Copied, not referenced, because `start` may reallocate the stack. When it opens a frame it
    // returns nothing, and the child is added once that frame is done.
    auto [key, child] = top.children[top.next++];
    if (std::optional<json::Value> v = start(child, key); v) {
      add(open.back(), std::string(key), std::move(*v));
    }
  }
}

}  // namespace

// Resets the shape and the blocks but not `str`, which is meaningful only under kString.
void DecodeContent(const std::optional<LogValue>& content, ContentFields& out) {
  out.shape = ContentFields::Shape::kNone;
  out.blocks.clear();
  if (!content) {
    return;
  }
  switch (content->kind()) {
    // A null is an empty list, whereas absent content has no shape.
    case Kind::kNull:
      out.shape = ContentFields::Shape::kList;
      return;
    case Kind::kString:
      out.shape = ContentFields::Shape::kString;
      out.str = content->str();
      return;
    case Kind::kArray: {
      // The block is appended before it is decoded, so a failure leaves a partial list, cleared
      // below while the shape stays kNone.
      bool ok = content->elements([&](const LogValue& e) {
        out.blocks.emplace_back();
        return decodeBlock(e, out.blocks.back());
      });
      if (ok) {
        out.shape = ContentFields::Shape::kList;
      } else {
        out.blocks.clear();
      }
      return;
    }
    default:
      return;
  }
}

// Nothing in `r` is reset here, and a null line succeeds without touching it, so the caller must
// pass fresh fields for each line.
bool DecodeRecord(const LogValue& root, RecordFields& r) {
  Kind k = root.kind();
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  size_t member = 0;
  // Takes values that are checked by ReadString but not kept.
  std::string_view unused;
  return root.members([&](std::string_view key, const LogValue& v) {
    size_t at = member++;
    switch (json::MatchKey(key, kRecordKeys)) {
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

// `limit` counts bytes, not characters, in all three forms of the result.
std::string ToolResultText(const std::optional<LogValue>& content, size_t limit) {
  if (!content) {
    return {};
  }
  Kind k = content->kind();
  if (k == Kind::kString) {
    return std::string(content->str().substr(0, limit));
  }
  if (k == Kind::kArray) {
    std::optional<std::string_view> found;
    content->elements([&](const LogValue& item) {
      if (item.kind() != Kind::kObject) {
        return true;
      }
      // Both are collected before the test, since the members may come in either order.
      std::optional<LogValue> type, text;
      item.members([&](std::string_view key, const LogValue& v) {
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
        // Stops at the first match: an image item followed by the texts "ok" and "no" gives "ok".
        return false;
      }
      return true;
    });
    // An empty text that was found is returned as empty and does not fall through to the JSON
    // form.
    if (found) {
      return std::string(found->substr(0, limit));
    }
  }
  // Reached by null, scalars other than strings, objects and lists without a text item: an empty
  // list gives "[]". The whole value is written before it is cut.
  json::Writer w;
  w.WriteValue(toValue(*content), true);
  std::string text = w.Take();
  // The minimum matters because resize would pad a shorter text with NUL bytes: 5 bytes under a
  // limit of 100 stay 5.
  text.resize(std::min(text.size(), limit));
  return text;
}

}  // namespace wendry
