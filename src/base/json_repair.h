// The repairs that let a strict JSON parser read log lines a lenient reader accepts, and the
// rule of valid UTF-8 every reader and writer of JSON text here follows: bytes that are not
// UTF-8 and \u escapes of lone UTF-16 surrogates both read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendry {

// Return the length of the valid UTF-8 sequence at `s[i]`, or 0 when that byte does not begin
// one: overlong forms, surrogates and values above U+10FFFF are not valid, and each byte of a
// broken sequence counts as one bad byte.
inline size_t ValidUTF8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned char c = byte(i);
  if (c < 0x80) {
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Return the UTF-16 code unit of the escape "\uXXXX" at `pos` of `s`, or -1 when there is
// none there.
int32_t EscapedUnit(std::string_view s, size_t pos);

// Set `out` to `in` with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD, one per byte. Returns false, leaving `out` untouched, when `in` is valid UTF-8.
bool ReplaceInvalidUTF8(std::string_view in, std::string& out);

// Replace, inside the JSON strings of `text`, each \u escape of a surrogate that is not the
// high half of a valid pair followed by its low half with \ufffd (same length). Returns
// whether anything changed.
bool ReplaceLoneSurrogateEscapes(std::string& text);

}  // namespace wendry
