// A transcript as readable text, for the terminal and as input to `claude`.
#pragma once

#include "session/transcript.h"

#include <cstdio>
#include <string>

namespace wendry {

// Return the readable text of `t`: a heading per message, then its blocks. `showToolInputs`
// adds each tool's input and shows results at full length; `showThinking` shows thinking text
// instead of a one-line marker.
std::string TranscriptToString(const Transcript& t, bool showToolInputs, bool showThinking);

// Write TranscriptToString of the same arguments to `out`, its control characters shown
// inert when `out` is a terminal (see WriteShown).
void PrintTranscript(std::FILE* out, const Transcript& t, bool showToolInputs, bool showThinking);

// Write a header with the session's identifier, date, duration and message count to `out`,
// then the transcript as PrintTranscript does.
void PrintTranscriptWithHeader(std::FILE* out, const Transcript& t, bool showToolInputs,
                               bool showThinking);

}  // namespace wendry
