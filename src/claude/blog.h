// Drafting a blog post from a session through `claude`: the prompt, the reading of its
// answer and the post's slug.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendry {

struct BlogGenerationResponse {
  std::string Title;
  std::string Excerpt;
  std::optional<std::vector<std::string>> Tags;
  std::string Content;
};

// The prompt asking `claude` for a post template.
std::string_view BlogPrompt();

// Ask `claude` for a post template over `transcript`.
Result<BlogGenerationResponse> generateBlogWithClaude(const std::string& transcript);

// The URL slug of `title`: lower case, spaces as "-", only [a-z0-9-], runs of "-" folded,
// trimmed of "-", then "-" and the local date as YYYYMMDD (`date`).
std::string generateSlug(std::string_view title, std::string_view date);

}  // namespace wendry
