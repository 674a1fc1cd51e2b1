#include "base/terminal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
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

// Return the columns of code point `cp`: 0 for combining marks and zero-width characters, 2
// for the wide ranges terminals give two cells, 1 for the rest.
size_t codePointColumns(char32_t cp) {
  if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x20D0 && cp <= 0x20FF)) {
    return 0;
  }
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Walk `text` up to `limit` columns; return the bytes taken and set `used` to their columns.
size_t walkColumns(std::string_view text, size_t limit, size_t& used) {
  used = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    size_t cols = 1;
    if (c == '\t') {
      cols = 8 - used % 8;
    } else if (c >= 0x80) {
      char32_t cp = 0;
      len = utf8Sequence(text.substr(i), cp);
      if (len == 0) {
        len = 1;  // a stray byte: one cell, as its escaped form starts with one
      } else {
        cols = codePointColumns(cp);
      }
    }
    if (used + cols > limit) {
      break;
    }
    used += cols;
    i += len;
  }
  return i;
}

size_t sizeFromEnv(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  size_t value = 0;
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  if (ec != std::errc() || *end != '\0' || value == 0) {
    return fallback;
  }
  return value;
}

}  // namespace

size_t TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return sizeFromEnv("COLUMNS", 80);
}

size_t TerminalRows(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
    return size.ws_row;
  }
  return sizeFromEnv("LINES", 24);
}

bool ColorWanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') {
    return false;
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) {
    return false;
  }
  return IsTerminal(fd);
}

size_t DisplayColumns(std::string_view text) {
  size_t used = 0;
  walkColumns(text, static_cast<size_t>(-1), used);
  return used;
}

size_t FitColumns(std::string_view text, size_t columns) {
  size_t used = 0;
  return walkColumns(text, columns, used);
}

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
