// The text forms in which every store backend keeps times and tag lists, and what the
// backends derive alike from a session's path and date.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "session/transcript_pages.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Times are kept as RFC 3339 text in UTC; a text that does not parse reads as the zero time.
inline std::string NowText() {
  Time now = Now();
  now.offset_seconds = 0;
  return FormatRFC3339(now);
}

inline Time ParseTimeText(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

inline std::string TagsText(const std::vector<std::string>& tags) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& tag : tags) {
    w.String(tag);
  }
  w.EndArray();
  return w.Take();
}

inline std::vector<std::string> ParseTags(const std::string& text) {
  std::vector<std::string> tags;
  auto v = json::Parse(text);
  if (v && v->is_array()) {
    for (const json::Value& e : v->as_array()) {
      if (e.is_string()) {
        tags.push_back(e.as_string());
      }
    }
  }
  return tags;
}

// Return the project of a log registered at `path`: the directory below ".claude/projects/"
// where the path has one, else the path's first directory when it is relative, else the
// directory that holds the log; "" for a bare file name.
std::string ProjectOfPath(std::string_view path);

// Return the position of `t` in listings: milliseconds since 1970 (the zero time for none).
int64_t DateKey(const Time& t);

// The spans of a transcript's messages as the store keeps them, and back.
std::string SpansBlob(const std::vector<MessageSpan>& spans);
std::vector<MessageSpan> SpansOf(std::string_view blob);

// The storage key of the session `id` of `user_id`.
inline std::string SessionKey(std::string_view user_id, std::string_view id) {
  return std::string(user_id) + "/" + std::string(id);
}

// The marks around a match in a search hit's snippet.
inline constexpr char kMatchOpen[] = "\u00ab";
inline constexpr char kMatchClose[] = "\u00bb";

// Return the failure of `expr` (a Result) from the enclosing function.
#define TRY(expr)                         \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (0)

}  // namespace wendry::server
