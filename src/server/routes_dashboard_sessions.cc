// The dashboard's pages of synced sessions: the overview, the list with filters and search,
// one session read a page of messages at a time, and its deletion. Every page shows the
// signed-in user's sessions only: another's id is not found.
#include "base/strings.h"
#include "base/time.h"
#include "server/dashboard.h"
#include "server/routes.h"
#include "server/session_pages.h"
#include "server/sessions.h"
#include "server/transcript_html.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>

namespace wendry::server {
namespace {

// readSession uses this both to size a page and to turn a message's position into a page number,
// so the two can't drift apart.
constexpr size_t kMessagesPerPage = 100;
constexpr size_t kSessionsPerPage = 50;
constexpr size_t kHits = 50;
constexpr size_t kMostQuery = 1000;  // bytes of a search's text

// The whole text must be a decimal number that is zero or more and fits. "12" gives 12, while "",
// "12x", "-3" and a number too large for int64_t give the fallback. A bad query value thus never
// fails the request.
int64_t number(std::string_view text, int64_t fallback) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : fallback;
}

void overview(Service& service, const WebSession& session, Response& res) {
  const std::string& user = session.Owner.ID;
  SessionQuery recent_query;
  recent_query.Limit = kRecent;
  auto recent = service.store.ListSessionRecords(user, recent_query);
  if (!recent) {
    return SendInternalError(service, res, "list sessions", recent.error());
  }
  const int64_t today = Now().unix_seconds / 86400;  // in UTC, as the usage days are
  const std::string last = FormatDay(today);
  // Both ends of the range count, hence the - 1: a chart of 30 days would run from today - 29 to
  // today.
  const std::string first = FormatDay(today - (kChartDays - 1));
  OverviewUsage usage;
  usage.prices_date = service.config.prices.Date();
  // One loop fills three reports through pointers into `usage`. Only the one by day is bound to
  // the chart's days; the other two pass empty dates. The tuples must all have one type for the
  // list to compile, so those are written std::string() and not "".
  for (auto [report, group, since, until] :
       {std::tuple{&usage.by_day, UsageGroup::kDay, first, last},
        std::tuple{&usage.by_project, UsageGroup::kProject, std::string(), std::string()},
        std::tuple{&usage.by_model, UsageGroup::kModel, std::string(), std::string()}}) {
    UsageQuery query;
    query.Group = group;
    query.Since = since;
    query.Until = until;
    // If any of the three sums fails, the whole page does: nothing has been sent yet, so the error
    // is the only answer.
    auto sums = service.store.SumUsage(user, query);
    if (!sums) {
      return SendInternalError(service, res, "sum usage", sums.error());
    }
    *report = BuildUsageReport(*sums, service.config.prices);
  }
  SendPage(res, 200,
           OverviewPage(FrameOf(session, "Overview", "overview"), usage, recent->Sessions, last));
}

// The input is kept in two forms: `filter` holds the text as the user gave it, for the page and
// the link to the next one, and `query` holds the parsed values for the store.
void sessionList(Service& service, const WebSession& session, const Request& req, Response& res) {
  SessionFilter filter{.project = req.Query("project"),
                       .since = req.Query("since"),
                       .until = req.Query("until"),
                       .q = std::string(TrimSpace(req.Query("q")))};
  SessionQuery query;
  query.Project = filter.project;
  query.Limit = kSessionsPerPage;
  // QueryDate gets `res` and has already answered when it returns false. The || stops at the first
  // bad date, so two bad ones still give one response.
  if (!QueryDate(req, "since", query.Since, res) || !QueryDate(req, "until", query.Before, res)) {
    return;
  }
  // The bound moves from the start of the day to the start of the next: day 100 begins at second
  // 8640000, and the bound becomes 8726400, where day 101 begins.
  if (query.Before) {
    query.Before->unix_seconds += 24 * 60 * 60;  // the whole day of `until`
  }
  // The size is taken after trimming and in bytes, so text outside ASCII reaches the limit with
  // fewer characters.
  if (filter.q.size() > kMostQuery) {
    return SendError(res, 400, "q: at most 1000 bytes");
  }
  query.Text = filter.q;
  // An empty cursor means the first page. One that can't be parsed is refused, since going on
  // without it would show the first page again as if it were the next.
  if (const std::string cursor = req.Query("cursor"); !cursor.empty()) {
    if (!(query.After = ParseSessionCursor(cursor))) {
      return SendError(res, 400, "cursor: not one this service gave");
    }
  }
  auto page = service.store.ListSessionRecords(session.Owner.ID, query);
  if (!page) {
    return SendInternalError(service, res, "list sessions", page.error());
  }
  std::vector<SearchHit> hits;
  // Hits in messages are looked up for the first page only. On later pages `After` is set, and
  // searching again would repeat the same hits above each part of the list.
  if (!filter.q.empty() && !query.After) {
    auto found = service.store.Search(session.Owner.ID, filter.q, filter.project, kHits);
    if (!found) {
      return SendInternalError(service, res, "search", found.error());
    }
    hits = std::move(*found);
  }
  std::string next;
  // The handler keeps nothing between requests, so the link must repeat each filter beside the
  // cursor. The values are escaped because a search such as "a&b" would otherwise break into two
  // parameters.
  if (page->Next) {
    next = "q=" + QueryEscape(filter.q) + "&project=" + QueryEscape(filter.project) +
           "&since=" + QueryEscape(filter.since) + "&until=" + QueryEscape(filter.until) +
           "&cursor=" + QueryEscape(SessionCursorText(*page->Next));
  }
  SendPage(
      res, 200,
      SessionsPage(FrameOf(session, "Sessions", "sessions"), filter, page->Sessions, hits, next));
}

// The user's session named in the path; answers 404 (or 500) and returns nothing otherwise.
std::optional<SessionDetail> findSession(Service& service, const WebSession& session,
                                         const Request& req, Response& res) {
  // As with a post, a failed result means the store failed, and an empty optional inside a good
  // one means this user has no such session.
  auto found = service.store.GetSession(session.Owner.ID, req.captures[0]);
  if (!found) {
    SendInternalError(service, res, "get session", found.error());
    return std::nullopt;
  }
  if (!*found) {
    SendError(res, 404, "session not found");
    return std::nullopt;
  }
  return std::move(**found);
}

void readSession(Service& service, const WebSession& session, const Request& req, Response& res) {
  auto detail = findSession(service, session, req, res);
  if (!detail) {
    return;
  }
  // A search hit links to the page that holds its message.
  size_t page = static_cast<size_t>(std::max<int64_t>(1, number(req.Query("page"), 1)));
  // `at` is a message's position counted from 0, and it wins over `page`. at=250 gives 250 / 100 +
  // 1 = page 3, whose offset 200 takes in the messages 200 to 299. A value that isn't a number
  // counts as 0 and opens the first page.
  if (req.query.count("at") != 0) {
    page = static_cast<size_t>(number(req.Query("at"), 0)) / kMessagesPerPage + 1;
  }
  const size_t offset = (page - 1) * kMessagesPerPage;
  auto messages = ReadSessionMessages(service, *detail, offset, kMessagesPerPage);
  if (!messages) {
    // Bad input here means the stored log and not the request, so it gets its own status; other
    // kinds count as the server's failure.
    if (messages.error().kind == ErrorKind::kBadInput) {
      return SendError(res, 422, "the session log could not be read as a transcript");
    }
    return SendInternalError(service, res, "read session page", messages.error());
  }
  const SessionRecord& r = detail->Record;
  // A session without a title is headed by its path. The offset goes to TranscriptHTML too, since
  // the messages handed over are only a slice and don't tell where in the session they begin.
  SendPage(res, 200,
           SessionReadPage(FrameOf(session, r.Title.empty() ? r.Path : r.Title, "sessions"), r,
                           TranscriptHTML(*messages, offset), static_cast<int64_t>(offset),
                           kMessagesPerPage, static_cast<int64_t>(detail->Spans->size())));
}

}  // namespace

void AddDashboardSessionRoutes(Router& router, Service& service) {
  router.Get("/dashboard",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               overview(service, session, res);
             }));
  router.Get("/dashboard/sessions", SignedInPage(service, [&service](const WebSession& session,
                                                                     Request& req, Response& res) {
               sessionList(service, session, req, res);
             }));
  // Ids are made of lower-case hex digits and hyphens; a path with other characters doesn't match
  // this route and never reaches the store.
  router.Get(
      "/dashboard/sessions/([0-9a-f-]{1,64})",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        readSession(service, session, req, res);
      }));
  // The form's fields aren't read: the POST itself is the order to delete, and the id comes from
  // the path.
  router.Add("POST", "/dashboard/sessions/([0-9a-f-]{1,64})/delete",
             SessionForm(service, [&service](const WebSession& session, const Form&,
                                             const Request& req, Response& res) {
               auto change = RemoveSession(service, session.Owner, req.captures[0]);
               if (!change) {
                 return SendInternalError(service, res, "delete session", change.error());
               }
               if (*change == Change::kNotFound) {
                 return SendError(res, 404, "session not found");
               }
               Redirect(res, "/dashboard/sessions");
             }));
}

}  // namespace wendry::server
