/*
 * Checks how text is prepared for a terminal: control characters turn into visible hex, widths are
 * counted in columns, and text is cut at a column limit. The first two tests run tables of byte
 * strings. The last one sends an escape sequence through a real stdio stream and reads it back
 * unchanged.
 */
#include "base/terminal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace wendry {
namespace {

TEST(EscapeControlsTest, ControlsBecomeHexAndTextStays) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The C0 row passes its length, 7, because a plain literal would end at the leading NUL. A
  // well-formed C1 character is shown as one code, so \xc2\x80 gives \x80, while malformed
  // sequences are escaped byte by byte.
  const Case cases[] = {
      {"plain", "a b ~ {}", "a b ~ {}"},
      {"line feed and tab stay", "a\tb\nc\n", "a\tb\nc\n"},
      {"C0 controls", std::string("\0\x01\x1b\x1f\r\x0b\x0c", 7),
       "\\x00\\x01\\x1b\\x1f\\x0d\\x0b\\x0c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 first and last", "\xc2\x80|\xc2\x9f", "\\x80|\\x9f"},
      {"printable Latin-1 after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"three and four bytes", "\xe2\x86\x92\xf0\x9f\x99\x82", "\xe2\x86\x92\xf0\x9f\x99\x82"},
      {"lone 8-bit CSI",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"cut sequence at the end", "ok\xe2\x86", "ok\\xe2\\x86"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a bad lead keeps the next character", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.text), c.want);
  }
}

TEST(DisplayColumnsTest, CountsCellsAndCutsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    size_t fit_in_4;  // bytes of the longest start that fits 4 columns
  };
  // In the tab row "ab" fills 2 columns, the tab moves on to column 8 and "c" makes 9; within 4
  // columns the tab does not fit, so the cut falls after 2 bytes.
  const Case cases[] = {
      {"ASCII", "abcdef", 6, 4},
      {"two-byte letters", "caf\xc3\xa9!", 5, 5},
      {"wide characters", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6, 6},
      {"emoji", "\xf0\x9f\x99\x82\xf0\x9f\x99\x82\xf0\x9f\x99\x82", 6, 8},
      {"combining mark",
       "e\xcc\x81"
       "e\xcc\x81"
       "e\xcc\x81",
       3, 9},
      {"tab to the next stop", "ab\tc", 9, 2},
      {"stray byte", "\xff\xfe", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayColumns(c.text), c.columns);
    EXPECT_EQ(FitColumns(c.text, 4), c.fit_in_4);
  }
}

TEST(WriteShownTest, AFileGetsTheBytes) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  PrintShown(f, "{}|{}", "\x1b[2J", 7);
  // A stream that was just written must be repositioned before it is read.
  std::rewind(f);
  char buffer[32] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, n), "\x1b[2J|7");
}

}  // namespace
}  // namespace wendry
