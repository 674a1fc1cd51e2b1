#include "base/json_repair.h"

#include "base/json.h"
#include "base/strings.h"

#include <cstdint>

namespace wendry {

int32_t EscapedUnit(std::string_view s, size_t pos) {
  // The length test comes first, so the surrogate pass may probe past the end of the text and get
  // -1.
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') {
    return -1;
  }
  int32_t v = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexDigitValue(s[i]);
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
    size_t n = ValidUTF8Length(in, i);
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
    size_t n = ValidUTF8Length(in, i);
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
      // Stepping over both characters keeps an escaped quote from ending the string.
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

namespace json {

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  if (!ReplaceInvalidUTF8(s, out)) {
    out.assign(s);
  }
  return out;
}

}  // namespace json

}  // namespace wendry
