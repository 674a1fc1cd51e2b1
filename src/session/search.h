// Searching session logs for the messages whose text holds a match: prompts, replies, tool
// inputs and tool results, numbered as the transcript numbers its messages.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "session/search_query.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendry {

// Which messages count.
struct SearchFilter {
  std::string role;           // "user", "assistant" or "tool" (tool inputs and results); "" any
  std::optional<Time> since;  // only messages stamped at or after it (none without a time)
};

// A message that matched. Its text is searched block by block, tool calls' inputs and results
// after the reply text they belong to; the first block that matches makes the hit.
struct MessageHit {
  size_t message = 0;   // the message's index in the transcript of its log, from 0
  Time time;            // the zero time when the log gave none
  std::string role;     // "user", "assistant" or "tool"
  std::string snippet;  // text around the match, line breaks as spaces, "..." where it was cut
  std::vector<TextMatch> matches;  // every match inside the snippet, by byte offsets in it
};

struct LogHits {
  std::string session_id;  // of the log, when it has hits
  std::vector<MessageHit> hits;
};

// The bytes of context a snippet shows before the match, and its usual length.
inline constexpr size_t kSnippetBefore = 40;
inline constexpr size_t kSnippetBytes = 120;

// Return the hits of the log at `path`, in message order. A log none of whose lines passes
// `matcher.MayMatch` is read once and never parsed; otherwise it is read again and parsed
// whole, since a message's number depends on every record before it. Fails as
// ParseTranscript does.
Result<LogHits> SearchLog(const std::string& path, const SearchMatcher& matcher,
                          const SearchFilter& filter);

// Search the logs at `paths` as SearchLog does, several at once on two threads, and call
// `emit(i, result)` for each in the order of `paths`, from the calling thread; stop early
// once `emit` returns false. `query` must compile.
void SearchLogs(const std::vector<std::string>& paths, const SearchQuery& query,
                const SearchFilter& filter,
                const std::function<bool(size_t, Result<LogHits>&&)>& emit);

// Return the snippet of `text` around `match`, with `matcher`'s further matches inside it.
MessageHit MakeSnippet(std::string_view text, TextMatch match, const SearchMatcher& matcher);

}  // namespace wendry
