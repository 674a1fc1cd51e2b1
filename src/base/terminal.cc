#include "base/terminal.h"

#include <unistd.h>

namespace wendry {
namespace {

// Return the length of the valid UTF-8 sequence at the start of `s` (not empty, first byte
// 0x80 or above) and its code point in `cp`; 0 when it is not valid (overlong, a surrogate,
// beyond U+10FFFF, cut short).
size_t utf8Sequence(std::string_view s, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void appendHex(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

}  // namespace

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

void AppendEscapedControls(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain text are copied whole: logs are mostly printable ASCII.
    size_t start = i;
    while (i < text.size()) {
      auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n' && c != '\t') || c >= 0x7F) {
        break;
      }
      ++i;
    }
    out.append(text, start, i - start);
    if (i == text.size()) {
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      appendHex(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = utf8Sequence(text.substr(i), cp);
    if (len == 0) {
      appendHex(out, c);
      ++i;
    } else if (cp <= 0x9F) {
      appendHex(out, static_cast<unsigned>(cp));
      i += len;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscapedControls(out, text);
  return out;
}

void WriteShown(std::FILE* out, std::string_view text) {
  if (!IsTerminal(::fileno(out))) {
    std::fwrite(text.data(), 1, text.size(), out);
    return;
  }
  std::string shown = EscapeControls(text);
  std::fwrite(shown.data(), 1, shown.size(), out);
}

}  // namespace wendry
