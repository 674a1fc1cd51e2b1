// Repairs that let a strict JSON parser read log lines that a lenient reader accepts: bytes
// that are not UTF-8 and \u escapes of lone UTF-16 surrogates both read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendry {

// Return the UTF-16 code unit of the escape "\uXXXX" at `pos` of `s`, or -1 when there is
// none there.
int32_t EscapedUnit(std::string_view s, size_t pos);

// Set `out` to `in` with every byte that does not begin a valid UTF-8 sequence (overlong
// forms, surrogates and values above U+10FFFF included) replaced by U+FFFD, one per byte.
// Returns false, leaving `out` untouched, when `in` is valid UTF-8.
bool ReplaceInvalidUTF8(std::string_view in, std::string& out);

// Replace, inside the JSON strings of `text`, each \u escape of a surrogate that is not the
// high half of a valid pair followed by its low half with \ufffd (same length). Returns
// whether anything changed.
bool ReplaceLoneSurrogateEscapes(std::string& text);

}  // namespace wendry
