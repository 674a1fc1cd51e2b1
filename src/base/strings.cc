/*
 * Trims, compares, joins and lower-cases text byte by byte, independent of the locale. Only
 * trimming looks beyond ASCII, by matching whole UTF-8 sequences from a table; the case helpers
 * leave bytes above 0x7F as they are.
 */
#include "base/strings.h"

#include <array>

namespace wendry {

namespace {

// The white space characters beyond ASCII, UTF-8 encoded.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The range from '\t' to '\r' is 9 to 13, so it takes in line feed, vertical tab and form feed as
// well.
bool isASCIISpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Return the length of the white space character that `s` starts with (or, when `at_end`,
// ends with), or 0 when there is none.
size_t spaceLength(std::string_view s, bool at_end) {
  if (s.empty()) {
    return 0;
  }
  if (isASCIISpace(at_end ? s.back() : s.front())) {
    return 1;
  }
  auto matches = [&](std::string_view w) { return at_end ? s.ends_with(w) : s.starts_with(w); };
  // No entry begins or ends with another, so at most one can match and the table's order does not
  // matter.
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) {
      return w.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Each turn removes one character: a U+00A0 and then a space take off 2 bytes, then 1. Empty
  // text gives length 0, which ends both loops. The result still points into the caller's bytes.
  while (size_t n = spaceLength(s, false)) {
    s.remove_prefix(n);
  }
  while (size_t n = spaceLength(s, true)) {
    s.remove_suffix(n);
  }
  return s;
}

int HexDigitValue(char c) {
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

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so one part comes back unchanged and no
    // parts give an empty string.
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal sizes are also what allows the loop to index `b` by the length of `a`.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace wendry
