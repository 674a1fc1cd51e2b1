// Decoding one line of a session log into the fields the metadata scan reads.
#pragma once

#include "session/log_line.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wendry {

// The token counts of one usage object. The cache counts are read leniently: a value that is
// not an integer leaves its count at zero and costs nothing else.
struct ScanTokens {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;  // cache_creation_input_tokens
  int64_t cache_read = 0;      // cache_read_input_tokens
};

// One line as the scan sees it. Texts point into the memory of the LogLineDecoder that read
// the line and stay valid until it reads the next one.
struct ScanRecord {
  std::string_view type, timestamp, summary;
  bool is_meta = false;
  bool has_usage = false;  // a top-level "usage" object
  ScanTokens usage;
  bool has_message = false;
  bool has_content = false;
  // Read leniently from the message: real logs keep the model, the reply's identity and its
  // token counts there, and a malformed value is passed over rather than costing the line.
  std::string_view model, message_id, request_id;
  bool has_message_usage = false;
  ScanTokens message_usage;
};

// Decode the line whose value is `root` into `record`, and set `content` to its message
// content (null when it has none); false when the line is skipped: not an object (or null),
// or a declared key with a value of the wrong type.
bool DecodeScanRecord(const LogValue& root, ScanRecord& record, LogValue& content);

// Set `out` to the plain text of a message content: a string as it is; the text of the "text"
// blocks of an array of content blocks joined with "\n"; else empty text.
void ContentText(const LogValue& content, std::string& out);

// Return the plain text of a message content given as JSON text: a string as it is, the text
// of the "text" blocks of an array of content blocks joined with "\n", else empty text.
std::string ContentTextOf(std::string_view content);

}  // namespace wendry
