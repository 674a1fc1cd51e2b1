// How one session log is printed, by `transcript FILE` and by `sessions show`: readable text
// through the pager at a terminal, or the transcript's JSON document.
#pragma once

#include <cstdint>
#include <string>

namespace wendry {

struct TranscriptView {
  bool json = false;
  bool thinking = false;     // thinking text in full
  bool tool_inputs = false;  // tool inputs, and results at full length
  bool no_pager = false;
  int64_t at = 0;  // the first message shown
};

// Print the log at `path` as `view` says; return the exit status. A log that can't be read
// is "Error parsing transcript: <cause>" on standard error.
int ShowTranscriptFile(const std::string& path, const TranscriptView& view);

}  // namespace wendry
