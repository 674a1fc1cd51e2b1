/*
 * Turns a session transcript into a blog draft and a title into a URL slug. For the draft, the
 * fixed prompt and the transcript go to RunClaudeJSON, and the text in its result is stripped of a
 * code fence and decoded as a second JSON document. The slug is built separately, in three passes
 * over the title: filter characters, fold hyphens, trim the ends.
 */
#include "claude/blog.h"

#include "base/json.h"
#include "claude/claude_cli.h"
#include "claude/lessons.h"

#include <fmt/core.h>

namespace wendry {
namespace {

// The four keys in the closing format are the ones DecodeBlogResponse reads, so change both
// together.
constexpr std::string_view kBlogPrompt =
    "You are a technical blog writer. Analyze this coding session transcript and generate a "
    "blog post template.\n"
    "\n"
    "The blog post should:\n"
    "1. Have an engaging, descriptive title that captures what was accomplished\n"
    "2. Include a brief excerpt (1-2 sentences) summarizing the post\n"
    "3. Have relevant tags (3-5 tags like \"golang\", \"debugging\", \"refactoring\", etc.)\n"
    "4. Have structured content in markdown with these sections:\n"
    "   - ## Overview (brief intro to what the session accomplished)\n"
    "   - ## The Challenge (what problem was being solved)\n"
    "   - ## The Approach (how it was tackled, key decisions)\n"
    "   - ## Key Learnings (insights, tips, or patterns discovered)\n"
    "   - ## Conclusion (wrap up and potential next steps)\n"
    "\n"
    "Focus on the interesting technical aspects and learnings. Don't include mundane details.\n"
    "Keep the tone professional but conversational.\n"
    "\n"
    "Respond with ONLY a JSON object in this exact format:\n"
    "{\n"
    "  \"title\": \"Your Blog Title Here\",\n"
    "  \"excerpt\": \"A brief 1-2 sentence summary\",\n"
    "  \"tags\": [\"tag1\", \"tag2\", \"tag3\"],\n"
    "  \"content\": \"Full markdown content here...\"\n"
    "}";

Result<BlogGenerationResponse> DecodeBlogResponse(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  BlogGenerationResponse resp;
  json::ObjectDecoder d;
  d.Field("title", resp.Title);
  d.Field("excerpt", resp.Excerpt);
  d.Field("tags", resp.Tags);
  d.Field("content", resp.Content);
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return resp;
}

// Lower-case one code point the way a Unicode lower-casing does, as far as it matters for
// the slug: only results in a-z survive, and besides A-Z only the Kelvin sign (U+212A) and
// the dotted capital I (U+0130) lower-case into that range.
void AppendSlugChar(std::string& out, std::string_view title, size_t& i) {
  // Each path moves `i` forward by at least one byte, which is what ends the loop in generateSlug.
  unsigned char c = static_cast<unsigned char>(title[i]);
  if (c < 0x80) {
    ++i;
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    if (c == ' ') {
      c = '-';
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    }
    return;
  }
  // The two special characters are matched whole before the fallback drops bytes singly. Near the
  // end of the title substr returns fewer bytes, which simply do not match.
  if (title.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
    out += 'k';
    i += 3;
    return;
  }
  if (title.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    out += 'i';
    i += 2;
    return;
  }
  ++i;  // any other byte of a multi-byte character is dropped
}

}  // namespace

std::string_view BlogPrompt() {
  return kBlogPrompt;
}

// Errors from the run are passed on as they are, since RunClaudeJSON has already added its
// context; only a failure to read the inner JSON is wrapped here.
Result<BlogGenerationResponse> generateBlogWithClaude(const std::string& transcript) {
  auto resp = RunClaudeJSON(std::string(kBlogPrompt), transcript);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  auto blog = DecodeBlogResponse(stripMarkdownJSON(resp->Result));
  if (!blog) {
    return std::unexpected(blog.error().Wrap("failed to parse blog JSON"));
  }
  return blog;
}

// Folding has to follow filtering, because dropped characters can bring hyphens together: "C++ &
// Go" is kept as "c--go" and folded to "c-go".
std::string generateSlug(std::string_view title, std::string_view date) {
  std::string kept;
  kept.reserve(title.size());
  for (size_t i = 0; i < title.size();) {
    AppendSlugChar(kept, title, i);
  }
  std::string folded;
  folded.reserve(kept.size());
  for (char c : kept) {
    if (c == '-' && !folded.empty() && folded.back() == '-') {
      continue;
    }
    folded += c;
  }
  size_t begin = folded.find_first_not_of('-');
  size_t end = folded.find_last_not_of('-');
  // When nothing of the title survives, `begin` is npos and the slug is just "-" and the date.
  std::string slug = begin == std::string::npos ? "" : folded.substr(begin, end - begin + 1);
  slug += '-';
  slug += date;
  return slug;
}

}  // namespace wendry
