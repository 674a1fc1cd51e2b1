// Drafting a blog post from a session through `claude` and creating it on the service.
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

struct BlogTemplate {
  std::string Title;
  std::string Slug;
  std::string Content;
  std::string Excerpt;
  std::optional<std::vector<std::string>> Tags;
  bool IsDraft = true;
  std::string Tool;
  std::string Model;
  int64_t Duration = 0;
};

// The prompt asking `claude` for a post template.
std::string_view BlogPrompt();

// Ask `claude` for a post template over `transcript`.
Result<BlogGenerationResponse> generateBlogWithClaude(const std::string& transcript);

// The URL slug of `title`: lower case, spaces as "-", only [a-z0-9-], runs of "-" folded,
// trimmed of "-", then "-" and the local date as YYYYMMDD (`date`).
std::string generateSlug(std::string_view title, std::string_view date);

// The body of the post request, keys sorted.
std::string EncodePostBody(const BlogTemplate& t, std::string_view session_id);

// POST the draft to /api/posts.
Result<void> pushBlogToAPI(const BlogTemplate& t, const std::string& session_path);

// The whole `transcript --blog` flow for one log; returns the exit status.
int runBlogGeneration(const std::string& path);

}  // namespace wendry
