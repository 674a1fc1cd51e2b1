// Drawing lessons from session transcripts through `claude`, and pushing the suggested
// rules to the service for the user to approve.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendry {

struct Suggestion {
  std::string Scope;
  std::string Instruction;
  std::string Reasoning;
};

// The rules the user already has (GET /api/suggestions/context); empty on any failure.
std::vector<std::string> fetchExistingRules();

// The prompt asking for suggestions, listing `existingRules` so none is proposed again.
std::string buildLessonsPrompt(const std::vector<std::string>& existingRules);

// The JSON inside a Markdown code fence, or `s` trimmed.
std::string stripMarkdownJSON(std::string_view s);

// Decode the model's answer {"suggestions":[...]}; an absent or null list stays absent.
Result<std::optional<std::vector<Suggestion>>> DecodeSuggestions(std::string_view text);

// POST each suggestion to /api/suggestions (10 s limit each); the first failure ends it.
Result<void> pushSuggestions(const std::vector<Suggestion>& suggestions);

// Run the rest of the lessons flow over `text` (the existing rules already fetched) and
// return the exit status. Standard output carries only the result.
int RunLessonsFlow(const std::string& text, int sessions_analyzed, bool json_output, bool push,
                   const std::vector<std::string>& existing);

}  // namespace wendry
