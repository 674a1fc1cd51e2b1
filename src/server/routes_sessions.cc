// Sessions given back to their owner: listings in pages, one session's transcript a page at
// a time, the log itself, deletion, full-text search, and the state of every registered
// path. Each route reads only the caller's records: another user's id is not found.
#include "base/json.h"
#include "base/time.h"
#include "server/crypto.h"
#include "server/records.h"
#include "server/routes.h"
#include "server/sessions.h"
#include "session/transcript.h"
#include "session/transcript_json.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace wendry::server {
namespace {

// Each pair gives the value used when the query names none and the ceiling. A larger number is
// lowered to the ceiling, not refused.
constexpr size_t kDefaultSessions = 50;
constexpr size_t kMostSessions = 500;
constexpr size_t kDefaultMessages = 100;
constexpr size_t kMostMessages = 1000;
constexpr size_t kDefaultHits = 50;
constexpr size_t kMostHits = 200;
constexpr size_t kMostQuery = 1000;  // bytes of a search's text
// The most that one read of a raw log's stream asks of the reader, however large the caller's
// buffer is.
constexpr size_t kRawChunk = 64 * 1024;

// Read the number `name` of the query: `fallback` when absent, at most `most`; answers 400
// and returns nothing when it is not a number from `least` on.
std::optional<size_t> number(const Request& req, const std::string& name, size_t fallback,
                             size_t least, size_t most, Response& res) {
  // A parameter given without a value, as in "?limit=", counts as absent.
  const std::string text = req.Query(name);
  if (text.empty()) {
    return fallback;
  }
  size_t n = 0;
  // Parsing into an unsigned type takes no sign and no leading space, so "-1" and "+5" fail; `end`
  // shows whether the text was used up, so "10x" fails too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits too many for size_t are still a whole number, so they are capped like other large ones.
  // With trailing text after them, `end` falls short and the 400 below applies.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return most;
  }
  if (ec != std::errc() || end != text.data() + text.size() || n < least) {
    SendError(res, 400, name + ": expected a whole number from " + std::to_string(least));
    return std::nullopt;
  }
  // With least 1 and most 500, "900" gives 500 and "20" gives 20, while "0" was refused above.
  return std::min(n, most);
}

// True when `id` can name a session: the service's ids are lower-case UUIDs.
bool plausibleID(const User& user, std::string_view id) {
  // The id is tested as the second part of a storage key, "user/id". Callers answer 404 when this
  // is false, before the id reaches the store.
  return IsValidStorageKey(user.ID + "/" + std::string(id));
}

void listSessions(Service& service, const User& user, const Request& req, Response& res) {
  SessionQuery query;
  query.Project = req.Query("project");
  query.Text = req.Query("q");
  auto limit = number(req, "limit", kDefaultSessions, 1, kMostSessions, res);
  // The chain stops at the first parameter that fails, so only one error answer is written.
  if (!limit || !QueryDate(req, "since", query.Since, res) || !QueryDate(req, "until", query.Before, res)) {
    return;
  }
  if (query.Text.size() > kMostQuery) {
    return SendError(res, 400, "q: at most 1000 bytes");
  }
  query.Limit = *limit;
  if (query.Before) {
    query.Before->unix_seconds += 24 * 60 * 60;  // the whole day of `until`
  }
  // Without a cursor `After` stays unset and the listing starts at its first page. Text that does
  // not parse is refused, not treated as a first page.
  if (const std::string cursor = req.Query("cursor"); !cursor.empty()) {
    query.After = ParseSessionCursor(cursor);
    if (!query.After) {
      return SendError(res, 400, "cursor: not one this service gave");
    }
  }
  auto page = service.store.ListSessionRecords(user.ID, query);
  if (!page) {
    return SendInternalError(service, res, "list sessions", page.error());
  }
  json::Writer w;
  w.BeginObject().Key("sessions").BeginArray();
  for (const SessionRecord& r : page->Sessions) {
    w.BeginObject();
    WriteSessionMembers(w, r);
    w.EndObject();
  }
  w.EndArray();
  // "next" is written only when the store reports a further page, so a client can stop when it is
  // absent.
  if (page->Next) {
    w.Key("next").String(SessionCursorText(*page->Next));
  }
  w.EndObject();
  SendJSON(res, 200, w.Take());
}

// Find the caller's session named in the path; answers 404 (or 500) and returns nothing
// when there is none.
std::optional<SessionDetail> findSession(Service& service, const User& user, const Request& req,
                                         Response& res) {
  const std::string& id = req.captures[0];
  if (!plausibleID(user, id)) {
    SendError(res, 404, "session not found");
    return std::nullopt;
  }
  auto found = service.store.GetSession(user.ID, id);
  if (!found) {
    SendInternalError(service, res, "get session", found.error());
    return std::nullopt;
  }
  // The store's result has two layers: the outer one failed above, and an empty inner one means
  // that no such session was found. Only past both can the detail be moved out.
  if (!*found) {
    SendError(res, 404, "session not found");
    return std::nullopt;
  }
  return std::move(**found);
}

void getSession(Service& service, const User& user, const Request& req, Response& res) {
  // The ceiling of SIZE_MAX leaves the offset uncapped; one past the end gives an empty page, not
  // an error. The limit is not read when the offset was refused, which would risk a second answer.
  auto offset = number(req, "offset", 0, 0, SIZE_MAX, res);
  auto limit =
      offset ? number(req, "limit", kDefaultMessages, 1, kMostMessages, res) : std::nullopt;
  if (!limit) {
    return;
  }
  auto session = findSession(service, user, req, res);
  if (!session) {
    return;
  }
  // This call has to come before the session is written out: it may fill in SessionID and Spans,
  // and total_messages below dereferences Spans.
  auto messages = ReadSessionMessages(service, *session, *offset, *limit);
  if (!messages) {
    if (messages.error().kind == ErrorKind::kBadInput) {
      return SendError(res, 422, "the session log could not be read as a transcript");
    }
    return SendInternalError(service, res, "read session page", messages.error());
  }
  Transcript page{.SessionID = session->SessionID, .Messages = std::move(*messages)};
  json::Writer w;
  w.BeginObject();
  WriteSessionMembers(w, session->Record);
  w.Key("transcript");
  WriteTranscriptJSON(w, page);
  w.Key("offset").Int(static_cast<int64_t>(*offset));
  w.Key("limit").Int(static_cast<int64_t>(*limit));
  w.Key("total_messages").Int(static_cast<int64_t>(session->Spans->size()));
  w.EndObject();
  SendJSON(res, 200, w.Take());
}

// Answers the log's bytes as the blob store holds them, without parsing, so it also serves a log
// that getSession answers with 422.
void getRaw(Service& service, const User& user, const Request& req, Response& res) {
  auto session = findSession(service, user, req, res);
  if (!session) {
    return;
  }
  auto opened = service.blobs.Open(session->Key);
  if (!opened) {
    return SendInternalError(service, res, "open session log", opened.error());
  }
  // The reader is shared with the stream, which outlives this handler; a failure to read
  // ends the answer early, and the client sees it cut short.
  std::shared_ptr<BlobReader> reader = std::move(*opened);
  // The first read happens here, before the answer's status is sent: a log in a bucket that
  // cannot be read is then answered 500 rather than cut short, and the window fetched (which
  // holds most logs whole) serves the reads that follow.
  if (char first; reader->Size() > 0) {
    if (auto got = reader->ReadAt(0, &first, 1); !got) {
      return SendInternalError(service, res, "read session log", got.error());
    }
  }
  res.status = 200;
  res.headers.Set("Content-Type", "application/x-ndjson");
  // The lambda holds its own share of the reader, which keeps it open until the stream is dropped.
  // `service` is held by reference and has to outlive the stream.
  res.stream = std::make_shared<StreamedBody>(StreamedBody{
      .size = reader->Size(),
      .read = [reader, &service](uint64_t offset, char* buffer, size_t max) -> ssize_t {
        // A read may return less than `max`: a request for 200000 bytes is cut to 65536, and the
        // next has to carry on from the offset reached.
        auto got = reader->ReadAt(offset, buffer, std::min(max, kRawChunk));
        if (!got) {
          service.Log("read session log: " + got.error().message);
          return -1;
        }
        return static_cast<ssize_t>(*got);
      }});
}

void deleteSession(Service& service, const User& user, const Request& req, Response& res) {
  const std::string& id = req.captures[0];
  if (!plausibleID(user, id)) {
    return SendError(res, 404, "session not found");
  }
  auto change = RemoveSession(service, user, id);
  if (!change) {
    return SendInternalError(service, res, "delete session", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "session not found");
  }
  res.status = 204;
}

void search(Service& service, const User& user, const Request& req, Response& res) {
  const std::string text = req.Query("q");
  // A query of nothing but white space counts as missing and never reaches the store.
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return SendError(res, 400, "q: required");
  }
  if (text.size() > kMostQuery) {
    return SendError(res, 400, "q: at most 1000 bytes");
  }
  auto limit = number(req, "limit", kDefaultHits, 1, kMostHits, res);
  if (!limit) {
    return;
  }
  auto hits = service.store.Search(user.ID, text, req.Query("project"), *limit);
  if (!hits) {
    return SendInternalError(service, res, "search", hits.error());
  }
  json::Writer w;
  w.BeginObject().Key("hits").BeginArray();
  for (const SearchHit& h : *hits) {
    w.BeginObject();
    w.Key("session_id").String(h.SessionID);
    w.Key("path").String(h.Path);
    w.Key("message_index").Int(h.MessageIndex);
    w.Key("role").String(h.Role);
    w.Key("time").TimeValue(h.At);
    w.Key("snippet").String(h.Snippet);
    w.EndObject();
  }
  w.EndArray().EndObject();
  SendJSON(res, 200, w.Take());
}

void listFiles(Service& service, const User& user, Response& res) {
  auto files = service.store.ListFiles(user.ID);
  if (!files) {
    return SendInternalError(service, res, "list files", files.error());
  }
  json::Writer w;
  w.BeginObject().Key("files").BeginArray();
  for (const RegisteredFile& f : *files) {
    w.BeginObject();
    w.Key("path").String(f.Path);
    w.Key("size").Int(f.Size);
    // A state other than uploaded or refused is reported as "pending", so a new FileState value
    // would show up as that until it gets its own case here.
    w.Key("state").String(f.State == FileState::kUploaded  ? "uploaded"
                          : f.State == FileState::kRefused ? "refused"
                                                           : "pending");
    if (!f.Reason.empty()) {
      w.Key("reason").String(f.Reason);
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  SendJSON(res, 200, w.Take());
}

}  // namespace

// The cursor is position, space, id, encoded so that it can stand in a URL: position 42 and id
// "abc" make "42 abc", sent as "NDIgYWJj". ParseSessionCursor has to be changed along with this
// format.
std::string SessionCursorText(const SessionCursor& c) {
  return Base64URL(std::to_string(c.Position) + " " + c.ID);
}

std::optional<SessionCursor> ParseSessionCursor(std::string_view text) {
  auto raw = FromBase64URL(text);
  if (!raw) {
    return std::nullopt;
  }
  size_t space = raw->find(' ');
  int64_t position = 0;
  // The number has to run right up to the first space: "42 abc" gives 42 and "abc", while "4x2
  // abc" is refused because parsing stops at the x.
  if (space == std::string::npos ||
      std::from_chars(raw->data(), raw->data() + space, position).ptr != raw->data() + space) {
    return std::nullopt;
  }
  return SessionCursor{.Position = position, .ID = raw->substr(space + 1)};
}

// Reads up to `limit` messages from `offset` on. `session` is taken by reference because missing
// spans are worked out here and left in it for the caller.
Result<std::vector<TranscriptMessage>> ReadSessionMessages(Service& service, SessionDetail& session,
                                                           size_t offset, size_t limit) {
  if (!session.Spans) {
    // Uploaded before the service kept where messages lie: read the log whole this time.
    auto whole = service.blobs.Fetch(session.Key, 0, UINT64_MAX);
    auto index = whole ? service.readers.ReadSpans(whole->path())
                       : Result<SessionIndex>(std::unexpected(whole.error()));
    if (!index) {
      service.Log("read session " + session.Key + ": " + index.error().message);
      return std::unexpected(Error{ErrorKind::kBadInput, index.error().message});
    }
    // Set on the caller's object only; nothing is written back to the store here, so a later
    // request for such a session reads the log whole again.
    session.SessionID = index->SessionID;
    session.Spans = std::move(index->Spans);
  }
  const std::vector<MessageSpan>& spans = *session.Spans;
  // Returning here avoids a fetch for an empty page and keeps the subtraction below from wrapping.
  // With 120 spans, offset 100 and limit 50, min(50, 20) gives 20, so `last` is 120.
  if (offset >= spans.size() || limit == 0) {
    return std::vector<TranscriptMessage>{};
  }
  // Only the bytes of the page's messages are fetched; their spans are taken relative to the
  // first byte fetched.
  const size_t last = offset + std::min(limit, spans.size() - offset);
  // The largest End is taken, not the last one, so the fetch covers a span that reaches past its
  // successors. The start is the first span's Begin, which relies on no later span of the page
  // beginning before it.
  uint64_t end = 0;
  for (size_t i = offset; i < last; ++i) {
    end = std::max(end, spans[i].End);
  }
  auto bytes = service.blobs.Fetch(session.Key, spans[offset].Begin, end);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  // A copy, so that the spans in `session` keep their positions in the whole log.
  std::vector<MessageSpan> page(spans.begin() + static_cast<ptrdiff_t>(offset),
                                spans.begin() + static_cast<ptrdiff_t>(last));
  // If the fetched bytes start at 5000, a span from 5200 to 5600 becomes 200 to 600 in the fetched
  // file.
  for (MessageSpan& span : page) {
    span.Begin -= bytes->base();
    span.End -= bytes->base();
  }
  // `page` already holds just the wanted spans, so reading starts at index 0 and not at `offset`.
  return service.readers.ReadPage(bytes->path(), page, 0, page.size());
}

// The store gets the log's removal as a callback, since it is the store that knows the key. The
// callback's own result goes back to the store, so a failed removal can be seen there.
Result<Change> RemoveSession(Service& service, const User& user, std::string_view id) {
  return service.store.DeleteSession(
      user.ID, id, [&service](const std::string& key) { return service.blobs.Remove(key); });
}

void AddSessionRoutes(Router& router, Service& service) {
  router.Get("/api/sessions",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               listSessions(service, user, req, res);
             }));
  // The pattern also matches an empty id, so "/api/sessions/" comes here and not to the listing.
  router.Get("/api/sessions/([^/]*)",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               getSession(service, user, req, res);
             }));
  router.Get("/api/sessions/([^/]*)/raw",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               getRaw(service, user, req, res);
             }));
  router.Add(
      "DELETE", "/api/sessions/([^/]*)",
      Route{.before_body = {},
            .handle = Authed(service,
                             [&service](const User& user, const Request& req, Response& res) {
                               deleteSession(service, user, req, res);
                             }),
            .body_limit = 0});
  router.Get("/api/search",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               search(service, user, req, res);
             }));
  router.Get("/api/files",
             Authed(service, [&service](const User& user, const Request&, Response& res) {
               listFiles(service, user, res);
             }));
}

}  // namespace wendry::server
