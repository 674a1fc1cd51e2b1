// JSON string escaping and number formatting, shared by the Writer and Quote.
#include "base/json_escape.h"

#include "base/json_repair.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace wendry::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isLineSeparator(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' &&
         (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// The escaped form of each ASCII byte that is not plain (see kPlainByte), padded so that one
// is copied in a single 8-byte move; plain bytes stand for themselves. The forms of <, > and &
// are used only when HTML escaping is on: otherwise they are plain runs.
struct ASCIIEscape {
  char text[8];
  size_t len;
};
constexpr std::array<ASCIIEscape, 128> kASCIIEscapes = [] {
  std::array<ASCIIEscape, 128> table{};
  for (int c = 0; c < 128; ++c) {
    ASCIIEscape& e = table[c];
    auto set = [&](std::string_view text) {
      for (size_t k = 0; k < text.size(); ++k) {
        e.text[k] = text[k];
      }
      e.len = text.size();
    };
    switch (c) {
      case '"':
        set("\\\"");
        break;
      case '\\':
        set("\\\\");
        break;
      case '\n':
        set("\\n");
        break;
      case '\r':
        set("\\r");
        break;
      case '\t':
        set("\\t");
        break;
      case '\b':
        set("\\b");
        break;
      case '\f':
        set("\\f");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          set("\\u00");
          e.text[4] = kHex[c >> 4];
          e.text[5] = kHex[c & 0xF];
          e.len = 6;
        } else {
          e.text[0] = static_cast<char>(c);
          e.len = 1;
        }
    }
  }
  return table;
}();

// Append the escaped form of the ASCII byte `c`, or return false when it needs none.
bool appendASCIIEscape(std::string& out, unsigned char c, const WriterOptions& options) {
  bool html = c == '<' || c == '>' || c == '&';
  if (kASCIIEscapes[c].len == 1 || (html && !options.escape_html)) {
    return false;
  }
  out.append(kASCIIEscapes[c].text, kASCIIEscapes[c].len);
  return true;
}

// Append the non-ASCII character at `s[i]` (escaped or replaced as needed); return its length.
size_t appendNonASCII(std::string& out, std::string_view s, size_t i,
                      const WriterOptions& options) {
  size_t len = ValidUTF8Length(s, i);
  if (len == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (options.escape_line_separators && isLineSeparator(s, i)) {
    appendUnicodeEscape(out, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
    return 3;
  }
  out.append(s.substr(i, len));
  return len;
}

// Bytes of string content that can be copied as they are, whatever the options: printable
// ASCII other than the quote, the backslash and the characters HTML escaping may change.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// Return the index of the first byte at or after `i` that is not plain printable ASCII (see
// kPlainByte; <, > and & count as plain unless `html`). Long strings are mostly such runs,
// so they are scanned 16 bytes at a time where the processor allows.
size_t skipPlain(std::string_view s, size_t i, bool html) {
  const char* p = s.data();
  size_t n = s.size();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison catches both control bytes and bytes of 0x80 and above.
    __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      hit = _mm_or_si128(hit,
                         _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (!kPlainByte[c] && (html || (c != '<' && c != '>' && c != '&'))) {
      break;
    }
    ++i;
  }
  return i;
}

}  // namespace

// The output is written straight into room made for a block of input at a time: at most 6
// bytes for each byte.
void AppendEscaped(std::string& out, std::string_view s, const WriterOptions& options) {
  constexpr size_t kBlock = 64 << 10;
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  do {
    size_t stop = std::min(n, i + kBlock);
    size_t old = out.size();
    // A character may end up to 3 bytes past `stop`, and an escape is copied 8 bytes wide.
    out.resize_and_overwrite(old + 6 * (stop - i) + 32, [&](char* buf, size_t) {
      char* o = buf + old;
      while (i < stop) {
        size_t run = skipPlain(std::string_view(p, stop), i, options.escape_html);
        std::memcpy(o, p + i, run - i);
        o += run - i;
        i = run;
        if (i >= stop) {
          break;
        }
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
          const ASCIIEscape& e = kASCIIEscapes[c];
          std::memcpy(o, e.text, sizeof e.text);
          o += e.len;
          ++i;
          continue;
        }
        size_t len = ValidUTF8Length(s, i);
        if (len == 0) {
          std::memcpy(o, "\\ufffd", 6);
          o += 6;
          ++i;
        } else if (options.escape_line_separators && isLineSeparator(s, i)) {
          std::memcpy(o, p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
          o += 6;
          i += 3;
        } else {
          std::memcpy(o, p + i, len);
          o += len;
          i += len;
        }
      }
      return static_cast<size_t>(o - buf);
    });
  } while (i < n);
}

size_t AppendStringToken(std::string& out, std::string_view s, size_t i,
                         const WriterOptions& options) {
  out += '"';
  ++i;
  while (i < s.size()) {
    size_t run = skipPlain(s, i, options.escape_html);
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) {
      break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '\\') {
      out += '\\';
      ++i;
      if (i < s.size()) {
        unsigned char e = static_cast<unsigned char>(s[i]);
        if (e < 0x80) {
          out += static_cast<char>(e);
          ++i;
        } else {
          i += appendNonASCII(out, s, i, options);
        }
      }
      continue;
    }
    if (c >= 0x80) {
      i += appendNonASCII(out, s, i, options);
      continue;
    }
    if (!appendASCIIEscape(out, c, options)) {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return i;
}

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) {
    return "null";
  }
  // The shortest digits that read back as `d`, laid out in plain decimal unless the magnitude
  // is very small or very large.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Exponents are written without a leading zero: 1e-7, not 1e-07.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      sci.erase(n - 2, 1);
    }
    return sci;
  }
  size_t e_at = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::string digits;
  for (size_t k = pos; k < e_at; ++k) {
    if (sci[k] != '.') {
      digits += sci[k];
    }
  }
  int count = static_cast<int>(digits.size());
  if (digits == "0") {
    out += '0';
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<size_t>(exponent + 1 - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent + 1));
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, WriterOptions{});
  out += '"';
  return out;
}

}  // namespace wendry::json
