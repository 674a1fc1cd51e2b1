// A transcript as readable text, for the terminal and as input to `claude`.
#pragma once

#include "session/transcript.h"

#include <cstdio>
#include <string>

namespace wendry {

// How the text is laid out for a person at a terminal. The default is the plain text, byte
// for byte as the log holds it, for pipes, files and `claude`.
struct TextStyle {
  bool inert = false;  // the log's control characters shown as "\x1b" (see EscapeControls)
  bool color = false;  // roles, timestamps and tool calls coloured; implies nothing else
  size_t width = 0;    // prose wrapped to this many columns; 0 keeps every line whole
};

// Return the style for text written to `fd`: inert, wrapped to the terminal's width and
// coloured where the user wants colour (see ColorWanted) when `fd` is a terminal; plain
// otherwise.
TextStyle TextStyleFor(int fd);

// Return the readable text of `t`: a heading per message, then its blocks. `showToolInputs`
// adds each tool's input and shows results at full length; `showThinking` shows thinking text
// instead of a one-line marker. With a `style` other than the default, the log's text is
// escaped first and only then wrapped and framed in colour codes of our own, so no sequence
// from the log ever reaches the terminal.
std::string TranscriptToString(const Transcript& t, bool showToolInputs, bool showThinking,
                               const TextStyle& style = {});

// Return the header with the session's identifier, date, duration and message count.
std::string TranscriptHeader(const Transcript& t, const TextStyle& style = {});

// Write TranscriptToString of the same arguments to `out`, in the style TextStyleFor gives.
void PrintTranscript(std::FILE* out, const Transcript& t, bool showToolInputs, bool showThinking);

// Write a header with the session's identifier, date, duration and message count to `out`,
// then the transcript as PrintTranscript does.
void PrintTranscriptWithHeader(std::FILE* out, const Transcript& t, bool showToolInputs,
                               bool showThinking);

}  // namespace wendry
