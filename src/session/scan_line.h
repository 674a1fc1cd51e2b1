// Decoding one line of a session log into the fields the metadata scan reads.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wendry {

struct ScanTokens {
  int64_t input = 0;
  int64_t output = 0;
};

// One line as the scan sees it. Texts point into the decoder's memory and stay valid until it
// decodes the next line.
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

// Decodes log lines one at a time, keeping its parser memory from line to line. Not for use
// by several threads at once.
class ScanLineDecoder {
 public:
  ScanLineDecoder();
  ~ScanLineDecoder();
  ScanLineDecoder(const ScanLineDecoder&) = delete;
  ScanLineDecoder& operator=(const ScanLineDecoder&) = delete;

  // Decode `line` into `record`; false when the line is skipped: not valid JSON, not an
  // object (or null), or a declared key with a value of the wrong type. Invalid UTF-8 and
  // lone surrogate escapes read as U+FFFD. At least 64 readable bytes must follow `line`.
  // Fails ("cannot allocate memory") when the parser's memory for the line cannot be had:
  // the line was not read, which is no reason to skip it.
  Result<bool> Decode(std::string_view line, ScanRecord& record);

  // Set `out` to the plain text of the message content of `record`, the line decoded last.
  void ContentText(const ScanRecord& record, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Return the plain text of a message content given as JSON text: a string as it is, the text
// of the "text" blocks of an array of content blocks joined with "\n", else empty text.
std::string ContentTextOf(std::string_view content);

}  // namespace wendry
