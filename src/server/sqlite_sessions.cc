#include "server/sqlite_sessions.h"

#include "server/crypto.h"
#include "server/sqlite_statement.h"

#include <string>
#include <utility>

namespace wendry::server {

Result<std::vector<Registration>> RegisterFilesIn(sqlite3* db, std::string_view user_id,
                                                  const std::vector<SessionFileInput>& files) {
  {
    std::string now = NowText();
    PREPARE_ON(find, db,
               "SELECT key, uploaded_size FROM session_files WHERE user_id = ? AND path = ?");
    PREPARE_ON(upsert, db,
               "INSERT INTO session_files (key, user_id, path, registered_size, title, "
               "excerpt, tool, model, duration_minutes, total_tokens, input_tokens, "
               "output_tokens, message_count, tags, session_date, registered_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (key) DO UPDATE SET registered_size = excluded.registered_size, "
               "title = excluded.title, excerpt = excluded.excerpt, tool = excluded.tool, "
               "model = excluded.model, duration_minutes = excluded.duration_minutes, "
               "total_tokens = excluded.total_tokens, input_tokens = excluded.input_tokens, "
               "output_tokens = excluded.output_tokens, "
               "message_count = excluded.message_count, tags = excluded.tags, "
               "session_date = excluded.session_date, registered_at = excluded.registered_at");
    std::vector<Registration> out;
    out.reserve(files.size());
    for (const SessionFileInput& f : files) {
      find.Reset();
      find.Bind(1, user_id).Bind(2, f.Path);
      auto row = find.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      Registration reg{.Path = f.Path, .Key = {}, .Skipped = false, .Reason = {}};
      if (*row) {
        reg.Key = find.Text(0);
        if (find.Int(1) == f.Size) {
          reg.Skipped = true;
          reg.Reason = "already uploaded";
          out.push_back(std::move(reg));
          continue;
        }
      } else {
        reg.Key = std::string(user_id) + "/" + NewUUID();
      }
      upsert.Reset();
      upsert.Bind(1, reg.Key).Bind(2, user_id).Bind(3, f.Path).Bind(4, f.Size);
      upsert.Bind(5, f.Title).Bind(6, f.Excerpt).Bind(7, f.Tool).Bind(8, f.Model);
      upsert.Bind(9, f.DurationMinutes).Bind(10, f.TotalTokens).Bind(11, f.InputTokens);
      upsert.Bind(12, f.OutputTokens).Bind(13, f.MessageCount).Bind(14, TagsText(f.Tags));
      upsert.Bind(15, f.SessionDate).Bind(16, now);
      TRY(upsert.Run());
      out.push_back(std::move(reg));
    }
    return out;
  }
}

Result<std::optional<StoredFile>> FindFileIn(sqlite3* db, std::string_view key) {
  PREPARE_ON(q, db,
             "SELECT key, user_id, path, registered_size, uploaded_size FROM session_files "
             "WHERE key = ?");
  q.Bind(1, key);
  auto row = q.Step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::optional<StoredFile>();
  }
  return std::optional<StoredFile>(StoredFile{q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Int(4)});
}

Result<Change> MarkUploadedIn(sqlite3* db, std::string_view key, int64_t size,
                              const std::optional<ParsedSession>& parsed) {
  {
    PREPARE_ON(q, db,
               "UPDATE session_files SET uploaded_size = ?, uploaded_at = ?, parsed = ?, "
               "parsed_title = ?, parsed_model = ?, parsed_message_count = ?, "
               "parsed_input_tokens = ?, parsed_output_tokens = ?, parsed_total_tokens = ?, "
               "parsed_duration_minutes = ?, parsed_session_date = ? "
               "WHERE key = ? AND registered_size = ?");
    ParsedSession p = parsed.value_or(ParsedSession{});
    q.Bind(1, size).Bind(2, NowText()).Bind(3, int64_t{parsed.has_value()});
    q.Bind(4, p.Title).Bind(5, p.Model).Bind(6, p.MessageCount).Bind(7, p.InputTokens);
    q.Bind(8, p.OutputTokens).Bind(9, p.TotalTokens).Bind(10, p.DurationMinutes);
    q.Bind(11, p.SessionDate).Bind(12, key).Bind(13, size);
    TRY(q.Run());
    return sqlite3_changes(db) > 0 ? Change::kDone : Change::kConflict;
  }
}

Result<std::vector<StoredSession>> ListSessionsIn(sqlite3* db, std::string_view user_id) {
  PREPARE_ON(q, db,
             "SELECT key, user_id, path, registered_size, uploaded_size, title, excerpt, tool, "
             "model, duration_minutes, total_tokens, input_tokens, output_tokens, message_count, "
             "tags, session_date, parsed, parsed_title, parsed_model, parsed_message_count, "
             "parsed_input_tokens, parsed_output_tokens, parsed_total_tokens, "
             "parsed_duration_minutes, parsed_session_date FROM session_files WHERE user_id = ? "
             "ORDER BY path");
  q.Bind(1, user_id);
  return CollectRows<StoredSession>(q, [](const Statement& q) {
    StoredSession s;
    s.File = StoredFile{q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Int(4)};
    s.Registered = SessionFileInput{.Path = q.Text(2),
                                    .Size = q.Int(3),
                                    .Title = q.Text(5),
                                    .Excerpt = q.Text(6),
                                    .Tool = q.Text(7),
                                    .Model = q.Text(8),
                                    .DurationMinutes = q.Int(9),
                                    .TotalTokens = q.Int(10),
                                    .InputTokens = q.Int(11),
                                    .OutputTokens = q.Int(12),
                                    .MessageCount = q.Int(13),
                                    .Tags = ParseTags(q.Text(14)),
                                    .SessionDate = q.Text(15)};
    if (q.Int(16) != 0) {
      s.Parsed = ParsedSession{q.Text(17), q.Text(18), q.Int(19), q.Int(20),
                               q.Int(21),  q.Int(22),  q.Int(23), q.Text(24)};
    }
    return s;
  });
}

}  // namespace wendry::server
