/*
 * Builds the dashboard's HTML as strings: an overview of token use and cost, a list of sessions
 * with search, and a page for reading one session. The page functions take records and reports
 * already fetched, put together fragments from the helpers (tables, links, a chart) and hand the
 * body to RenderPage with the caller's frame. Nothing is kept between calls, so no order of calls
 * matters. Text from records or filters goes through EscapeHTML or QueryEscape where it enters the
 * markup; ready-made fragments go in as they are, so escaping happens once, at the innermost step.
 */
#include "server/session_pages.h"

#include "base/time.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace wendry::server {
namespace {

// A date as "2026-01-02 10:30" in its own zone, "" for the zero time.
std::string shortDate(const Time& t) {
  return t.IsZero() ? "" : FormatDateHHMM(t);
}

// 1234567 as "1,234,567".
std::string count(int64_t n) {
  // Group the digits of the magnitude and put the sign on last, so that the sign never counts as a
  // digit: -123456 becomes "-123,456", not "-,123,456".
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left, counting that digit.
    // For "123456" that holds at i = 0 (6 left) and i = 3 (3 left); the test i > 0 drops the
    // first, which would lead the number.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The ID is percent-encoded because it is a segment of the path, while the label is HTML text. A
// session without a title shows its path, so the link always takes its text from the record.
std::string sessionLink(const SessionRecord& r) {
  return fmt::format("<a href=\"/dashboard/sessions/{}\">{}</a>", QueryEscape(r.ID),
                     EscapeHTML(r.Title.empty() ? r.Path : r.Title));
}

std::string sessionTable(const std::vector<SessionRecord>& rows, size_t limit) {
  std::string html =
      "<div class=\"table\"><table><tr><th>Session</th><th>Project</th><th>Date</th>"
      "<th class=\"num\">Messages</th><th class=\"num\">Tokens</th></tr>\n";
  // `limit` caps the rows shown, not the rows passed: the overview cuts the list at kRecent, while
  // the sessions page passes the full size.
  for (size_t i = 0; i < rows.size() && i < limit; ++i) {
    const SessionRecord& r = rows[i];
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"num\">{}</td><td "
        "class=\"num\">{}</td></tr>\n",
        sessionLink(r), EscapeHTML(r.Project), EscapeHTML(shortDate(r.Date)), count(r.MessageCount),
        count(r.InputTokens + r.OutputTokens));
  }
  return html + "</table></div>\n";
}

// `cost` in dollars to the cent, as "$12.35".
std::string dollars(const Cost& cost) {
  return "$" + FormatDollars(cost, 2);
}

// A table of token use and cost per group of `report` (per project or per model), the
// costliest first. `sessions` adds the column of sessions, which only a grouping by model
// can give: a session of two models counts in both.
std::string usageTable(std::string_view heading, std::string_view column, const UsageReport& report,
                       bool sessions) {
  // Sort pointers, since the report is const and its groups hold lists of their own; they stay
  // valid because the report outlives this call.
  std::vector<const GroupUsage*> sorted;
  for (const GroupUsage& g : report.Groups) {
    sorted.push_back(&g);
  }
  // Costs are compared in whole picodollars, so groups that both print as "$0.00" still sort by
  // their true cost. Equal costs, such as those of models without a price, fall back to total
  // tokens, and full ties keep the report's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const GroupUsage* a, const GroupUsage* b) {
    if (a->EstimatedCost.picodollars != b->EstimatedCost.picodollars) {
      return a->EstimatedCost.picodollars > b->EstimatedCost.picodollars;
    }
    return TotalTokens(a->Tokens) > TotalTokens(b->Tokens);
  });
  // `heading` and `column` go in unescaped: pass literals, as OverviewPage does. The sessions
  // heading here and its cell below depend on the same flag, which keeps the columns aligned.
  std::string html = fmt::format(
      "<section><h2>By {}</h2><div class=\"table\"><table><tr><th>{}</th>{}"
      "<th class=\"num\">Input</th><th class=\"num\">Output</th>"
      "<th class=\"num\">Cache write</th><th class=\"num\">Cache read</th>"
      "<th class=\"num\">Cost</th></tr>\n",
      heading, column, sessions ? "<th class=\"num\">Sessions</th>" : "");
  for (const GroupUsage* g : sorted) {
    const ScanTokens t = g->Tokens.Value();
    int64_t session_count = 0;
    for (const ModelUsage& m : g->Models) {
      session_count += m.Sessions;
    }
    html += fmt::format(
        "<tr><td>{}</td>{}<td class=\"num\">{}</td><td class=\"num\">{}</td>"
        "<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td></tr>\n",
        g->Key.empty() ? "<span class=\"muted\">unknown</span>" : EscapeHTML(g->Key),
        sessions ? fmt::format("<td class=\"num\">{}</td>", count(session_count)) : "",
        count(t.input), count(t.output), count(t.cache_creation), count(t.cache_read),
        dollars(g->EstimatedCost));
  }
  return html + "</table></div></section>\n";
}

}  // namespace

// Keeps the unreserved characters of a URL and writes each other byte as %XX, so a space is "%20"
// and not "+", and the result fits both a path segment and a query value. No quote, ampersand or
// angle bracket survives, so it needs no EscapeHTML inside an attribute.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: where char is signed, a byte from 0x80 up would be negative and c
  // >> 4 would index before kHex. The two bytes of "é" become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Turns « and » into mark tags in one pass, with `open` keeping the tags paired: a second « inside
// a mark, or a » outside one, is copied as text. Thus "«a» b»" gives "<mark>a</mark> b»".
std::string MarkedSnippet(std::string_view snippet) {
  // Escaped first, then marked: the marks are the only markup, whatever the snippet holds.
  std::string escaped = EscapeHTML(snippet);
  std::string out;
  bool open = false;
  for (size_t i = 0; i < escaped.size();) {
    // Each guillemet is two bytes in UTF-8, hence the length compared and the step of 2; other
    // characters are copied byte by byte.
    if (escaped.compare(i, 2, "\u00ab") == 0 && !open) {
      out += "<mark>";
      open = true;
      i += 2;
    } else if (escaped.compare(i, 2, "\u00bb") == 0 && open) {
      out += "</mark>";
      open = false;
      i += 2;
    } else {
      out += escaped[i++];
    }
  }
  // A snippet may end before its closing mark; an element left open would highlight what follows
  // it on the page.
  if (open) {
    out += "</mark>";
  }
  return out;
}

// Draws the kChartDays days that end with `today`, whose first ten characters must be a date;
// otherwise there is no chart.
std::string TokenChart(const UsageReport& days, std::string_view today) {
  auto last = DayNumber(today.substr(0, 10));
  if (!last) {
    return "";
  }
  // Both ends count, hence the + 1: with 30 days ending on day 100, the first is day 71, at index
  // 0.
  const int64_t first = *last - kChartDays + 1;
  std::vector<int64_t> tokens(kChartDays, 0);
  std::vector<Cost> costs(kChartDays);
  for (const GroupUsage& g : days.Groups) {
    auto day = DayNumber(std::string_view(g.Key).substr(0, 10));
    // Groups outside the window or without a readable date are skipped, which also keeps the
    // indexes below in range. Days without a group stay at zero and still get a bar.
    if (day && *day >= first && *day <= *last) {
      tokens[*day - first] = TotalTokens(g.Tokens);
      costs[*day - first] = g.EstimatedCost;
    }
  }
  // Bars are scaled in doubles: a day's tokens times the height could overflow an int64.
  const int64_t top = std::max<int64_t>(1, *std::max_element(tokens.begin(), tokens.end()));
  constexpr int kWidth = 600, kHeight = 120, kBar = kWidth / kChartDays;
  std::string svg = fmt::format(
      "<svg class=\"chart\" viewBox=\"0 0 {} {}\" role=\"img\" aria-labelledby=\"chart-title\">"
      "<title id=\"chart-title\">Tokens per day (UTC), {} to {}</title>"
      "<line x1=\"0\" y1=\"{}\" x2=\"{}\" y2=\"{}\"></line>",
      kWidth, kHeight + 20, FormatDay(first), FormatDay(*last), kHeight, kWidth, kHeight);
  for (int i = 0; i < kChartDays; ++i) {
    // With a top of 200 tokens, a day of 50 gets 0.25 * 120 = 30 units, and its y is 120 - 30 =
    // 90, since SVG counts y downwards. The top is at least 1, so a window without use does not
    // divide by zero, and negative counts are clamped because a rect takes no negative height.
    const auto h = static_cast<int64_t>(static_cast<double>(std::max<int64_t>(tokens[i], 0)) /
                                        static_cast<double>(top) * kHeight);
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{}: {} tokens, {}</title>"
        "</rect>",
        i * kBar + 1, kHeight - h, kBar - 2, h, FormatDay(first + i), count(tokens[i]),
        dollars(costs[i]));
  }
  svg += fmt::format(
      "<text x=\"0\" y=\"{0}\">{1}</text><text x=\"{2}\" y=\"{0}\" "
      "text-anchor=\"end\">{3}</text></svg>\n",
      kHeight + 17, FormatDay(first).substr(5), kWidth, FormatDay(*last).substr(5));
  return svg;
}

std::string OverviewPage(const PageFrame& frame, const OverviewUsage& usage,
                         const std::vector<SessionRecord>& recent, std::string_view today) {
  // The totals in the opening sentence come from the grouping by model, which also supplies the
  // list of models without a price.
  const UsageReport& all = usage.by_model;
  const ScanTokens t = all.Tokens.Value();
  std::string html = "<h1>Overview</h1>\n";
  html += fmt::format(
      "<p>{} tokens in all: {} input, {} output, {} cache write and {} cache read tokens, an "
      "estimated {} at the prices of {}.</p>\n",
      count(TotalTokens(all.Tokens)), count(t.input), count(t.output), count(t.cache_creation),
      count(t.cache_read), dollars(all.EstimatedCost), EscapeHTML(usage.prices_date));
  html += fmt::format(
      "<section><h2>Tokens per day</h2>\n<p class=\"muted\">{} tokens, an estimated {}, in the "
      "last {} days.</p>\n",
      count(TotalTokens(usage.by_day.Tokens)), dollars(usage.by_day.EstimatedCost), kChartDays);
  html += TokenChart(usage.by_day, today) + "</section>\n";
  html += "<section><h2>Recent sessions</h2>\n";
  if (recent.empty()) {
    html += "<p class=\"muted\">No session synced yet: run <code>wendry sync</code>.</p>\n";
  } else {
    html +=
        sessionTable(recent, kRecent) + "<p><a href=\"/dashboard/sessions\">All sessions</a></p>\n";
  }
  html += "</section>\n";
  html += usageTable("project", "Project", usage.by_project, false);
  html += usageTable("model", "Model", usage.by_model, true);
  if (!all.UnknownModels.empty()) {
    std::string names;
    for (const std::string& m : all.UnknownModels) {
      names += (names.empty() ? "" : ", ") + EscapeHTML(m.empty() ? "(none)" : m);
    }
    html += "<p class=\"muted\">Models without a price, costed at $0: " + names + ".</p>\n";
  }
  return RenderPage(frame, html);
}

std::string SessionsPage(const PageFrame& frame, const SessionFilter& filter,
                         const std::vector<SessionRecord>& rows, const std::vector<SearchHit>& hits,
                         std::string_view next) {
  std::string html = "<h1>Sessions</h1>\n";
  html += fmt::format(
      "<form class=\"filters\" method=\"get\" action=\"/dashboard/sessions\" role=\"search\">"
      "<label for=\"q\">Search<input type=\"search\" id=\"q\" name=\"q\" value=\"{}\"></label>"
      "<label for=\"project\">Project<input type=\"text\" id=\"project\" name=\"project\" "
      "value=\"{}\"></label>"
      "<label for=\"since\">Since<input type=\"date\" id=\"since\" name=\"since\" value=\"{}\">"
      "</label><label for=\"until\">Until<input type=\"date\" id=\"until\" name=\"until\" "
      "value=\"{}\"></label><button type=\"submit\">Show</button></form>\n",
      EscapeHTML(filter.q), EscapeHTML(filter.project), EscapeHTML(filter.since),
      EscapeHTML(filter.until));
  if (!filter.q.empty()) {
    html += fmt::format("<h2>Matches for “{}”</h2>\n", EscapeHTML(filter.q));
    if (hits.empty()) {
      html += "<p class=\"muted\">Nothing found.</p>\n";
    }
    html += "<ol class=\"hits\">\n";
    for (const SearchHit& h : hits) {
      // The message index goes in twice because a browser does not send the fragment: `at` carries
      // it in the request, and "#m" names the element to scroll to.
      html += fmt::format(
          "<li><a href=\"/dashboard/sessions/{}?at={}#m{}\">{}</a> <span class=\"muted\">{} · "
          "{}</span><br><span class=\"snippet\">{}</span></li>\n",
          QueryEscape(h.SessionID), h.MessageIndex, h.MessageIndex, EscapeHTML(h.Path),
          EscapeHTML(h.Role), EscapeHTML(shortDate(h.At)), MarkedSnippet(h.Snippet));
    }
    html += "</ol>\n";
  }
  // Without a search the table or "No sessions." appears; with one, rows are shown after the hits
  // if there are some, and their absence is not mentioned.
  if (filter.q.empty() || !rows.empty()) {
    if (rows.empty()) {
      html += "<p class=\"muted\">No sessions.</p>\n";
    } else {
      html += sessionTable(rows, rows.size());
    }
  }
  if (!next.empty()) {
    // `next` is a whole query string, already encoded; EscapeHTML only makes its "&" fit the
    // attribute.
    html +=
        "<nav class=\"pager\" aria-label=\"Pages\"><a rel=\"next\" href=\"/dashboard/sessions?" +
        EscapeHTML(next) + "\">Next page</a></nav>\n";
  }
  return RenderPage(frame, html);
}

// `messages_html` is inserted as it is, so the caller must have escaped the messages in it.
std::string SessionReadPage(const PageFrame& frame, const SessionRecord& row,
                            std::string_view messages_html, int64_t offset, int64_t per_page,
                            int64_t total) {
  std::string html = "<h1>" + EscapeHTML(row.Title.empty() ? row.Path : row.Title) + "</h1>\n";
  html += fmt::format(
      "<p class=\"muted\"><code>{}</code> · {} · {} · {} messages · {} minutes · {} input, {} "
      "output tokens</p>\n",
      EscapeHTML(row.Path), EscapeHTML(shortDate(row.Date)), EscapeHTML(row.Model),
      count(row.MessageCount), count(row.DurationMinutes), count(row.InputTokens),
      count(row.OutputTokens));
  // Deleting is a POST form that carries the frame's CSRF token, so following a link cannot
  // trigger it.
  html += fmt::format(
      "<form method=\"post\" action=\"/dashboard/sessions/{}/delete\">{}"
      "<button class=\"danger\" type=\"submit\">Delete this session</button></form>\n",
      QueryEscape(row.ID), CSRFField(frame.csrf));
  // Pages count from 1 and the last may be partly filled: offset 100 at 50 a page is page 3, and
  // 101 messages make (101 + 49) / 50 = 3 pages. No messages still make one page, and a `per_page`
  // of zero or less counts as a single page instead of dividing by it.
  const int64_t page = per_page > 0 ? offset / per_page + 1 : 1;
  const int64_t pages = per_page > 0 ? std::max<int64_t>(1, (total + per_page - 1) / per_page) : 1;
  // Built once and placed both above and below the messages; it stays empty when there is one
  // page.
  std::string pager;
  if (pages > 1) {
    pager = "<nav class=\"pager\" aria-label=\"Pages\">";
    if (page > 1) {
      pager += fmt::format("<a rel=\"prev\" href=\"?page={}\">Previous</a>", page - 1);
    }
    pager += fmt::format("<span>Page {} of {}</span>", page, pages);
    if (page < pages) {
      pager += fmt::format("<a rel=\"next\" href=\"?page={}\">Next</a>", page + 1);
    }
    pager += "</nav>\n";
  }
  html += pager;
  html += messages_html;
  html += pager;
  return RenderPage(frame, html);
}

}  // namespace wendry::server
