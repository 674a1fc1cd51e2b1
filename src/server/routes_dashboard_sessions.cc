// The dashboard's pages of synced sessions: the overview, the list with filters and search,
// and one session read a page of messages at a time. Every page shows the signed-in user's
// sessions only: another's id is not found.
#include "base/strings.h"
#include "base/time.h"
#include "server/dashboard.h"
#include "server/routes.h"
#include "server/session_pages.h"
#include "server/transcript_html.h"

#include <algorithm>
#include <charconv>

namespace wendry::server {
namespace {

constexpr int64_t kMessagesPerPage = 100;
constexpr size_t kSessionsPerPage = 50;
// A tool result longer than this is cut on the page; the whole log stays downloadable.
constexpr size_t kResultBytes = 64 * 1024;

// The id of the session stored under `key` ("<user id>/<file id>"): its file id.
std::string sessionID(std::string_view key) {
  size_t slash = key.find('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

SessionRow rowOf(const StoredSession& s) {
  SessionRow r;
  r.ID = sessionID(s.File.Key);
  r.Path = s.File.Path;
  std::string_view path = r.Path;
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  r.Project = std::string(path.substr(0, path.find('/')));
  r.Size = s.File.UploadedSize;
  const ParsedSession p = s.Parsed.value_or(ParsedSession{});
  r.Title = p.Title.empty() ? s.Registered.Title : p.Title;
  r.Model = p.Model.empty() ? s.Registered.Model : p.Model;
  r.Date = p.SessionDate;
  r.DurationMinutes = p.DurationMinutes;
  r.MessageCount = p.MessageCount;
  r.InputTokens = p.InputTokens;
  r.OutputTokens = p.OutputTokens;
  return r;
}

// The user's uploaded sessions, newest first (by date, then id).
Result<std::vector<SessionRow>> sessionRows(Service& service, const User& user) {
  auto stored = service.store.ListSessions(user.ID);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  std::vector<SessionRow> rows;
  for (const StoredSession& s : *stored) {
    if (s.File.UploadedSize >= 0) {
      rows.push_back(rowOf(s));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
    return a.Date != b.Date ? a.Date > b.Date : a.ID > b.ID;
  });
  return rows;
}

bool isDate(std::string_view s) {
  return s.size() == 10 && ParseRFC3339(std::string(s) + "T00:00:00Z").has_value();
}

int64_t number(std::string_view text, int64_t fallback) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : fallback;
}

std::string today() {
  return FormatRFC3339(Time{.unix_seconds = Now().unix_seconds, .nanos = 0, .offset_seconds = 0},
                       true)
      .substr(0, 10);
}

}  // namespace

void AddDashboardSessionRoutes(Router& router, Service& service) {
  router.Get("/dashboard",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               auto rows = sessionRows(service, session.Owner);
               if (!rows) {
                 return SendInternalError(service, res, "list sessions", rows.error());
               }
               SendPage(res, 200,
                        OverviewPage(FrameOf(session, "Overview", "overview"), *rows, today()));
             }));

  router.Get(
      "/dashboard/sessions",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        SessionFilter filter{.project = req.Query("project"),
                             .since = req.Query("since"),
                             .until = req.Query("until"),
                             .q = std::string(TrimSpace(req.Query("q")))};
        if ((!filter.since.empty() && !isDate(filter.since)) ||
            (!filter.until.empty() && !isDate(filter.until))) {
          return SendError(res, 400, "since, until: expected YYYY-MM-DD");
        }
        auto all = sessionRows(service, session.Owner);
        if (!all) {
          return SendInternalError(service, res, "list sessions", all.error());
        }
        std::vector<SessionRow> rows;
        for (SessionRow& r : *all) {
          const std::string day = r.Date.substr(0, 10);
          if ((!filter.project.empty() && r.Project != filter.project) ||
              (!filter.since.empty() && day < filter.since) ||
              (!filter.until.empty() && day > filter.until)) {
            continue;
          }
          rows.push_back(std::move(r));
        }
        const size_t first = static_cast<size_t>(number(req.Query("start"), 0));
        std::string next;
        if (rows.size() > first + kSessionsPerPage) {
          next = "project=" + QueryEscape(filter.project) + "&since=" + QueryEscape(filter.since) +
                 "&until=" + QueryEscape(filter.until) +
                 "&start=" + std::to_string(first + kSessionsPerPage);
          rows.resize(first + kSessionsPerPage);
        }
        rows.erase(rows.begin(), rows.begin() + std::min(first, rows.size()));
        SendPage(res, 200,
                 SessionsPage(FrameOf(session, "Sessions", "sessions"), filter, rows, {}, next));
      }));

  router.Get(
      "/dashboard/sessions/([0-9a-f-]{1,64})",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        auto stored = service.store.ListSessions(session.Owner.ID);
        if (!stored) {
          return SendInternalError(service, res, "list sessions", stored.error());
        }
        const std::string key = session.Owner.ID + "/" + req.captures[0];
        auto found = std::find_if(stored->begin(), stored->end(), [&](const StoredSession& s) {
          return s.File.Key == key && s.File.UploadedSize >= 0;
        });
        if (found == stored->end()) {
          return SendError(res, 404, "no such session");
        }
        auto transcript = ParseTranscript(service.uploads.PathFor(key),
                                          {.tool_inputs = true, .result_bytes = kResultBytes});
        if (!transcript) {
          return SendInternalError(service, res, "read session", transcript.error());
        }
        const auto total = static_cast<int64_t>(transcript->Messages.size());
        int64_t page = number(req.Query("page"), 1);
        if (req.query.count("at") != 0) {
          page = number(req.Query("at"), 0) / kMessagesPerPage + 1;
        }
        const int64_t offset =
            std::clamp<int64_t>((page - 1) * kMessagesPerPage, 0, std::max<int64_t>(0, total - 1));
        const int64_t end = std::min(total, offset + kMessagesPerPage);
        const SessionRow row = rowOf(*found);
        std::span<const TranscriptMessage> shown(transcript->Messages.data() + offset,
                                                 static_cast<size_t>(end - offset));
        SendPage(res, 200,
                 SessionPage(FrameOf(session, row.Title.empty() ? row.Path : row.Title, "sessions"),
                             row, TranscriptHTML(shown, static_cast<size_t>(offset)),
                             offset - offset % kMessagesPerPage, kMessagesPerPage, total));
      }));
}

}  // namespace wendry::server
