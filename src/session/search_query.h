// What `search` looks for in session logs: a literal text or a regular expression, matched on
// the decoded text of messages, and the test on a log line's raw bytes that tells, before the
// line is parsed, that no text decoded from it can match.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wendry {

struct SearchQuery {
  std::string pattern;       // the literal text, or the regular expression
  bool regex = false;        // `pattern` is a POSIX extended regular expression
  bool ignore_case = false;  // letters match whatever their case (simple Unicode folding)
};

// A match as byte offsets into the text searched: [begin, end).
struct TextMatch {
  size_t begin = 0;
  size_t end = 0;
};

// A compiled query. Not for use by several threads at once: each thread compiles its own (the C
// library's regexec serialises callers of one compiled expression).
class SearchMatcher {
 public:
  // Compile `query`; fails (kBadInput) on an empty pattern or a regular expression that does
  // not compile, with the C library's reason.
  static Result<SearchMatcher> Compile(const SearchQuery& query);
  SearchMatcher(SearchMatcher&&) noexcept;
  SearchMatcher& operator=(SearchMatcher&&) noexcept;
  ~SearchMatcher();

  // Whether the raw JSON text `raw` may hold a match once its strings are decoded. False only
  // when no decoding of it can: the text is searched for a piece of the query that JSON
  // writers put down as it is (no quote, backslash, slash, control or non-ASCII character, and
  // none of `<>&`, which some writers escape as \u003c...). `raw` may be several whole lines:
  // the answer is then whether one of them may match, since no piece looked for holds a line
  // break (a JSON line writes its line breaks escaped).
  bool MayMatch(std::string_view raw) const;

  // Return the first match in `text` that starts at or after byte `from`.
  std::optional<TextMatch> Find(std::string_view text, size_t from = 0) const;

  // The piece of the query that MayMatch looks for; empty when every line must be parsed.
  const std::string& Prefilter() const;

 private:
  struct Impl;
  explicit SearchMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Return the code point `c` folds to for case-insensitive matching: the lower case of its
// upper case (so KELVIN SIGN and "k", LONG S and "s" are one), except the dotted and dotless
// I of Turkish, which simple case folding leaves alone.
char32_t FoldCase(char32_t c);

}  // namespace wendry
