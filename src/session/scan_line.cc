#include "session/scan_line.h"

#include "base/json.h"
#include "base/json_repair.h"
#include "base/strings.h"
#include "session/line_source.h"
#include "session/log_json.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace wendry {

namespace {

using logjson::Kind;
using logjson::ReadBool;
using logjson::ReadInt64;
using logjson::ReadString;
using logjson::SimdNode;
using logjson::ValueNode;
using simdjson::dom::element;

// Record keys match exactly or, failing that, without regard to ASCII letter case. The
// declared keys of each record differ from one another in more than case, so a key that
// matches one of them ignoring case can match no other exactly: one comparison ignoring case
// decides.

template <typename N>
bool DecodeUsage(N v, ScanTokens& out) {
  return v.members([&](std::string_view key, N value) {
    if (EqualFoldASCII(key, "input_tokens")) {
      return ReadInt64(value, out.input);
    }
    if (EqualFoldASCII(key, "output_tokens")) {
      return ReadInt64(value, out.output);
    }
    return true;
  });
}

template <typename N>
bool DecodeMessage(N v, ScanRecord& r, N& content) {
  return v.members([&](std::string_view key, N value) {
    switch (key.size()) {
      case 2:
        if (EqualFoldASCII(key, "id") && value.kind() == Kind::kString) {
          r.message_id = value.str();
        }
        return true;
      case 4: {
        if (EqualFoldASCII(key, "role")) {
          std::string_view role;
          return ReadString(value, role);
        }
        return true;
      }
      case 5:
        if (EqualFoldASCII(key, "model") && value.kind() == Kind::kString) {
          r.model = value.str();
        } else if (EqualFoldASCII(key, "usage") && value.kind() == Kind::kObject) {
          ScanTokens t;
          if (DecodeUsage(value, t)) {
            r.has_message_usage = true;
            r.message_usage = t;
          }
        }
        return true;
      case 7:
        if (EqualFoldASCII(key, "content")) {
          r.has_content = true;
          content = value;
        }
        return true;
      default:
        return true;
    }
  });
}

// Decode `root` into `r` and the message content into `content`; false when the line does not
// have the shape of a record (then `r` must not be used). A repeated key overwrites, and a
// repeated object member is merged into the earlier one, as a generic decoder into a record
// does.
template <typename N>
bool DecodeRecord(N root, ScanRecord& r, N& content) {
  Kind k = root.kind();
  if (k == Kind::kNull) {
    return true;
  }
  if (k != Kind::kObject) {
    return false;
  }
  return root.members([&](std::string_view key, N v) {
    switch (key.size()) {
      case 4:
        return !EqualFoldASCII(key, "type") || ReadString(v, r.type);
      case 5:
        if (EqualFoldASCII(key, "usage")) {
          switch (v.kind()) {
            case Kind::kNull:
              r.has_usage = false;
              r.usage = ScanTokens{};
              return true;
            case Kind::kObject:
              r.has_usage = true;
              return DecodeUsage(v, r.usage);
            default:
              return false;
          }
        }
        return true;
      case 6:
        return !EqualFoldASCII(key, "isMeta") || ReadBool(v, r.is_meta);
      case 7:
        if (EqualFoldASCII(key, "summary")) {
          return ReadString(v, r.summary);
        }
        if (EqualFoldASCII(key, "message")) {
          switch (v.kind()) {
            case Kind::kNull: {
              // The message is dropped; a later one starts afresh.
              ScanRecord cleared;
              r.has_message = cleared.has_message;
              r.has_content = cleared.has_content;
              r.model = cleared.model;
              r.message_id = cleared.message_id;
              r.has_message_usage = cleared.has_message_usage;
              r.message_usage = cleared.message_usage;
              content = N{};
              return true;
            }
            case Kind::kObject:
              r.has_message = true;
              return DecodeMessage(v, r, content);
            default:
              return false;
          }
        }
        return true;
      case 9:
        if (EqualFoldASCII(key, "timestamp")) {
          return ReadString(v, r.timestamp);
        }
        if (EqualFoldASCII(key, "requestId") && v.kind() == Kind::kString) {
          r.request_id = v.str();
        }
        return true;
      default:
        return true;
    }
  });
}

// Set `out` to the plain text of a message body: a string as it is; for an array of content
// blocks (objects or nulls), the text of every "text" block joined with "\n"; else empty.
// Block keys match exactly and the last of repeated keys counts, as in a generic map.
template <typename N>
void ExtractText(N content, std::string& out) {
  out.clear();
  Kind k = content.kind();
  if (k == Kind::kString) {
    out.assign(content.str());
    return;
  }
  if (k != Kind::kArray) {
    return;
  }
  bool first = true;
  bool ok = content.elements([&](N block) {
    Kind bk = block.kind();
    if (bk == Kind::kNull) {
      return true;
    }
    if (bk != Kind::kObject || !block.finite_numbers()) {
      return false;
    }
    N type{};
    N text{};
    bool has_type = false;
    bool has_text = false;
    block.members([&](std::string_view key, N v) {
      if (key == "type") {
        type = v;
        has_type = true;
      } else if (key == "text") {
        text = v;
        has_text = true;
      }
      return true;
    });
    if (has_type && has_text && type.kind() == Kind::kString && type.str() == "text" &&
        text.kind() == Kind::kString) {
      if (!first) {
        out += '\n';
      }
      out += text.str();
      first = false;
    }
    return true;
  });
  if (!ok) {
    out.clear();
  }
}

// The least a parser is sized for when it cannot be sized for the longest line: lines of a
// log are mostly short.
constexpr size_t kMinParserCapacity = 64 << 10;

// Ask for large pages under the whole large pages inside [p, p + size).
void AdviseLargePages(void* p, size_t size) {
  constexpr uintptr_t kLargePage = 2 << 20;
  auto begin = reinterpret_cast<uintptr_t>(p);
  uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  uintptr_t last = (begin + size) & ~(kLargePage - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
  }
}

}  // namespace

// Parses one line at a time, reusing its memory from line to line and file to file.
struct ScanLineDecoder::Impl {
  // Call `f` with the root of `line` when it is valid JSON; nothing otherwise. Invalid
  // UTF-8 and lone surrogate escapes read as U+FFFD. `line` must be followed by
  // simdjson::SIMDJSON_PADDING readable bytes. Returns false when memory to parse the line
  // could not be had, so the line was not checked at all.
  template <typename F>
  bool Parse(std::string_view line, F&& f) {
    std::string_view text = line;
    bool utf8_repaired = false;
    bool surrogates_repaired = false;
    while (true) {
      element root;
      auto error = ParseText(text).get(root);
      if (!error) {
        f(SimdNode{root});
        return true;
      }
      if (error == simdjson::MEMALLOC) {
        return false;
      }
      if (error == simdjson::UTF8_ERROR && !utf8_repaired) {
        utf8_repaired = true;
        if (!ReplaceInvalidUTF8(text, scratch_)) {
          return true;
        }
        repair_.swap(scratch_);
        text = Padded(repair_);
      } else if (error == simdjson::STRING_ERROR && !surrogates_repaired) {
        surrogates_repaired = true;
        if (text.data() != repair_.data()) {
          repair_.assign(text);
        } else {
          repair_.resize(text.size());
        }
        if (!ReplaceLoneSurrogateEscapes(repair_)) {
          return true;
        }
        text = Padded(repair_);
      } else if (error == simdjson::NUMBER_ERROR || error == simdjson::DEPTH_ERROR) {
        // Valid JSON can still hold integers beyond 64 bits, numbers beyond the double
        // range, or deep nesting; the generic reader takes those.
        auto value = json::Parse(text);
        if (value) {
          value_ = std::move(*value);
          f(ValueNode{&value_});
        }
        return value || value.error().kind == ErrorKind::kBadInput;
      } else {
        return true;
      }
    }
  }

  simdjson::simdjson_result<element> ParseText(std::string_view text) {
    if (text.size() > capacity_) {
      // Size the parser once for the longest line the reader hands out (only a repaired line
      // can be longer still): its buffers are reserved, not touched, so only what the longest
      // line so far needed is ever faulted in, and never again as lines grow. That takes some
      // 140 MiB of address space; a process held to less sizes it for the lines met instead,
      // at least doubling each time.
      size_t capacity = std::max(text.size(), kMaxLineLength);
      if (!Allocate(capacity)) {
        capacity =
            std::max({text.size(), kMinParserCapacity, std::min(2 * capacity_, kMaxLineLength)});
        if (!Allocate(capacity)) {
          capacity_ = 0;
          return simdjson::MEMALLOC;
        }
      }
      capacity_ = capacity;
      // The document's string copies and tape are written from their start on for every
      // line; large pages spare the thousands of small page faults a long line would take.
      AdviseLargePages(doc_.string_buf.get(), 5 * capacity / 3);
      AdviseLargePages(doc_.tape.get(), 8 * capacity);
    }
    return parser_.parse_into_document(doc_, reinterpret_cast<const uint8_t*>(text.data()),
                                       text.size(), false);
  }

  bool Allocate(size_t capacity) {
    return doc_.allocate(capacity) == simdjson::SUCCESS &&
           parser_.allocate(capacity) == simdjson::SUCCESS;
  }

  // Return the text of `s` after appending the padding the parser reads past its end.
  static std::string_view Padded(std::string& s) {
    size_t n = s.size();
    s.append(simdjson::SIMDJSON_PADDING, ' ');
    return std::string_view(s.data(), n);
  }

  simdjson::dom::parser parser_;
  simdjson::dom::document doc_;
  size_t capacity_ = 0;
  std::string repair_;
  std::string scratch_;
  json::Value value_;  // the last line when simdjson could not take it
  // The message content of the last line, in whichever form it was read.
  bool content_is_value_ = false;
  SimdNode content_{};
  ValueNode content_value_{};
};

ScanLineDecoder::ScanLineDecoder() : impl_(std::make_unique<Impl>()) {}
ScanLineDecoder::~ScanLineDecoder() = default;

Result<bool> ScanLineDecoder::Decode(std::string_view line, ScanRecord& record) {
  bool decoded = false;
  bool parsed = impl_->Parse(line, [&](auto root) {
    record = ScanRecord{};
    decltype(root) content{};
    decoded = DecodeRecord(root, record, content);
    if constexpr (std::is_same_v<decltype(root), SimdNode>) {
      impl_->content_is_value_ = false;
      impl_->content_ = content;
    } else {
      impl_->content_is_value_ = true;
      impl_->content_value_ = content;
    }
  });
  if (!parsed) {
    return std::unexpected(ErrnoError("", ENOMEM));
  }
  return decoded;
}

void ScanLineDecoder::ContentText(const ScanRecord& record, std::string& out) const {
  out.clear();
  if (!record.has_content) {
    return;
  }
  if (impl_->content_is_value_) {
    ExtractText(impl_->content_value_, out);
  } else {
    ExtractText(impl_->content_, out);
  }
}

std::string ContentTextOf(std::string_view content) {
  std::string text;
  if (content.empty()) {
    return text;
  }
  std::string padded(content);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  thread_local ScanLineDecoder::Impl impl;
  (void)impl.Parse(std::string_view(padded.data(), content.size()),
                   [&](auto root) { ExtractText(root, text); });
  return text;
}

}  // namespace wendry
