#include "base/json_repair.h"

#include <cstdint>

namespace wendry {

namespace {

bool IsCont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Return the length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one.
size_t ValidSequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) {
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    return s.size() >= 2 && IsCont(at(1)) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !IsCont(at(1)) || !IsCont(at(2))) {
      return 0;
    }
    if ((c == 0xE0 && at(1) < 0xA0) || (c == 0xED && at(1) > 0x9F)) {
      return 0;  // overlong form, or a surrogate
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !IsCont(at(1)) || !IsCont(at(2)) || !IsCont(at(3))) {
      return 0;
    }
    if ((c == 0xF0 && at(1) < 0x90) || (c == 0xF4 && at(1) > 0x8F)) {
      return 0;  // overlong form, or beyond U+10FFFF
    }
    return 4;
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

// Return the code unit of the escape "\uXXXX" at `pos`, or -1 when there is none.
int32_t EscapedUnit(std::string_view s, size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') {
    return -1;
  }
  int32_t v = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) {
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}


bool ReplaceInvalidUTF8(std::string_view in, std::string& out) {
  size_t i = 0;
  // Skip the valid prefix cheaply; most repaired lines hold a single bad byte.
  while (i < in.size()) {
    size_t n = ValidSequenceLength(in.substr(i));
    if (n == 0) {
      break;
    }
    i += n;
  }
  if (i == in.size()) {
    return false;
  }
  out.assign(in.substr(0, i));
  out.reserve(in.size() + 16);
  while (i < in.size()) {
    size_t n = ValidSequenceLength(in.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return true;
}

bool ReplaceLoneSurrogateEscapes(std::string& text) {
  bool changed = false;
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    int32_t unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, or a broken one the parser will refuse
      continue;
    }
    int32_t next = EscapedUnit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    text.replace(i + 2, 4, "fffd");
    changed = true;
    i += 6;
  }
  return changed;
}

}  // namespace wendry
