/*
 * Turns a decoded log line into a ScanRecord and a handle on its message content, and turns such
 * content into plain text. DecodeScanRecord walks the record's members once and passes usage and
 * message objects to helpers that fill the same record; a callback that returns false ends the
 * walk and rejects the line. ContentText works on the content handle apart from that, so a caller
 * pays for the text only when it asks. The record's texts and the handle point into the decoder's
 * memory, so both must be used before that decoder reads another line.
 */
#include "session/scan_line.h"

#include "base/json.h"
#include "session/log_line.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace wendry {

namespace {

using Kind = LogValue::Kind;

// The switches compare MatchKey's result with these enumerators, so each enum must list its keys
// in the same order as the array after it.
enum UsageKey { kUInputTokens, kUOutputTokens, kUCacheCreation, kUCacheRead };
constexpr std::array<std::string_view, 4> kUsageKeys = {
    "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};

// A cache count of another type is passed over: the line and its other counts still count.
bool readCacheCount(const LogValue& v, int64_t& out) {
  int64_t n = 0;
  // Null passes ReadInt64 without touching `n`, so it gives 0, as 1.5 or a string does. A repeated
  // key thus replaces an earlier count even when its value is unusable.
  out = ReadInt64(v, n) ? n : 0;
  return true;
}

bool decodeUsage(const LogValue& v, ScanTokens& out) {
  return v.members([&](std::string_view key, const LogValue& value) {
    switch (json::MatchKey(key, kUsageKeys)) {
      case kUInputTokens:
        // A null keeps the count read so far; another type ends the walk and fails the whole usage
        // object.
        return ReadInt64(value, out.input);
      case kUOutputTokens:
        return ReadInt64(value, out.output);
      case kUCacheCreation:
        return readCacheCount(value, out.cache_creation);
      case kUCacheRead:
        return readCacheCount(value, out.cache_read);
      default:
        return true;
    }
  });
}

enum MessageKey { kMID, kMRole, kMModel, kMUsage, kMContent };
constexpr std::array<std::string_view, 5> kMessageKeys = {"id", "role", "model", "usage",
                                                          "content"};

bool decodeMessage(const LogValue& v, ScanRecord& r, LogValue& content) {
  return v.members([&](std::string_view key, const LogValue& value) {
    switch (json::MatchKey(key, kMessageKeys)) {
      case kMID:
        if (value.kind() == Kind::kString) {
          r.message_id = value.str();
        }
        return true;
      case kMRole: {
        std::string_view role;
        // The role is not kept, only checked: a number here rejects the whole line.
        return ReadString(value, role);
      }
      case kMModel:
        if (value.kind() == Kind::kString) {
          r.model = value.str();
        }
        return true;
      case kMUsage:
        if (value.kind() == Kind::kObject) {
          // Decoding into a fresh `t` keeps a usage object that fails halfway from leaving partial
          // counts in the record. It also means a repeated usage replaces the earlier one instead
          // of merging with it.
          ScanTokens t;
          if (decodeUsage(value, t)) {
            r.has_message_usage = true;
            r.message_usage = t;
          }
        }
        return true;
      case kMContent:
        r.has_content = true;
        content = value;
        return true;
      default:
        return true;
    }
  });
}

enum RecordKey { kRType, kRUsage, kRIsMeta, kRSummary, kRMessage, kRTimestamp, kRRequestID };
constexpr std::array<std::string_view, 7> kRecordKeys = {
    "type", "usage", "isMeta", "summary", "message", "timestamp", "requestId"};

// A repeated key overwrites, and a repeated object member is merged into the earlier one, as a
// generic decoder into a record does.
}  // namespace

bool DecodeScanRecord(const LogValue& root, ScanRecord& r, LogValue& content) {
  // Callers may reuse one record for many lines, so nothing may carry over. After a false return
  // it can be partly filled.
  r = ScanRecord{};
  content = LogValue();
  Kind k = root.kind();
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  return root.members([&](std::string_view key, const LogValue& v) {
    switch (json::MatchKey(key, kRecordKeys)) {
      case kRType:
        return ReadString(v, r.type);
      case kRUsage:
        switch (v.kind()) {
          case Kind::kNull:
            r.has_usage = false;
            r.usage = ScanTokens{};
            return true;
          case Kind::kObject:
            r.has_usage = true;
            // Decoded in place, so repeats merge: {"input_tokens":5} followed by
            // {"output_tokens":3} leaves 5 and 3.
            return decodeUsage(v, r.usage);
          default:
            return false;
        }
      case kRIsMeta:
        return ReadBool(v, r.is_meta);
      case kRSummary:
        return ReadString(v, r.summary);
      case kRMessage:
        switch (v.kind()) {
          case Kind::kNull: {
            // The message is dropped; a later one starts afresh.
            ScanRecord cleared;
            // Only fields that decodeMessage fills are reset; request_id comes from the record
            // itself and stays.
            r.has_message = cleared.has_message;
            r.has_content = cleared.has_content;
            r.model = cleared.model;
            r.message_id = cleared.message_id;
            r.has_message_usage = cleared.has_message_usage;
            r.message_usage = cleared.message_usage;
            content = LogValue();
            return true;
          }
          case Kind::kObject:
            r.has_message = true;
            return decodeMessage(v, r, content);
          default:
            return false;
        }
      case kRTimestamp:
        return ReadString(v, r.timestamp);
      case kRRequestID:
        if (v.kind() == Kind::kString) {
          r.request_id = v.str();
        }
        return true;
      default:
        return true;
    }
  });
}

// Blocks are objects or nulls; their keys match exactly and the last of repeated keys counts,
// as in a generic map.
void ContentText(const LogValue& content, std::string& out) {
  out.clear();
  Kind k = content.kind();
  if (k == Kind::kString) {
    out.assign(content.str());
    return;
  }
  if (k != Kind::kArray) {
    return;
  }
  // Testing `out` for emptiness would lose the separator after an empty first block: texts "" and
  // "a" give "\na".
  bool first = true;
  bool ok = content.elements([&](const LogValue& block) {
    Kind bk = block.kind();
    if (bk == Kind::kNull) {
      return true;
    }
    if (bk != Kind::kObject || !block.finite_numbers()) {
      // One bad element, such as a bare string or a block with a number beyond a double's range,
      // voids the text gathered from earlier blocks too.
      return false;
    }
    if (std::optional<std::string_view> text = TextBlockText(block)) {
      if (!first) {
        out += '\n';
      }
      out += *text;
      first = false;
    }
    return true;
  });
  if (!ok) {
    out.clear();
  }
}

std::string ContentTextOf(std::string_view content) {
  std::string text;
  if (content.empty()) {
    return text;
  }
  std::string padded(content);
  // Decode needs 64 readable bytes past the line; the view passed to it leaves them out.
  padded.append(64, ' ');
  thread_local LogLineDecoder decoder;
  LogValue root;
  if (auto parsed = decoder.Decode(std::string_view(padded.data(), content.size()), root);
      parsed && *parsed) {
    ContentText(root, text);
  }
  return text;
}

}  // namespace wendry
