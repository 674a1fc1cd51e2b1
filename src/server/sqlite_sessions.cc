/*
 * Takes a user's session files from registration through upload to listing, with the state in one
 * session_files row per user and path. RegisterFilesIn gives the row its key and generation,
 * ClaimUploadIn lets one upload take that generation, and MarkUploadedIn records the result, while
 * ReleaseUploadIn hands a claim back. An upload carries its generation through these calls, so one
 * begun before the file changed is turned away. Refusals are kept in refused_files, which
 * ListFilesIn merges with the rows to show each path once.
 */
#include "server/sqlite_sessions.h"

#include "base/strings.h"
#include "server/crypto.h"
#include "server/sqlite_search.h"
#include "server/sqlite_statement.h"

#include <cstring>
#include <string>
#include <utility>

namespace wendry::server {
namespace {

// The file of a row with the columns key, user_id, path, registered_size, uploaded_size and
// generation.
StoredFile fileOf(const Statement& q) {
  // The query must select all six columns under these names. UploadedSize is -1 until an upload is
  // recorded, the column's default, so an empty file of size 0 still differs from one never
  // uploaded.
  return StoredFile{.Key = q.Text("key"),
                    .UserID = q.Text("user_id"),
                    .Path = q.Text("path"),
                    .RegisteredSize = q.Int("registered_size"),
                    .UploadedSize = q.Int("uploaded_size"),
                    .Generation = q.Int("generation")};
}

// Empty or unreadable text gives the zero time rather than an error. Its DateKey is the value that
// the deletion of expired sessions takes to mean that the date is unknown.
Time parseDate(std::string_view text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

// The key is the table's primary key, so this finds at most one row. The column list has to keep
// up with what fileOf reads.
constexpr char kSelectFile[] =
    "SELECT key, user_id, path, registered_size, uploaded_size, generation FROM session_files "
    "WHERE key = ?";

}  // namespace

// Returns one registration per input file, in the input's order, or the first error. A path given
// twice in one call finds the row its first entry wrote: at the same size, both get the same key
// and generation 1 when the path was new.
Result<std::vector<Registration>> RegisterFilesIn(StatementCache& statements,
                                                  std::string_view user_id,
                                                  const std::vector<SyncFileInput>& files) {
  {
    std::string now = NowText();
    PREPARE_ON(find, statements,
               "SELECT key, registered_size, uploaded_size, generation, claimed_generation "
               "FROM session_files "
               "WHERE user_id = ? AND path = ?");
    // The conflict is on the key, so a path already held updates its own row and a new path
    // inserts one. The uploaded and parsed columns and claimed_generation are left out of the
    // update: the earlier upload stays readable until MarkUploadedIn replaces it, and the old
    // claim, differing from a raised generation, leaves the new one free to be claimed.
    PREPARE_ON(upsert, statements,
               "INSERT INTO session_files (key, user_id, path, registered_size, title, "
               "excerpt, tool, model, duration_minutes, total_tokens, input_tokens, "
               "output_tokens, message_count, tags, session_date, registered_at, generation, "
               "project, date_key) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (key) DO UPDATE SET registered_size = excluded.registered_size, "
               "generation = excluded.generation, "
               "title = excluded.title, excerpt = excluded.excerpt, tool = excluded.tool, "
               "model = excluded.model, duration_minutes = excluded.duration_minutes, "
               "total_tokens = excluded.total_tokens, input_tokens = excluded.input_tokens, "
               "output_tokens = excluded.output_tokens, "
               "message_count = excluded.message_count, tags = excluded.tags, "
               "session_date = excluded.session_date, registered_at = excluded.registered_at");
    // ListFilesIn hides a path's row while a refusal for it exists, so storing a registration must
    // also delete the refusal.
    PREPARE_ON(unrefuse, statements, "DELETE FROM refused_files WHERE user_id = ? AND path = ?");
    std::vector<Registration> out;
    out.reserve(files.size());
    for (const SyncFileInput& f : files) {
      // The statements are prepared once and reused for every file; SQLite refuses new bindings on
      // a statement that has been stepped and not reset.
      find.Reset();
      find.Bind(1, user_id).Bind(2, f.Path);
      struct Held {
        std::string key;
        int64_t registered_size;
        int64_t uploaded_size;
        int64_t generation;
        int64_t claimed_generation;
      };
      // The outer result holds a database error and the inner optional is empty when the user has
      // no row for the path; the two are tested apart below.
      auto held = FirstRow<Held>(find, [](const Statement& q) {
        return std::optional(Held{q.Text("key"), q.Int("registered_size"),
                                  q.Int("uploaded_size"), q.Int("generation"),
                                  q.Int("claimed_generation")});
      });
      if (!held) {
        return std::unexpected(held.error());
      }
      Registration reg{
          .Path = f.Path, .Key = {}, .Skipped = false, .Reason = {}, .Generation = 1};
      if (*held) {
        reg.Key = (*held)->key;
        // Registered again at the same size before any upload began: the addresses
        // already issued stay good, one upload still claiming them all. Otherwise those
        // addresses are for what the file was, and no longer serve.
        const bool unchanged = (*held)->registered_size == f.Size &&
                               (*held)->claimed_generation != (*held)->generation;
        // With 100 bytes registered at generation 2 and nothing claimed, registering 100 again
        // stays at 2. If 2 has been claimed, or the size is now 120, the generation becomes 3 and
        // a claim for 2 fails.
        reg.Generation = (*held)->generation + (unchanged ? 0 : 1);
        // The comparison is by size alone. A skipped file leaves its row untouched, and the -1 of
        // a row without an upload matches no real size.
        if ((*held)->uploaded_size == f.Size) {
          reg.Skipped = true;
          reg.Reason = "already uploaded";
          out.push_back(std::move(reg));
          continue;
        }
      } else {
        // The user's id and the slash come first because session listings cut that many characters
        // off the key to get the session's id.
        reg.Key = std::string(user_id) + "/" + NewUUID();
      }
      upsert.Reset();
      upsert.Bind(1, reg.Key).Bind(2, user_id).Bind(3, f.Path).Bind(4, f.Size);
      upsert.Bind(5, f.Title).Bind(6, f.Excerpt).Bind(7, f.Tool).Bind(8, f.Model);
      upsert.Bind(9, f.DurationMinutes).Bind(10, f.TotalTokens).Bind(11, f.InputTokens);
      upsert.Bind(12, f.OutputTokens).Bind(13, f.MessageCount).Bind(14, TagsText(f.Tags));
      upsert.Bind(15, f.SessionDate).Bind(16, now).Bind(17, reg.Generation);
      upsert.Bind(18, ProjectOfPath(f.Path)).Bind(19, DateKey(parseDate(f.SessionDate)));
      TRY(upsert.Run());
      unrefuse.Reset();
      unrefuse.Bind(1, user_id).Bind(2, f.Path);
      TRY(unrefuse.Run());
      out.push_back(std::move(reg));
    }
    return out;
  }
}

// An unknown key is an empty optional, not an error. The key alone selects the row, with no check
// of whose it is.
Result<std::optional<StoredFile>> FindFileIn(StatementCache& statements, std::string_view key) {
  PREPARE_ON(q, statements, kSelectFile);
  q.Bind(1, key);
  return FirstRow<StoredFile>(q, [](const Statement& q) { return std::optional(fileOf(q)); });
}

// The test and the claim are a single UPDATE, so of several uploads for one generation only the
// first changes the row. Only when no row changed is the file read, to tell why.
Result<Claim> ClaimUploadIn(StatementCache& statements, std::string_view key,
                            int64_t generation) {
  {
    PREPARE_ON(claim, statements,
               "UPDATE session_files SET claimed_generation = ? "
               "WHERE key = ? AND generation = ? AND claimed_generation <> ?");
    claim.Bind(1, generation).Bind(2, key).Bind(3, generation).Bind(4, generation);
    TRY(claim.Run());
    // This counts the rows of the connection's latest write, so no other write may come between it
    // and the claim.
    if (sqlite3_changes(statements.db()) > 0) {
      return Claim::kClaimed;
    }
  }
  auto file = FindFileIn(statements, key);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (!*file) {
    return Claim::kNotFound;
  }
  // The same generation means the UPDATE failed on the claim alone, so it is already taken; a
  // different one means the file was registered again since.
  return (*file)->Generation == generation ? Claim::kUsed : Claim::kRegisteredAgain;
}

// Frees the generation for another try, as 0 is below every generation that registration hands
// out. The claim must still be this one: releasing 3 after 4 was claimed changes nothing.
Result<void> ReleaseUploadIn(StatementCache& statements, std::string_view key,
                             int64_t generation) {
  PREPARE_ON(q, statements,
             "UPDATE session_files SET claimed_generation = 0 "
             "WHERE key = ? AND claimed_generation = ?");
  q.Bind(1, key).Bind(2, generation);
  return q.Run();
}

// Records a finished upload, its search texts and its token use, then has put_in_place store the
// file.
Result<Change> MarkUploadedIn(StatementCache& statements, std::string_view key, int64_t generation,
                              int64_t size, const std::optional<ParsedSession>& parsed,
                              const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place) {
  auto file = FindFileIn(statements, key);
  if (!file) {
    return std::unexpected(file.error());
  }
  // Checked before any write: the file may have been registered again, or its record deleted,
  // while the upload ran.
  if (!*file || (*file)->Generation != generation || (*file)->RegisteredSize != size) {
    return Change::kConflict;
  }
  {
    PREPARE_ON(q, statements,
               "UPDATE session_files SET uploaded_size = ?, uploaded_at = ?, parsed = ?, "
               "parsed_title = ?, parsed_model = ?, parsed_message_count = ?, "
               "parsed_input_tokens = ?, parsed_output_tokens = ?, parsed_total_tokens = ?, "
               "parsed_duration_minutes = ?, parsed_session_date = ?, "
               "parsed_cache_creation_tokens = ?, parsed_cache_read_tokens = ?, "
               "date_key = CASE WHEN ? THEN ? ELSE date_key END, log_session_id = ?, spans = ? "
               "WHERE key = ?");
    // A log that could not be read stores empty values with parsed = 0, which makes the session
    // listings fall back to what the client registered.
    ParsedSession p = parsed.value_or(ParsedSession{});
    q.Bind(1, size).Bind(2, NowText()).Bind(3, int64_t{parsed.has_value()});
    q.Bind(4, p.Title).Bind(5, p.Model).Bind(6, p.MessageCount).Bind(7, p.InputTokens);
    q.Bind(8, p.OutputTokens).Bind(9, p.TotalTokens).Bind(10, p.DurationMinutes);
    q.Bind(11, p.SessionDate).Bind(12, p.CacheCreationTokens).Bind(13, p.CacheReadTokens);
    // Parameter 14 decides whether 15 is used: without a parsed log the row keeps its date_key,
    // rather than losing it to the zero time of an empty date.
    q.Bind(14, int64_t{parsed.has_value()}).Bind(15, DateKey(parseDate(p.SessionDate)));
    q.Bind(16, index.SessionID);
    // NULL spans tell GetSessionIn that there is no usable index of the messages, which differs
    // from an index with no messages.
    if (!index.Complete) {
      q.BindNull(17);
    } else {
      q.BindBlob(17, SpansBlob(index.Spans));
    }
    q.Bind(18, key);
    TRY(q.Run());
  }
  // The texts of an earlier upload of the file go with it: the log was read again whole.
  TRY(ReplaceTextsIn(statements, key, (*file)->UserID, ProjectOfPath((*file)->Path), index.Texts));
  TRY(ReplaceUsageIn(statements, key, (*file)->UserID, index.Usage));
  // Last, so that every failure before it leaves the stored file as it was; its own failure
  // rolls the record back.
  TRY(put_in_place());
  return Change::kDone;
}

// Unlike the paged listing, this includes files registered but not yet uploaded, and gives the
// registered and the parsed values side by side instead of choosing.
Result<std::vector<StoredSession>> ListSessionsIn(StatementCache& statements,
                                                  std::string_view user_id) {
  PREPARE_ON(q, statements,
             "SELECT key, user_id, path, registered_size, uploaded_size, generation, title, "
             "excerpt, tool, "
             "model, duration_minutes, total_tokens, input_tokens, output_tokens, message_count, "
             "tags, session_date, parsed, parsed_title, parsed_model, parsed_message_count, "
             "parsed_input_tokens, parsed_output_tokens, parsed_total_tokens, "
             "parsed_duration_minutes, parsed_session_date, parsed_cache_creation_tokens, "
             "parsed_cache_read_tokens FROM session_files WHERE user_id = ? "
             "ORDER BY path");
  q.Bind(1, user_id);
  return CollectRows<StoredSession>(q, [](const Statement& q) {
    StoredSession s;
    s.File = fileOf(q);
    s.Registered = SyncFileInput{.Path = q.Text("path"),
                                    .Size = q.Int("registered_size"),
                                    .Title = q.Text("title"),
                                    .Excerpt = q.Text("excerpt"),
                                    .Tool = q.Text("tool"),
                                    .Model = q.Text("model"),
                                    .DurationMinutes = q.Int("duration_minutes"),
                                    .TotalTokens = q.Int("total_tokens"),
                                    .InputTokens = q.Int("input_tokens"),
                                    .OutputTokens = q.Int("output_tokens"),
                                    .MessageCount = q.Int("message_count"),
                                    .Tags = ParseTags(q.Text("tags")),
                                    .SessionDate = q.Text("session_date")};
    // Left unset when the log was not parsed, so that the columns' zeros and empty strings are not
    // taken for readings.
    if (q.Int("parsed") != 0) {
      s.Parsed = ParsedSession{.Title = q.Text("parsed_title"),
                               .Model = q.Text("parsed_model"),
                               .MessageCount = q.Int("parsed_message_count"),
                               .InputTokens = q.Int("parsed_input_tokens"),
                               .OutputTokens = q.Int("parsed_output_tokens"),
                               .TotalTokens = q.Int("parsed_total_tokens"),
                               .CacheCreationTokens = q.Int("parsed_cache_creation_tokens"),
                               .CacheReadTokens = q.Int("parsed_cache_read_tokens"),
                               .DurationMinutes = q.Int("parsed_duration_minutes"),
                               .SessionDate = q.Text("parsed_session_date")};
    }
    return s;
  });
}

// Keeps one refusal per user and path, the latest replacing the size, reason and time of the one
// before. Rows in session_files are not touched.
Result<void> RecordRefusalsIn(StatementCache& statements, std::string_view user_id,
                              const std::vector<RefusedFile>& files) {
  PREPARE_ON(q, statements,
             "INSERT INTO refused_files (user_id, path, size, reason, refused_at) "
             "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, path) DO UPDATE SET "
             "size = excluded.size, reason = excluded.reason, refused_at = excluded.refused_at");
  const std::string now = NowText();
  for (const RefusedFile& f : files) {
    q.Reset();
    q.Bind(1, user_id).Bind(2, f.Path).Bind(3, f.Size).Bind(4, f.Reason).Bind(5, now);
    TRY(q.Run());
  }
  return {};
}

// The NOT IN keeps the two halves apart, so UNION ALL yields no path twice. A file uploaded at 100
// bytes and registered again at 120 counts as pending until the new upload is recorded.
Result<std::vector<RegisteredFile>> ListFilesIn(StatementCache& statements,
                                                std::string_view user_id) {
  // A refusal is the path's last registration: an accepted one removes it.
  PREPARE_ON(q, statements,
             "SELECT path, size, 'refused' AS state, reason FROM refused_files WHERE user_id = ?1 "
             "UNION ALL "
             "SELECT path, registered_size AS size, "
             "CASE WHEN uploaded_size = registered_size THEN 'uploaded' ELSE 'pending' END "
             "AS state, '' AS reason FROM session_files WHERE user_id = ?1 "
             "AND path NOT IN (SELECT path FROM refused_files WHERE user_id = ?1) "
             "ORDER BY path");
  q.Bind(1, user_id);
  return CollectRows<RegisteredFile>(q, [](const Statement& q) {
    const std::string state = q.Text("state");
    return RegisteredFile{.Path = q.Text("path"),
                          .Size = q.Int("size"),
                          .State = state == "uploaded"  ? FileState::kUploaded
                                   : state == "refused" ? FileState::kRefused
                                                        : FileState::kPending,
                          .Reason = q.Text("reason")};
  });
}

}  // namespace wendry::server
