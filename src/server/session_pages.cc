#include "server/session_pages.h"

#include "base/time.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace wendry::server {
namespace {

constexpr int kChartDays = 30;
constexpr size_t kRecent = 10;

// A date as "2026-01-02 10:30" in its own zone, "" for the zero time.
std::string shortDate(const Time& t) {
  return t.IsZero() ? "" : FormatDateHHMM(t);
}

// 1234567 as "1,234,567".
std::string count(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string sessionLink(const SessionRecord& r) {
  return fmt::format("<a href=\"/dashboard/sessions/{}\">{}</a>", QueryEscape(r.ID),
                     EscapeHTML(r.Title.empty() ? r.Path : r.Title));
}

std::string sessionTable(const std::vector<SessionRecord>& rows, size_t limit) {
  std::string html =
      "<div class=\"table\"><table><tr><th>Session</th><th>Project</th><th>Date</th>"
      "<th class=\"num\">Messages</th><th class=\"num\">Tokens</th></tr>\n";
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

// Days since 1970-01-01 of "YYYY-MM-DD", or nothing.
std::optional<int64_t> dayNumber(std::string_view date) {
  auto t = ParseRFC3339(std::string(date.substr(0, 10)) + "T00:00:00Z");
  if (date.size() < 10 || !t) {
    return std::nullopt;
  }
  return t->unix_seconds / 86400;
}

std::string dayText(int64_t day) {
  return FormatRFC3339(Time{.unix_seconds = day * 86400, .nanos = 0, .offset_seconds = 0}, true)
      .substr(0, 10);
}

// A table of token totals by `key` of each row, largest first; the cost column waits for a
// price table.
template <typename Key>
std::string totalsTable(std::string_view heading, std::string_view column,
                        const std::vector<SessionRecord>& rows, Key key) {
  struct Total {
    int64_t sessions = 0, input = 0, output = 0;
  };
  std::map<std::string, Total> totals;
  for (const SessionRecord& r : rows) {
    Total& t = totals[key(r)];
    ++t.sessions;
    t.input += r.InputTokens;
    t.output += r.OutputTokens;
  }
  std::vector<std::pair<std::string, Total>> sorted(totals.begin(), totals.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.input + a.second.output > b.second.input + b.second.output;
  });
  std::string html = fmt::format(
      "<section><h2>By {0}</h2><div class=\"table\"><table><tr><th>{1}</th>"
      "<th class=\"num\">Sessions</th><th class=\"num\">Input</th><th class=\"num\">Output</th>"
      "<th class=\"num\">Cost</th></tr>\n",
      heading, column);
  for (const auto& [name, t] : sorted) {
    html += fmt::format(
        "<tr><td>{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td><td "
        "class=\"num\">{}</td><td class=\"num muted\">–</td></tr>\n",
        name.empty() ? "<span class=\"muted\">unknown</span>" : EscapeHTML(name), count(t.sessions),
        count(t.input), count(t.output));
  }
  return html + "</table></div></section>\n";
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

std::string MarkedSnippet(std::string_view snippet) {
  // Escaped first, then marked: the marks are the only markup, whatever the snippet holds.
  std::string escaped = EscapeHTML(snippet);
  std::string out;
  bool open = false;
  for (size_t i = 0; i < escaped.size();) {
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
  if (open) {
    out += "</mark>";
  }
  return out;
}

std::string TokenChart(const std::vector<SessionRecord>& rows, std::string_view today) {
  auto last = dayNumber(today);
  if (!last) {
    return "";
  }
  const int64_t first = *last - kChartDays + 1;
  std::vector<int64_t> tokens(kChartDays, 0);
  for (const SessionRecord& r : rows) {
    if (r.Date.IsZero()) {
      continue;
    }
    const int64_t day =
        (r.Date.unix_seconds >= 0 ? r.Date.unix_seconds : r.Date.unix_seconds - 86399) / 86400;
    if (day >= first && day <= *last) {
      tokens[day - first] += r.InputTokens + r.OutputTokens;
    }
  }
  const int64_t top = std::max<int64_t>(1, *std::max_element(tokens.begin(), tokens.end()));
  constexpr int kWidth = 600, kHeight = 120, kBar = kWidth / kChartDays;
  std::string svg = fmt::format(
      "<svg class=\"chart\" viewBox=\"0 0 {} {}\" role=\"img\" aria-labelledby=\"chart-title\">"
      "<title id=\"chart-title\">Tokens per day, {} to {}</title>"
      "<line x1=\"0\" y1=\"{}\" x2=\"{}\" y2=\"{}\"></line>",
      kWidth, kHeight + 20, dayText(first), dayText(*last), kHeight, kWidth, kHeight);
  for (int i = 0; i < kChartDays; ++i) {
    const int64_t h = tokens[i] * kHeight / top;
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{}: {} tokens</title></rect>",
        i * kBar + 1, kHeight - h, kBar - 2, h, dayText(first + i), count(tokens[i]));
  }
  svg += fmt::format(
      "<text x=\"0\" y=\"{0}\">{1}</text><text x=\"{2}\" y=\"{0}\" "
      "text-anchor=\"end\">{3}</text></svg>\n",
      kHeight + 17, dayText(first).substr(5), kWidth, dayText(*last).substr(5));
  return svg;
}

std::string OverviewPage(const PageFrame& frame, const std::vector<SessionRecord>& rows,
                         std::string_view today) {
  int64_t input = 0, output = 0;
  for (const SessionRecord& r : rows) {
    input += r.InputTokens;
    output += r.OutputTokens;
  }
  std::string html = "<h1>Overview</h1>\n";
  html += fmt::format(
      "<p>{} {}, {} input and {} output tokens in all.</p>\n"
      "<section><h2>Tokens per day</h2>\n",
      count(static_cast<int64_t>(rows.size())), rows.size() == 1 ? "session" : "sessions",
      count(input), count(output));
  html += TokenChart(rows, today) + "</section>\n";
  html += "<section><h2>Recent sessions</h2>\n";
  if (rows.empty()) {
    html += "<p class=\"muted\">No session synced yet: run <code>wendry sync</code>.</p>\n";
  } else {
    html +=
        sessionTable(rows, kRecent) + "<p><a href=\"/dashboard/sessions\">All sessions</a></p>\n";
  }
  html += "</section>\n<div class=\"cards\">";
  html += totalsTable("project", "Project", rows, [](const SessionRecord& r) { return r.Project; });
  html += totalsTable("model", "Model", rows, [](const SessionRecord& r) { return r.Model; });
  html += "</div>\n";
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
      html += fmt::format(
          "<li><a href=\"/dashboard/sessions/{}?at={}#m{}\">{}</a> <span class=\"muted\">{} · "
          "{}</span><br><span class=\"snippet\">{}</span></li>\n",
          QueryEscape(h.SessionID), h.MessageIndex, h.MessageIndex, EscapeHTML(h.Path),
          EscapeHTML(h.Role), EscapeHTML(shortDate(h.At)), MarkedSnippet(h.Snippet));
    }
    html += "</ol>\n";
  }
  if (filter.q.empty() || !rows.empty()) {
    if (rows.empty()) {
      html += "<p class=\"muted\">No sessions.</p>\n";
    } else {
      html += sessionTable(rows, rows.size());
    }
  }
  if (!next.empty()) {
    html +=
        "<nav class=\"pager\" aria-label=\"Pages\"><a rel=\"next\" href=\"/dashboard/sessions?" +
        EscapeHTML(next) + "\">Next page</a></nav>\n";
  }
  return RenderPage(frame, html);
}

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
  html += fmt::format(
      "<form method=\"post\" action=\"/dashboard/sessions/{}/delete\">{}"
      "<button class=\"danger\" type=\"submit\">Delete this session</button></form>\n",
      QueryEscape(row.ID), CSRFField(frame.csrf));
  const int64_t page = per_page > 0 ? offset / per_page + 1 : 1;
  const int64_t pages = per_page > 0 ? std::max<int64_t>(1, (total + per_page - 1) / per_page) : 1;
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
