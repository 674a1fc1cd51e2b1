// The dashboard's pages of synced sessions: the overview (recent sessions, tokens per day,
// totals per project and model), the list with its filters and search, and one session read
// page by page.
#pragma once

#include "server/pages.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// A session as the pages list it.
struct SessionRow {
  std::string ID;
  std::string Path;
  std::string Project;  // the first component of the path
  std::string Title;
  std::string Model;
  std::string Date;  // RFC 3339 as the log wrote it; "" when unknown
  int64_t DurationMinutes = 0;
  int64_t MessageCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t Size = 0;
};

// A search hit: where in which session, and the snippet with the match between « and ».
struct SearchHit {
  std::string SessionID;
  std::string Path;
  int64_t MessageIndex = 0;
  std::string Role;
  std::string Time;
  std::string Snippet;
};

// What the sessions list was asked for.
struct SessionFilter {
  std::string project, since, until, q;
};

// Return `snippet` escaped, with each «match» as <mark>match</mark>.
std::string MarkedSnippet(std::string_view snippet);

// Return the tokens of each of the 30 days up to `today` ("YYYY-MM-DD") as an inline SVG
// bar chart, from each row's tokens on its date.
std::string TokenChart(const std::vector<SessionRow>& rows, std::string_view today);

// The overview: `rows` newest first.
std::string OverviewPage(const PageFrame& frame, const std::vector<SessionRow>& rows,
                         std::string_view today);

// The list: `rows` as filtered by `filter` (or, with a query, `hits`), and a link to the next
// page when `next` is set (the query string of that page).
std::string SessionsPage(const PageFrame& frame, const SessionFilter& filter,
                         const std::vector<SessionRow>& rows, const std::vector<SearchHit>& hits,
                         std::string_view next);

// One session: its header, `messages_html` (its messages `offset`... already rendered), and
// links to the pages around, `per_page` messages a page of `total` messages.
std::string SessionPage(const PageFrame& frame, const SessionRow& row,
                        std::string_view messages_html, int64_t offset, int64_t per_page,
                        int64_t total);

// Return `s` percent-encoded for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace wendry::server
