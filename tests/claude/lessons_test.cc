// The lessons prompt and the decoding of the model's suggestions.
#include "claude/lessons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry {
namespace {

TEST(StripMarkdownJSONTest, RemovesOneFence) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // White space is trimmed outside the fences and again inside them, including Unicode spaces such
  // as U+00A0. The tag is matched in lower case only, so "JSON" stays in the text. Six backticks
  // are one opening and one closing fence, which leaves nothing. A fence is recognised only at the
  // very start or end, so leading prose keeps the opening one.
  const Case cases[] = {
      {"json fence", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"bare fence", "```\n{}\n```", "{}"},
      {"white space around and inside", " \n\t```json  {} \n```\n ", "{}"},
      {"unicode white space", "\xC2\xA0{}\xE3\x80\x80", "{}"},
      {"no fence", "  {\"suggestions\": []}\n", "{\"suggestions\": []}"},
      {"capital JSON is not a tag", "```JSON\n{}\n```", "JSON\n{}"},
      {"opening only", "```json\n{}", "{}"},
      {"closing only", "{}\n```", "{}"},
      {"json glued to the object", "```json{}```", "{}"},
      {"only one fence each side", "``````", ""},
      {"text before the fence stays", "Here:\n```json\n{}\n```", "Here:\n```json\n{}"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripMarkdownJSON(c.in), c.want);
  }
}

TEST(DecodeSuggestionsTest, Lists) {
  // The result has two layers: the outer one tells whether decoding worked, the inner one whether
  // a list was given. An empty list is therefore different from no list.
  auto empty = DecodeSuggestions(R"({"suggestions": []})");
  ASSERT_TRUE(empty) << empty.error().message;
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // A null document, a null list and a missing key all decode without error but yield no list.
  for (const char* absent : {"{}", R"({"suggestions": null})", "null", R"({"other": [1]})"}) {
    SCOPED_TRACE(absent);
    auto r = DecodeSuggestions(absent);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->has_value());
  }

  // Keys match in any letter case and unknown ones are skipped. A null element still takes its
  // place in the list, as a suggestion with empty fields, and a null field reads as empty text.
  auto list = DecodeSuggestions(
      R"({"Suggestions": [{"SCOPE": "project", "instruction": "Use tabs", "reasoning": "asked",)"
      R"( "extra": 1}, null, {"scope": null, "instruction": "B"}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_TRUE(list->has_value());
  const std::vector<Suggestion>& s = **list;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Scope, "project");
  EXPECT_EQ(s[0].Instruction, "Use tabs");
  EXPECT_EQ(s[0].Reasoning, "asked");
  EXPECT_EQ(s[1].Scope, "");
  EXPECT_EQ(s[1].Instruction, "");
  EXPECT_EQ(s[2].Scope, "");
  EXPECT_EQ(s[2].Instruction, "B");
}

TEST(DecodeSuggestionsTest, Failures) {
  // Nothing may stand around the JSON value, and wrong types are errors at each level: the
  // document, the list, its elements and their fields. The "JSON" row is the text
  // stripMarkdownJSON leaves behind when the tag is in capitals.
  const char* cases[] = {
      R"(Here you go: {"suggestions": []})",
      R"({"suggestions": []} Hope this helps)",
      "JSON\n{\"suggestions\": []}",
      R"({"suggestions": {}})",
      R"({"suggestions": ["Always X"]})",
      R"({"suggestions": [{"scope": 1}]})",
      R"([{"scope": "global"}])",
      R"("text")",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = DecodeSuggestions(text);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(LessonsPromptTest, BasePromptAndExistingRules) {
  const std::string base = buildLessonsPrompt({});
  EXPECT_EQ(base.size(), 1111u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(base.rfind("Analyze this coding session transcript to extract actionable suggestions "
                       "for future sessions.\n\nLook for moments where:\n1. ",
                       0),
            0u);
  EXPECT_NE(base.find("\n      \"scope\": \"global|project\",\n"), std::string::npos);
  EXPECT_NE(base.find("\n- If no lessons found, return {\"suggestions\": []}\n\n"),
            std::string::npos);
  EXPECT_TRUE(base.ends_with("\n\nOutput ONLY valid JSON, no other text."));

  const std::string header =
      "\n\nIMPORTANT: The following rules already exist. Do NOT suggest duplicates or rules that "
      "are semantically equivalent:\n";
  // Checks the test's own copy of the header, on which the comparisons below are built.
  ASSERT_EQ(header.size(), 117u);
  // Rules are added after the base prompt as they are, one per line, without escaping the angle
  // brackets. An empty rule still gets its "- " line.
  EXPECT_EQ(buildLessonsPrompt({"Use tabs", "Never <guess>"}),
            base + header + "- Use tabs\n- Never <guess>\n");
  EXPECT_EQ(buildLessonsPrompt({""}), base + header + "- \n");
}

}  // namespace
}  // namespace wendry
