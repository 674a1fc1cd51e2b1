/*
 * Builds the prompt that asks for lessons from a session and decodes the suggestions in the
 * answer. buildLessonsPrompt produces the request; the reply should pass through stripMarkdownJSON
 * before DecodeSuggestions, which parses its text as it stands and does not remove a code fence
 * itself.
 */
#include "claude/lessons.h"

#include "base/json.h"
#include "base/strings.h"

namespace wendry {
namespace {

// The "suggestions" key in this format is the one DecodeSuggestions looks up, so the two must
// change together.
constexpr std::string_view kLessonsPrompt =
    "Analyze this coding session transcript to extract actionable suggestions for future "
    "sessions.\n"
    "\n"
    "Look for moments where:\n"
    "1. The user corrected Claude's approach or output\n"
    "2. Claude made an assumption that was wrong\n"
    "3. A tool call failed and required retry\n"
    "4. The user expressed a preference for how things should be done\n"
    "5. Claude had to redo work due to misunderstanding\n"
    "\n"
    "For each lesson, generate a suggestion in this JSON format:\n"
    "{\n"
    "  \"suggestions\": [\n"
    "    {\n"
    "      \"scope\": \"global|project\",\n"
    "      \"instruction\": \"Imperative instruction like a CLAUDE.md entry\",\n"
    "      \"reasoning\": \"Brief explanation of what happened that led to this suggestion\"\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Guidelines for suggestions:\n"
    "- \"instruction\" must be imperative voice (\"Always X\", \"Never Y\", \"Prefer X over "
    "Y\")\n"
    "- \"instruction\" must be concise (1-2 sentences max)\n"
    "- \"scope\" should be \"global\" for user preferences/behavioral patterns, \"project\" for "
    "codebase-specific conventions\n"
    "- \"reasoning\" explains the source incident so the user can decide whether to approve\n"
    "- If no lessons found, return {\"suggestions\": []}\n"
    "\n"
    "Output ONLY valid JSON, no other text.";

// Opens with a blank line because the prompt above ends without a line break.
constexpr std::string_view kExistingRulesHeader =
    "\n\nIMPORTANT: The following rules already exist. Do NOT suggest duplicates or rules that "
    "are semantically equivalent:\n";

}  // namespace

// Each rule becomes one "- " line under the header; with no rules the header is left out as well.
std::string buildLessonsPrompt(const std::vector<std::string>& existingRules) {
  std::string prompt(kLessonsPrompt);
  if (!existingRules.empty()) {
    prompt += kExistingRulesHeader;
    for (const std::string& rule : existingRules) {
      prompt += "- ";
      prompt += rule;
      prompt += "\n";
    }
  }
  return prompt;
}

// The longer fence is tested first, since "```json" also starts with "```" and would otherwise
// leave "json" in the text. Opening and closing fences are removed independently, so an answer
// lacking one still loses the other. The last trim drops the line breaks beside them:
// "```json\n{}\n```" gives "{}".
std::string stripMarkdownJSON(std::string_view s) {
  s = TrimSpace(s);
  if (StartsWith(s, "```json")) {
    s.remove_prefix(7);
  } else if (StartsWith(s, "```")) {
    s.remove_prefix(3);
  }
  if (EndsWith(s, "```")) {
    s.remove_suffix(3);
  }
  return std::string(TrimSpace(s));
}

Result<std::optional<std::vector<Suggestion>>> DecodeSuggestions(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Stays without a value until the callback below fills it, so a caller must test it before use.
  std::optional<std::vector<Suggestion>> suggestions;
  json::ObjectDecoder d;
  d.Field("suggestions", [&](const json::Value& x) {
    return ReadRecordList(x, suggestions, DecodeSuggestionProposal);
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return suggestions;
}

}  // namespace wendry
