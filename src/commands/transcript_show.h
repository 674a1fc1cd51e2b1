// How one session log is printed, by `transcript FILE` and by `sessions show`: readable text
// through the pager at a terminal, or the transcript's JSON document.
#pragma once

#include <string>

namespace wendry {

struct TranscriptView {
  bool json = false;
  bool thinking = false;     // thinking text in full
  bool tool_inputs = false;  // tool inputs, and results at full length
  bool no_pager = false;
};

// Print the log at `path` as `view` says; return the exit status. A log that can't be read
// is "Error parsing transcript: <cause>" on standard error.
int ShowTranscriptFile(const std::string& path, const TranscriptView& view);

}  // namespace wendry
