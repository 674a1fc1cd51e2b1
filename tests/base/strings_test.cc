/*
 * Checks the small string helpers on ASCII and UTF-8 input: trimming works on whole Unicode
 * characters, while lower-casing changes ASCII letters only.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The byte A0 alone is not valid UTF-8, although U+00A0 is a space, so trimming stops there. At
  // the other end the plain space goes and the stray C2 stays.
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\n\v\f\r", ""},
      {"ascii", "  a b \n", "a b"},
      {"no-break space", "\u00A0x\u00A0", "x"},
      {"next line", "\u0085x\u0085", "x"},
      {"ogham and wide spaces", "\u1680\u2000\u200Ax\u202F\u205F\u3000", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"inner space kept", "\u3000a\u00A0b\u3000", "a\u00A0b"},
      {"zero width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"invalid byte stops trimming", " \xA0x\xC2 ", "\xA0x\xC2"},
      {"multi-byte neighbours kept", "é €", "é €"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, SmallHelpers) {
  EXPECT_EQ(ToLowerASCII("MiXeD-É_Z09"), "mixed-É_z09");
  EXPECT_TRUE(StartsWith("<command-name>", "<command"));
  EXPECT_FALSE(StartsWith(" <command-name>", "<command"));
  EXPECT_TRUE(EndsWith("file.jsonl", ".jsonl"));
  EXPECT_FALSE(EndsWith("file.JSONL", ".jsonl"));
  // Empty items still count: "a", "" and "c" keep both separators, while an empty list gives an
  // empty string.
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
}

}  // namespace
}  // namespace wendry
