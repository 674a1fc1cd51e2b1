// Output meant for a person at a terminal: whether a stream is one, and text made inert there.
// Text from logs and from the service may carry escape sequences that would recolour, retitle
// or rewrite the screen; a terminal is shown them as visible text, a pipe gets the bytes.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace wendry {

// Return whether `fd` is a terminal.
bool IsTerminal(int fd);

// Return the width of the terminal at `fd` in columns: its window size, else the COLUMNS
// variable, else 80.
size_t TerminalColumns(int fd);

// Return the height of the terminal at `fd` in rows: its window size, else the LINES
// variable, else 24.
size_t TerminalRows(int fd);

// Return whether colour suits the terminal at `fd`: it is one, NO_COLOR is unset or empty,
// and TERM is set and not "dumb".
bool ColorWanted(int fd);

// Return the columns a terminal gives `text`: two for wide (East Asian, emoji) characters,
// none for combining marks, one for the rest; a tab reaches the next multiple of eight.
size_t DisplayColumns(std::string_view text);

// Return the length in bytes of the longest start of `text` that takes at most `columns`
// columns, as DisplayColumns counts them; never inside a multi-byte character.
size_t FitColumns(std::string_view text, size_t columns);

// Append `text` to `out` with every control character other than line feed and tab written
// as "\x" and two lower-case hex digits: the C0 controls (ESC is "\x1b"), DEL ("\x7f") and
// the C1 controls U+0080 to U+009F in UTF-8 ("\x9b" for U+009B). A byte that is not part of
// valid UTF-8 is written the same way, with its own value. Everything else, tabs, line feeds
// and valid UTF-8 included, is kept as it is.
void AppendEscapedControls(std::string& out, std::string_view text);

// Return `text` escaped as AppendEscapedControls does.
std::string EscapeControls(std::string_view text);

// Write `text` to `out`, escaped as EscapeControls does when `out` is a terminal and byte for
// byte otherwise. Failures stay in the stream's error indicator, as for std::fwrite.
void WriteShown(std::FILE* out, std::string_view text);

// Format as fmt::print does, then write the result with WriteShown.
template <typename... Args>
void PrintShown(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  WriteShown(out, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wendry
