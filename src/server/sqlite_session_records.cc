// The SQLite store's sessions as users read them back: listings in pages, one session with
// its message spans, and deletion with everything kept for it.
#include "server/sqlite_search.h"
#include "server/sqlite_sessions.h"
#include "server/sqlite_statement.h"

#include <limits>
#include <vector>
#include <string>

namespace wendry::server {
namespace {

// The columns of a session record; what the service read from the upload where it could,
// what the client said at registration otherwise.
constexpr char kRecordColumns[] =
    "key, path, project, date_key, uploaded_size, "
    "CASE WHEN parsed <> 0 THEN parsed_title ELSE title END AS r_title, "
    "CASE WHEN parsed <> 0 THEN parsed_model ELSE model END AS r_model, "
    "CASE WHEN parsed <> 0 THEN parsed_session_date ELSE session_date END AS r_date, "
    "CASE WHEN parsed <> 0 THEN parsed_duration_minutes ELSE duration_minutes END AS r_minutes, "
    "CASE WHEN parsed <> 0 THEN parsed_message_count ELSE message_count END AS r_messages, "
    "CASE WHEN parsed <> 0 THEN parsed_input_tokens ELSE input_tokens END AS r_input, "
    "CASE WHEN parsed <> 0 THEN parsed_output_tokens ELSE output_tokens END AS r_output, "
    "parsed_cache_creation_tokens, parsed_cache_read_tokens";

SessionRecord recordOf(const Statement& q, size_t id_at) {
  std::string key = q.Text("key");
  auto date = ParseRFC3339(q.Text("r_date"));
  return SessionRecord{.ID = key.size() > id_at ? key.substr(id_at) : key,
                       .Path = q.Text("path"),
                       .Project = q.Text("project"),
                       .Title = q.Text("r_title"),
                       .Model = q.Text("r_model"),
                       .Date = date ? *date : Time{},
                       .DurationMinutes = q.Int("r_minutes"),
                       .MessageCount = q.Int("r_messages"),
                       .InputTokens = q.Int("r_input"),
                       .OutputTokens = q.Int("r_output"),
                       .CacheCreationTokens = q.Int("parsed_cache_creation_tokens"),
                       .CacheReadTokens = q.Int("parsed_cache_read_tokens"),
                       .Size = q.Int("uploaded_size")};
}

}  // namespace

Result<SessionPage> ListSessionRecordsIn(StatementCache& statements, std::string_view user_id,
                                         const SessionQuery& query) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  const std::string match = MatchQuery(query.Text);
  if (!query.Text.empty() && match.empty()) {
    return SessionPage{};  // words of no token match nothing
  }
  // Keys of a user's files all begin with the user's id, so ordering by key orders by id.
  static const std::string sql =
      std::string("SELECT ") + kRecordColumns +
      " FROM session_files WHERE user_id = ?1 AND uploaded_size >= 0 "
      "AND (date_key, key) < (?2, ?3) AND date_key >= ?4 AND date_key < ?5 "
      "AND (?6 = '' OR project = ?6) "
      "AND (?7 = '' OR key IN (SELECT t.file_key FROM search_index "
      "JOIN search_texts t ON t.id = search_index.rowid "
      "WHERE search_index MATCH ?7 AND t.user_id = ?1)) "
      "ORDER BY date_key DESC, key DESC LIMIT ?8";
  PREPARE_ON(q, statements, sql);
  q.Bind(1, user_id);
  if (query.After) {
    q.Bind(2, query.After->Position).Bind(3, SessionKey(user_id, query.After->ID));
  } else {
    q.Bind(2, kNone).Bind(3, "");
  }
  q.Bind(4, query.Since ? DateKey(*query.Since) : std::numeric_limits<int64_t>::min());
  q.Bind(5, query.Before ? DateKey(*query.Before) : kNone);
  q.Bind(6, query.Project).Bind(7, match);
  // One more than asked tells whether another page follows.
  q.Bind(8, static_cast<int64_t>(query.Limit) + 1);
  const size_t id_at = user_id.size() + 1;
  SessionPage page;
  int64_t last_position = 0;
  while (true) {
    auto more = q.Step();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    if (page.Sessions.size() == query.Limit) {
      page.Next = SessionCursor{.Position = last_position, .ID = page.Sessions.back().ID};
      break;
    }
    page.Sessions.push_back(recordOf(q, id_at));
    last_position = q.Int("date_key");
    if (q.ColumnFailure()) {
      return std::unexpected(*q.ColumnFailure());
    }
  }
  return page;
}

Result<std::optional<SessionDetail>> GetSessionIn(StatementCache& statements,
                                                  std::string_view user_id, std::string_view id) {
  static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                 ", log_session_id, spans FROM session_files "
                                 "WHERE key = ? AND user_id = ? AND uploaded_size >= 0";
  PREPARE_ON(q, statements, sql);
  q.Bind(1, SessionKey(user_id, id)).Bind(2, user_id);
  const size_t id_at = user_id.size() + 1;
  return FirstRow<SessionDetail>(q, [id_at](const Statement& q) {
    return std::optional(SessionDetail{
        .Record = recordOf(q, id_at),
        .Key = q.Text("key"),
        .SessionID = q.Text("log_session_id"),
        .Spans = q.OptionalText("spans") ? std::optional(SpansOf(q.Blob("spans"))) : std::nullopt});
  });
}

Result<Change> DeleteSessionIn(
    StatementCache& statements, std::string_view user_id, std::string_view id,
    const std::function<Result<void>(const std::string& key)>& remove_file) {
  const std::string key = SessionKey(user_id, id);
  // The texts and the usage go first, as they refer to the record; when there is no session,
  // the key of the user's own names none.
  TRY(RemoveTextsIn(statements, key));
  TRY(RemoveUsageIn(statements, key));
  {
    // A file registered but never uploaded is no session: it stays for its upload.
    PREPARE_ON(q, statements,
               "DELETE FROM session_files WHERE key = ? AND user_id = ? AND uploaded_size >= 0 "
               "RETURNING key");
    q.Bind(1, key).Bind(2, user_id);
    auto row = q.Step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return Change::kNotFound;
    }
  }
  // Under the store's lock with the deletion: an upload of the file that finishes now finds
  // no record and leaves no file, and none placed before survives.
  TRY(remove_file(key));
  return Change::kDone;
}

Result<size_t> DeleteExpiredSessionsIn(
    StatementCache& statements, int64_t now_key, int64_t server_days, size_t batch,
    const std::function<Result<void>(const std::string& key)>& remove_file) {
  // A session's age runs from its log's date, from its upload when the date is unknown (the
  // zero time's key); it is kept for the shorter of the two settings that are there, for
  // ever when neither is (the limit is then NULL, and so is the comparison).
  static const std::string sql =
      "SELECT f.key, f.user_id, f.path FROM session_files f JOIN users u ON u.id = f.user_id "
      "WHERE f.uploaded_size >= 0 AND "
      "(CASE WHEN f.date_key <> " +
      std::to_string(DateKey(Time{})) +
      " THEN f.date_key "
      "ELSE CAST(ROUND((julianday(f.uploaded_at) - 2440587.5) * 86400000) AS INTEGER) END) "
      "< ?1 - 86400000 * (CASE WHEN ?2 > 0 AND u.retain_days IS NOT NULL "
      "THEN MIN(?2, u.retain_days) WHEN ?2 > 0 THEN ?2 ELSE u.retain_days END) "
      "ORDER BY f.key LIMIT ?3";
  struct Expired {
    std::string key, user_id, path;
  };
  std::vector<Expired> expired;
  {
    PREPARE_ON(q, statements, sql);
    q.Bind(1, now_key).Bind(2, server_days).Bind(3, static_cast<int64_t>(batch));
    while (true) {
      auto more = q.Step();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        break;
      }
      expired.push_back({q.Text("key"), q.Text("user_id"), q.Text("path")});
      if (q.ColumnFailure()) {
        return std::unexpected(*q.ColumnFailure());
      }
    }
  }
  for (const Expired& e : expired) {
    const std::string_view id = std::string_view(e.key).substr(e.user_id.size() + 1);
    auto change = DeleteSessionIn(statements, e.user_id, id, remove_file);
    if (!change) {
      return std::unexpected(change.error());
    }
    PREPARE_ON(q, statements, "DELETE FROM refused_files WHERE user_id = ? AND path = ?");
    q.Bind(1, e.user_id).Bind(2, e.path);
    TRY(q.Run());
  }
  return expired.size();
}

}  // namespace wendry::server
