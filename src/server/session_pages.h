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

// What the sessions list was asked for.
struct SessionFilter {
  std::string project, since, until, q;
};

// Return `snippet` escaped, with each «match» as <mark>match</mark>.
std::string MarkedSnippet(std::string_view snippet);

// Return the tokens of each of the 30 days up to `today` ("YYYY-MM-DD") as an inline SVG
// bar chart, from each session's tokens on its date (in UTC).
std::string TokenChart(const std::vector<SessionRecord>& rows, std::string_view today);

// The overview: `rows` newest first.
std::string OverviewPage(const PageFrame& frame, const std::vector<SessionRecord>& rows,
                         std::string_view today);

// The list: `rows` as filtered by `filter` (or, with a query, `hits`), and a link to the next
// page when `next` is set (the query string of that page).
std::string SessionsPage(const PageFrame& frame, const SessionFilter& filter,
                         const std::vector<SessionRecord>& rows, const std::vector<SearchHit>& hits,
                         std::string_view next);

// One session: its header, `messages_html` (its messages `offset`... already rendered),
// links to the pages around (`per_page` messages a page of `total` messages), and a form
// that deletes it.
std::string SessionReadPage(const PageFrame& frame, const SessionRecord& row,
                            std::string_view messages_html, int64_t offset, int64_t per_page,
                            int64_t total);

// Return `s` percent-encoded for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace wendry::server
