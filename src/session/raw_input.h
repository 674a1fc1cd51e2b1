// The tool inputs of a log line's content blocks as the log wrote them: the JSON text of each,
// members in order and numbers as written, for the transcript to pass on unchanged.
#pragma once

#include "session/log_line.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace wendry {

// Hands out the inputs of the blocks of one line's message content, walking the content
// array of the line's text element by element (elements asked for in order cost one pass).
class RawInputs {
 public:
  // For the line `line` whose message is member number `message_member` of the record, and
  // its content member number `content_member` of the message.
  RawInputs(std::string_view line, size_t message_member, size_t content_member)
      : begin_(line.data()),
        end_(line.data() + line.size()),
        message_member_(message_member),
        content_member_(content_member) {}

  // Return the text of `input`, member number `member` of content element number `element`.
  // A value read through json::Parse is written back instead (see LogValue::tree).
  std::string Input(const LogValue& input, size_t element, size_t member);

 private:
  const char* begin_;
  const char* end_;
  size_t message_member_, content_member_;
  const char* elem_ = nullptr;
  size_t index_ = 0;
};

}  // namespace wendry
