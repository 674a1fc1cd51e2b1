// The dashboard's pages of synced sessions: the overview (recent sessions, tokens per day,
// totals per project and model), the list with its filters and search, and one session read
// page by page.
#pragma once

#include "server/pages.h"
#include "server/usage_report.h"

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

// How many days the overview's chart shows, up to today; how many recent sessions it lists.
inline constexpr int kChartDays = 30;
inline constexpr size_t kRecent = 10;

// Return the tokens (all four counts) and the cost of each of the kChartDays days up to
// `today` ("YYYY-MM-DD") as an inline SVG bar chart, from `days`, a report grouped by UTC day.
std::string TokenChart(const UsageReport& days, std::string_view today);

// What the overview shows of the user's token use: the last kChartDays days by day, and all
// of it by project and by model.
struct OverviewUsage {
  UsageReport by_day;
  UsageReport by_project;
  UsageReport by_model;
  std::string prices_date;
};

// The overview: the usage, and the `recent` sessions, newest first.
std::string OverviewPage(const PageFrame& frame, const OverviewUsage& usage,
                         const std::vector<SessionRecord>& recent, std::string_view today);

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
