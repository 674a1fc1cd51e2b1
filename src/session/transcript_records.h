// The records of a session log as the transcript reads them: the fields of one line, its
// message and the blocks of the message's content, with the text of tool results.
#pragma once

#include "session/log_line.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

// One content block; texts point into the decoder's memory.
struct BlockFields {
  std::string_view type, text, thinking, id, name, tool_use_id;
  bool is_error = false;
  std::optional<LogValue> input;  // kept as written, null included
  size_t input_member = 0;        // position of `input` among the block's members
  std::optional<LogValue> content;
};

// A message's content: a string, a list of blocks, or neither (absent, or of another shape).
struct ContentFields {
  enum class Shape { kNone, kString, kList };
  Shape shape = Shape::kNone;
  std::string_view str;
  std::vector<BlockFields> blocks;
};

// The fields of one line the transcript reads.
struct RecordFields {
  std::string_view type, uuid, session_id, timestamp;
  bool is_meta = false;
  bool has_message = false;
  std::string_view model;
  std::optional<LogValue> content;
  size_t message_member = 0;  // position of the `message` that gave `content`
  size_t content_member = 0;  // position of `content` inside that message
};

// Decode the line whose value is `root` into `r`; false when it is not a record of the
// expected shape (then `r` must not be used).
bool DecodeRecord(const LogValue& root, RecordFields& r);

// Decode a message's content into `out` (its blocks reused) as a list of blocks or as a
// string; a list with one element of the wrong shape decodes as nothing at all.
void DecodeContent(const std::optional<LogValue>& content, ContentFields& out);

// Return the text of a tool result: a string as it is, the first text item of a list, else
// the value as compact JSON; at most `limit` bytes of it.
std::string ToolResultText(const std::optional<LogValue>& content, size_t limit);

}  // namespace wendry
