// Blog slugs and the prompt.
#include "claude/blog.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry {
namespace {

TEST(GenerateSlugTest, KeepsLowerCaseLettersDigitsAndSingleHyphens) {
  struct Case {
    const char* name;
    std::string title;
    std::string want;
  };
  // Letters are lower-cased before the filter, which is why the Kelvin sign survives as "k" while
  // é is dropped without a substitute. In "C++ - a tour" the pluses go, and the run of space,
  // hyphen, space shrinks to one hyphen. The hyphen before the date is added even when nothing of
  // the title is left, so an empty title gives "-20250115".
  const Case cases[] = {
      {"punctuation", "Hello, World: Part 2!", "hello-world-part-2-20250115"},
      {"double space", "Fix  the   bug", "fix-the-bug-20250115"},
      {"space next to a hyphen", "C++ - a tour", "c-a-tour-20250115"},
      {"hyphens at both ends", "--Lead and trail-- ", "lead-and-trail-20250115"},
      {"tabs and underscores go", "snake_case\tTab", "snakecasetab-20250115"},
      {"accents go", "Caf\xC3\xA9 Cr\xC3\xA8me", "caf-crme-20250115"},
      {"non-Latin only",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C", "-20250115"},
      {"Kelvin sign lower-cases to k",
       "\xE2\x84\xAA"
       "elvin",
       "kelvin-20250115"},
      {"dotted capital I", "\xC4\xB0stanbul", "istanbul-20250115"},
      {"no-break space is not a space",
       "a\xC2\xA0"
       "b",
       "ab-20250115"},
      {"empty", "", "-20250115"},
      {"digits only", "2025", "2025-20250115"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generateSlug(c.title, "20250115"), c.want);
  }
}

TEST(BlogPromptTest, Bytes) {
  std::string_view prompt = BlogPrompt();
  // The exact size backs up the checks of the start, the ending and one inner line: a change
  // elsewhere that alters the length fails here.
  EXPECT_EQ(prompt.size(), 1058u);
  EXPECT_TRUE(
      prompt.starts_with("You are a technical blog writer. Analyze this coding session "
                         "transcript and generate a blog post template.\n\n"));
  EXPECT_NE(prompt.find("\n   - ## Conclusion (wrap up and potential next steps)\n\n"),
            std::string_view::npos);
  EXPECT_TRUE(prompt.ends_with("\n  \"content\": \"Full markdown content here...\"\n}"));
}

}  // namespace
}  // namespace wendry
