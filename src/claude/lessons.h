// Drawing lessons from session transcripts through `claude`: the prompt and the reading of
// its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/api_client.h"

namespace wendry {

// The prompt asking for suggestions, listing `existingRules` so none is proposed again.
std::string buildLessonsPrompt(const std::vector<std::string>& existingRules);

// The JSON inside a Markdown code fence, or `s` trimmed.
std::string stripMarkdownJSON(std::string_view s);

// Decode the model's answer {"suggestions":[...]}; an absent or null list stays absent.
Result<std::optional<std::vector<Suggestion>>> DecodeSuggestions(std::string_view text);

}  // namespace wendry
