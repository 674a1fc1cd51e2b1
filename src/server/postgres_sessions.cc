#include "server/postgres_sessions.h"

#include "server/crypto.h"
#include "server/store_values.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace wendry::server::pg {
namespace {

// The position of a session without a date: the zero time's.
const int64_t kNoDate = DateKey(Time{});

Time parseDate(std::string_view text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

constexpr char kFileColumns[] = "key, user_id, path, registered_size, uploaded_size, generation";

StoredFile fileOf(const Rows& r, size_t i) {
  return StoredFile{.Key = r.Text(i, "key"),
                    .UserID = r.Text(i, "user_id"),
                    .Path = r.Text(i, "path"),
                    .RegisteredSize = r.Int(i, "registered_size"),
                    .UploadedSize = r.Int(i, "uploaded_size"),
                    .Generation = r.Int(i, "generation")};
}

// The columns of a session record; what the service read from the upload where it could,
// what the client said at registration otherwise.
constexpr char kRecordColumns[] =
    "key, path, project, date_key, uploaded_size, "
    "CASE WHEN parsed THEN parsed_title ELSE title END AS r_title, "
    "CASE WHEN parsed THEN parsed_model ELSE model END AS r_model, "
    "CASE WHEN parsed THEN parsed_session_date ELSE session_date END AS r_date, "
    "CASE WHEN parsed THEN parsed_duration_minutes ELSE duration_minutes END AS r_minutes, "
    "CASE WHEN parsed THEN parsed_message_count ELSE message_count END AS r_messages, "
    "CASE WHEN parsed THEN parsed_input_tokens ELSE input_tokens END AS r_input, "
    "CASE WHEN parsed THEN parsed_output_tokens ELSE output_tokens END AS r_output, "
    "parsed_cache_creation_tokens, parsed_cache_read_tokens";

SessionRecord recordOf(const Rows& r, size_t i, size_t id_at) {
  std::string key = r.Text(i, "key");
  return SessionRecord{.ID = key.size() > id_at ? key.substr(id_at) : key,
                       .Path = r.Text(i, "path"),
                       .Project = r.Text(i, "project"),
                       .Title = r.Text(i, "r_title"),
                       .Model = r.Text(i, "r_model"),
                       .Date = parseDate(r.Text(i, "r_date")),
                       .DurationMinutes = r.Int(i, "r_minutes"),
                       .MessageCount = r.Int(i, "r_messages"),
                       .InputTokens = r.Int(i, "r_input"),
                       .OutputTokens = r.Int(i, "r_output"),
                       .CacheCreationTokens = r.Int(i, "parsed_cache_creation_tokens"),
                       .CacheReadTokens = r.Int(i, "parsed_cache_read_tokens"),
                       .Size = r.Int(i, "uploaded_size")};
}

// The words of a user's search, split at white space as the SQLite store splits them.
std::vector<std::string> wordsOf(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) {
      ++i;
    }
    size_t start = i;
    while (i < text.size() && !space(text[i])) {
      ++i;
    }
    if (start < i) {
      words.emplace_back(text.substr(start, i - start));
    }
  }
  return words;
}

Result<void> removeIndex(Connection& c, std::string_view key) {
  TRY(c.Query("DELETE FROM search_texts WHERE file_key = $1", key));
  TRY(c.Query("DELETE FROM session_usage WHERE file_key = $1", key));
  return {};
}

// Replace the texts and usage kept for the file `key` with those of `index`: the usage in
// one statement, the texts in one statement per batch read from their spool.
Result<void> replaceIndex(Connection& c, std::string_view key, std::string_view user_id,
                          std::string_view project, const SessionIndex& index) {
  TRY(removeIndex(c, key));
  TRY(index.Texts.ForEachBatch([&](std::span<const IndexedText> batch) -> Result<void> {
    std::vector<int64_t> numbers, time_keys;
    std::vector<std::string> roles, times, bodies;
    for (const IndexedText& t : batch) {
      numbers.push_back(t.MessageIndex);
      // Texts without a time, or from before 1970, sort as the oldest.
      time_keys.push_back(t.At.unix_seconds < 0 ? 0 : DateKey(t.At));
      roles.push_back(t.Role);
      times.push_back(t.At.IsZero() ? "" : FormatRFC3339(t.At));
      bodies.push_back(t.Text);
    }
    // WITH ORDINALITY keeps the texts' order in their ids, which break ties of time; batches
    // go in order, so ids keep rising from one to the next.
    TRY(
        c.Query("INSERT INTO search_texts (file_key, user_id, project, message_index, role, "
                "time, time_key, body) "
                "SELECT $1, $2, $3, n, r, t, k, b FROM unnest($4::bigint[], $5::text[], "
                "$6::text[], $7::bigint[], $8::text[]) WITH ORDINALITY AS x(n, r, t, k, b, o) "
                "ORDER BY o",
                key, user_id, project, IntArray{numbers}, TextArray{roles}, TextArray{times},
                IntArray{time_keys}, TextArray{bodies}));
    return {};
  }));
  if (!index.Usage.empty()) {
    std::vector<std::string> days, models;
    std::vector<int64_t> input, output, creation, read;
    for (const DayUsage& u : index.Usage) {
      days.push_back(u.Day);
      models.push_back(u.Model);
      input.push_back(u.InputTokens);
      output.push_back(u.OutputTokens);
      creation.push_back(u.CacheCreationTokens);
      read.push_back(u.CacheReadTokens);
    }
    TRY(
        c.Query("INSERT INTO session_usage (file_key, user_id, project, day, model, "
                "input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens) "
                "SELECT $1, $2, $3, d, m, i, o, w, r FROM unnest($4::text[], $5::text[], "
                "$6::bigint[], $7::bigint[], $8::bigint[], $9::bigint[]) AS x(d, m, i, o, w, r)",
                key, user_id, project, TextArray{days}, TextArray{models}, IntArray{input},
                IntArray{output}, IntArray{creation}, IntArray{read}));
  }
  return {};
}

}  // namespace

Result<std::vector<Registration>> RegisterFilesIn(Connection& c, std::string_view user_id,
                                                  const std::vector<SyncFileInput>& files) {
  // Registrations of one user go one at a time, on every node: two of the same new path
  // would otherwise both insert it.
  TRY(c.Query("SELECT id FROM users WHERE id = $1 FOR UPDATE", user_id));
  // A batch is four statements whatever its size, not three per file: each statement waits
  // for a round trip to the database, which a busy machine makes long.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const SyncFileInput& f : files) {
    paths.push_back(f.Path);
  }
  auto rows = c.Query(
      "SELECT path, key, registered_size, uploaded_size, generation, claimed_generation "
      "FROM session_files WHERE user_id = $1 AND path = ANY($2::text[]) FOR UPDATE",
      user_id, TextArray{paths});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  struct Held {
    std::string key;
    int64_t registered_size;
    int64_t uploaded_size;
    int64_t generation;
    int64_t claimed_generation;
    std::optional<size_t> written;  // the file of the batch whose values the row takes
  };
  std::map<std::string, Held> held;
  for (size_t i = 0; i < rows->size(); ++i) {
    held[rows->Text(i, "path")] = Held{rows->Text(i, "key"),
                                       rows->Int(i, "registered_size"),
                                       rows->Int(i, "uploaded_size"),
                                       rows->Int(i, "generation"),
                                       rows->Int(i, "claimed_generation"),
                                       std::nullopt};
  }
  TRY(rows->Check());

  // Each file in turn against the rows as the files before it in the batch left them, so a
  // path twice in one batch ends as two statements each would leave it.
  std::vector<Registration> out;
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const SyncFileInput& f = files[i];
    Registration reg{.Path = f.Path, .Key = {}, .Skipped = false, .Reason = {}, .Generation = 1};
    auto row = held.find(f.Path);
    if (row != held.end()) {
      Held& h = row->second;
      reg.Key = h.key;
      // Registered again at the same size before any upload began: the addresses already
      // issued stay good, one upload still claiming them all. Otherwise those addresses are
      // for what the file was, and no longer serve.
      const bool unchanged = h.registered_size == f.Size && h.claimed_generation != h.generation;
      reg.Generation = h.generation + (unchanged ? 0 : 1);
      if (h.uploaded_size == f.Size) {
        reg.Skipped = true;
        reg.Reason = "already uploaded";
        out.push_back(std::move(reg));
        continue;
      }
      h.registered_size = f.Size;
      h.generation = reg.Generation;
      h.written = i;
    } else {
      reg.Key = std::string(user_id) + "/" + NewUUID();
      // The columns' defaults: nothing uploaded, no address claimed.
      held[f.Path] = Held{reg.Key, f.Size, -1, reg.Generation, 0, i};
    }
    out.push_back(std::move(reg));
  }

  std::vector<std::string> keys, written_paths, titles, excerpts, tools, models, tags, dates,
      projects;
  std::vector<int64_t> sizes, minutes, total, input, output, messages, generations, date_keys;
  for (const auto& [path, h] : held) {
    if (!h.written) {
      continue;
    }
    const SyncFileInput& f = files[*h.written];
    keys.push_back(h.key);
    written_paths.push_back(f.Path);
    sizes.push_back(f.Size);
    titles.push_back(f.Title);
    excerpts.push_back(f.Excerpt);
    tools.push_back(f.Tool);
    models.push_back(f.Model);
    minutes.push_back(f.DurationMinutes);
    total.push_back(f.TotalTokens);
    input.push_back(f.InputTokens);
    output.push_back(f.OutputTokens);
    messages.push_back(f.MessageCount);
    tags.push_back(TagsText(f.Tags));
    dates.push_back(f.SessionDate);
    generations.push_back(h.generation);
    projects.push_back(ProjectOfPath(f.Path));
    date_keys.push_back(DateKey(parseDate(f.SessionDate)));
  }
  if (keys.empty()) {
    return out;
  }
  TRY(c.Query(
      "INSERT INTO session_files (key, user_id, path, registered_size, title, excerpt, tool, "
      "model, duration_minutes, total_tokens, input_tokens, output_tokens, message_count, "
      "tags, session_date, registered_at, generation, project, date_key) "
      "SELECT k, $2::text, p, s, t, e, tl, m, dm, tt, it, ot, mc, tg, sd, $3::text, g, pr, dk "
      "FROM unnest($1::text[], $4::text[], $5::bigint[], $6::text[], $7::text[], $8::text[], "
      "$9::text[], $10::bigint[], $11::bigint[], $12::bigint[], $13::bigint[], $14::bigint[], "
      "$15::text[], $16::text[], $17::bigint[], $18::text[], $19::bigint[]) "
      "AS x(k, p, s, t, e, tl, m, dm, tt, it, ot, mc, tg, sd, g, pr, dk) "
      "ON CONFLICT (key) DO UPDATE SET registered_size = excluded.registered_size, "
      "generation = excluded.generation, title = excluded.title, excerpt = excluded.excerpt, "
      "tool = excluded.tool, model = excluded.model, "
      "duration_minutes = excluded.duration_minutes, total_tokens = excluded.total_tokens, "
      "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
      "message_count = excluded.message_count, tags = excluded.tags, "
      "session_date = excluded.session_date, registered_at = excluded.registered_at",
      TextArray{keys}, user_id, NowText(), TextArray{written_paths}, IntArray{sizes},
      TextArray{titles}, TextArray{excerpts}, TextArray{tools}, TextArray{models},
      IntArray{minutes}, IntArray{total}, IntArray{input}, IntArray{output}, IntArray{messages},
      TextArray{tags}, TextArray{dates}, IntArray{generations}, TextArray{projects},
      IntArray{date_keys}));
  TRY(c.Query("DELETE FROM refused_files WHERE user_id = $1 AND path = ANY($2::text[])", user_id,
              TextArray{written_paths}));
  return out;
}

Result<std::optional<StoredFile>> FindFileIn(Connection& c, std::string_view key) {
  auto rows =
      c.Query(std::string("SELECT ") + kFileColumns + " FROM session_files WHERE key = $1", key);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::optional<StoredFile>();
  }
  StoredFile file = fileOf(*rows, 0);
  TRY(rows->Check());
  return file;
}

Result<Claim> ClaimUploadIn(Connection& c, std::string_view key, int64_t generation) {
  // One statement: of concurrent claims, on any node, the others wait for the row and then
  // find it claimed.
  auto claimed = c.Query(
      "UPDATE session_files SET claimed_generation = $1 "
      "WHERE key = $2 AND generation = $1 AND claimed_generation <> $1",
      generation, key);
  if (!claimed) {
    return std::unexpected(claimed.error());
  }
  if (claimed->Changed() > 0) {
    return Claim::kClaimed;
  }
  auto file = FindFileIn(c, key);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (!*file) {
    return Claim::kNotFound;
  }
  return (*file)->Generation == generation ? Claim::kUsed : Claim::kRegisteredAgain;
}

Result<void> ReleaseUploadIn(Connection& c, std::string_view key, int64_t generation) {
  TRY(
      c.Query("UPDATE session_files SET claimed_generation = 0 "
              "WHERE key = $1 AND claimed_generation = $2",
              key, generation));
  return {};
}

Result<Change> MarkUploadedIn(Connection& c, std::string_view key, int64_t generation, int64_t size,
                              const std::optional<ParsedSession>& parsed, const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place) {
  // The row stays locked to the end of the transaction: a registration or deletion of the
  // file, which would make the upload stale, waits for it or goes before it.
  auto rows = c.Query(
      std::string("SELECT ") + kFileColumns + " FROM session_files WHERE key = $1 FOR UPDATE", key);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return Change::kConflict;
  }
  const StoredFile file = fileOf(*rows, 0);
  TRY(rows->Check());
  if (file.Generation != generation || file.RegisteredSize != size) {
    return Change::kConflict;
  }
  const ParsedSession p = parsed.value_or(ParsedSession{});
  TRY(c.Query(
      "UPDATE session_files SET uploaded_size = $1, uploaded_key = $2, parsed = $3, "
      "parsed_title = $4, parsed_model = $5, parsed_message_count = $6, "
      "parsed_input_tokens = $7, parsed_output_tokens = $8, parsed_total_tokens = $9, "
      "parsed_duration_minutes = $10, parsed_session_date = $11, "
      "parsed_cache_creation_tokens = $12, parsed_cache_read_tokens = $13, "
      "date_key = CASE WHEN $3 THEN $14 ELSE date_key END, log_session_id = $15, "
      "spans = $16 WHERE key = $17",
      size, DateKey(Now()), parsed.has_value(), p.Title, p.Model, p.MessageCount, p.InputTokens,
      p.OutputTokens, p.TotalTokens, p.DurationMinutes, p.SessionDate, p.CacheCreationTokens,
      p.CacheReadTokens, DateKey(parseDate(p.SessionDate)), index.SessionID,
      index.Complete ? ToParam(Bytes{SpansBlob(index.Spans)}) : Param(), key));
  // The texts and usage of an earlier upload of the file go with it: the log was read again
  // whole.
  TRY(replaceIndex(c, key, file.UserID, ProjectOfPath(file.Path), index));
  // Last, so that every failure before it leaves the stored file as it was; its own failure
  // rolls the record back.
  TRY(put_in_place());
  return Change::kDone;
}

Result<std::vector<StoredSession>> ListSessionsIn(Connection& c, std::string_view user_id) {
  auto rows = c.Query(std::string("SELECT ") + kFileColumns +
                          ", title, excerpt, tool, model, duration_minutes, total_tokens, "
                          "input_tokens, output_tokens, message_count, tags, session_date, "
                          "parsed, parsed_title, parsed_model, parsed_message_count, "
                          "parsed_input_tokens, parsed_output_tokens, parsed_total_tokens, "
                          "parsed_duration_minutes, parsed_session_date, "
                          "parsed_cache_creation_tokens, parsed_cache_read_tokens "
                          "FROM session_files WHERE user_id = $1 ORDER BY path",
                      user_id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<StoredSession> out;
  const Rows& r = *rows;
  for (size_t i = 0; i < r.size(); ++i) {
    StoredSession s;
    s.File = fileOf(r, i);
    s.Registered = SyncFileInput{.Path = r.Text(i, "path"),
                                 .Size = r.Int(i, "registered_size"),
                                 .Title = r.Text(i, "title"),
                                 .Excerpt = r.Text(i, "excerpt"),
                                 .Tool = r.Text(i, "tool"),
                                 .Model = r.Text(i, "model"),
                                 .DurationMinutes = r.Int(i, "duration_minutes"),
                                 .TotalTokens = r.Int(i, "total_tokens"),
                                 .InputTokens = r.Int(i, "input_tokens"),
                                 .OutputTokens = r.Int(i, "output_tokens"),
                                 .MessageCount = r.Int(i, "message_count"),
                                 .Tags = ParseTags(r.Text(i, "tags")),
                                 .SessionDate = r.Text(i, "session_date")};
    if (r.Bool(i, "parsed")) {
      s.Parsed = ParsedSession{.Title = r.Text(i, "parsed_title"),
                               .Model = r.Text(i, "parsed_model"),
                               .MessageCount = r.Int(i, "parsed_message_count"),
                               .InputTokens = r.Int(i, "parsed_input_tokens"),
                               .OutputTokens = r.Int(i, "parsed_output_tokens"),
                               .TotalTokens = r.Int(i, "parsed_total_tokens"),
                               .CacheCreationTokens = r.Int(i, "parsed_cache_creation_tokens"),
                               .CacheReadTokens = r.Int(i, "parsed_cache_read_tokens"),
                               .DurationMinutes = r.Int(i, "parsed_duration_minutes"),
                               .SessionDate = r.Text(i, "parsed_session_date")};
    }
    out.push_back(std::move(s));
  }
  TRY(r.Check());
  return out;
}

Result<void> RecordRefusalsIn(Connection& c, std::string_view user_id,
                              const std::vector<RefusedFile>& files) {
  const std::string now = NowText();
  for (const RefusedFile& f : files) {
    TRY(
        c.Query("INSERT INTO refused_files (user_id, path, size, reason, refused_at) "
                "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (user_id, path) DO UPDATE SET "
                "size = excluded.size, reason = excluded.reason, "
                "refused_at = excluded.refused_at",
                user_id, f.Path, f.Size, f.Reason, now));
  }
  return {};
}

Result<std::vector<RegisteredFile>> ListFilesIn(Connection& c, std::string_view user_id) {
  // A refusal is the path's last registration: an accepted one removes it.
  auto rows = c.Query(
      "SELECT path, size, 'refused' AS state, reason FROM refused_files WHERE user_id = $1 "
      "UNION ALL "
      "SELECT path, registered_size AS size, "
      "CASE WHEN uploaded_size = registered_size THEN 'uploaded' ELSE 'pending' END AS state, "
      "'' AS reason FROM session_files WHERE user_id = $1 "
      "AND path NOT IN (SELECT path FROM refused_files WHERE user_id = $1) "
      "ORDER BY path",
      user_id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<RegisteredFile> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    const std::string state = rows->Text(i, "state");
    out.push_back(RegisteredFile{.Path = rows->Text(i, "path"),
                                 .Size = rows->Int(i, "size"),
                                 .State = state == "uploaded"  ? FileState::kUploaded
                                          : state == "refused" ? FileState::kRefused
                                                               : FileState::kPending,
                                 .Reason = rows->Text(i, "reason")});
  }
  TRY(rows->Check());
  return out;
}

Result<SessionPage> ListSessionRecordsIn(Connection& c, std::string_view user_id,
                                         const SessionQuery& query) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  const std::vector<std::string> words = wordsOf(query.Text);
  // Keys of a user's files all begin with the user's id, so ordering by key orders by id. A
  // query of words none of which has a token is NULL and matches nothing.
  static const std::string sql =
      std::string("SELECT ") + kRecordColumns +
      " FROM session_files WHERE user_id = $1 AND uploaded_size >= 0 "
      "AND (date_key, key) < ($2::bigint, $3::text) AND date_key >= $4::bigint "
      "AND date_key < $5::bigint AND ($6::text = '' OR project = $6) "
      "AND (NOT $7::boolean OR key IN (SELECT file_key FROM search_texts "
      "WHERE user_id = $1 AND words @@ wendry_words_query($8::text[]))) "
      "ORDER BY date_key DESC, key DESC LIMIT $9";
  auto rows = c.Query(sql, user_id, query.After ? query.After->Position : kNone,
                      query.After ? SessionKey(user_id, query.After->ID) : std::string(),
                      query.Since ? DateKey(*query.Since) : std::numeric_limits<int64_t>::min(),
                      query.Before ? DateKey(*query.Before) : kNone, query.Project,
                      !query.Text.empty(), TextArray{words},
                      // One more than asked tells whether another page follows.
                      static_cast<int64_t>(query.Limit) + 1);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  const size_t id_at = user_id.size() + 1;
  SessionPage page;
  for (size_t i = 0; i < rows->size(); ++i) {
    if (page.Sessions.size() == query.Limit) {
      page.Next =
          SessionCursor{.Position = rows->Int(i - 1, "date_key"), .ID = page.Sessions.back().ID};
      break;
    }
    page.Sessions.push_back(recordOf(*rows, i, id_at));
  }
  TRY(rows->Check());
  return page;
}

Result<std::optional<SessionDetail>> GetSessionIn(Connection& c, std::string_view user_id,
                                                  std::string_view id) {
  static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                 ", log_session_id, spans FROM session_files "
                                 "WHERE key = $1 AND user_id = $2 AND uploaded_size >= 0";
  auto rows = c.Query(sql, SessionKey(user_id, id), user_id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::optional<SessionDetail>();
  }
  SessionDetail detail{.Record = recordOf(*rows, 0, user_id.size() + 1),
                       .Key = rows->Text(0, "key"),
                       .SessionID = rows->Text(0, "log_session_id"),
                       .Spans = rows->IsNull(0, "spans")
                                    ? std::nullopt
                                    : std::optional(SpansOf(rows->Bytea(0, "spans")))};
  TRY(rows->Check());
  return detail;
}

Result<Change> DeleteSessionIn(Connection& c, std::string_view user_id, std::string_view id,
                               const RemoveFile& remove_file) {
  const std::string key = SessionKey(user_id, id);
  // A file registered but never uploaded is no session: it stays for its upload. The row is
  // locked first, so that an upload finishing now waits and then finds no record.
  auto found = c.Query(
      "SELECT key FROM session_files WHERE key = $1 AND user_id = $2 AND uploaded_size >= 0 "
      "FOR UPDATE",
      key, user_id);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (found->empty()) {
    return Change::kNotFound;
  }
  TRY(removeIndex(c, key));
  TRY(c.Query("DELETE FROM session_files WHERE key = $1", key));
  // In the transaction with the deletion: a failure leaves the record, and no upload placed
  // before survives.
  TRY(remove_file(key));
  return Change::kDone;
}

Result<std::vector<SearchHit>> SearchIn(Connection& c, std::string_view user_id,
                                        std::string_view text, std::string_view project,
                                        size_t limit) {
  const std::vector<std::string> words = wordsOf(text);
  if (words.empty()) {
    return std::vector<SearchHit>{};
  }
  // Unlike SQLite's FTS5 (unicode61, diacritics removed), the 'simple' configuration keeps
  // accents ("café" does not find "cafe"), and PostgreSQL's parser reads some runs as one
  // token besides their parts (file paths, addresses, hyphenated words). Neither stems.
  // The snippet is the text around the best run of matches, up to 16 words, without marks
  // for what is left out (ts_headline's fragments would drop the punctuation at their ends).
  static const std::string sql =
      std::string(
          "SELECT t.file_key AS file_key, f.path AS path, t.message_index AS message_index, "
          "t.role AS role, t.time AS time, "
          "ts_headline('simple', t.body, q.query, 'StartSel=") +
      kMatchOpen + ", StopSel=" + kMatchClose +
      ", MaxWords=16, MinWords=8, ShortWord=0') AS snippet "
      "FROM (SELECT wendry_words_query($1::text[]) AS query) q "
      "JOIN search_texts t ON t.words @@ q.query "
      "JOIN session_files f ON f.key = t.file_key "
      "WHERE t.user_id = $2 AND ($3 = '' OR t.project = $3) "
      "ORDER BY t.time_key DESC, t.id DESC LIMIT $4";
  auto rows = c.Query(sql, TextArray{words}, user_id, project, static_cast<int64_t>(limit));
  if (!rows) {
    return std::unexpected(rows.error());
  }
  const size_t id_at = user_id.size() + 1;
  std::vector<SearchHit> hits;
  for (size_t i = 0; i < rows->size(); ++i) {
    std::string key = rows->Text(i, "file_key");
    hits.push_back(SearchHit{.SessionID = key.size() > id_at ? key.substr(id_at) : key,
                             .Path = rows->Text(i, "path"),
                             .MessageIndex = rows->Int(i, "message_index"),
                             .Role = rows->Text(i, "role"),
                             .At = parseDate(rows->Text(i, "time")),
                             .Snippet = rows->Text(i, "snippet")});
  }
  TRY(rows->Check());
  return hits;
}

// The exact sum of a count (numeric, as PostgreSQL sums bigint), held at the int64 limits as
// the client's sums are.
#define HELD_SUM(column) \
  "LEAST(GREATEST(sum(" column "), -9223372036854775808), 9223372036854775807)::bigint"

Result<std::vector<UsageSum>> SumUsageIn(Connection& c, std::string_view user_id,
                                         const UsageQuery& query) {
  // The group's key: the week is the Monday that begins it (date_trunc's weeks are ISO
  // weeks); usage without a day keeps the key "" when grouped by time.
  const char* key = "day";
  switch (query.Group) {
    case UsageGroup::kDay:
      break;
    case UsageGroup::kWeek:
      key =
          "CASE WHEN day = '' THEN '' "
          "ELSE to_char(date_trunc('week', day::date), 'YYYY-MM-DD') END";
      break;
    case UsageGroup::kMonth:
      key = "left(day, 7)";
      break;
    case UsageGroup::kProject:
      key = "project";
      break;
    case UsageGroup::kModel:
      key = "model";
      break;
  }
  // Both bounds open: every reply counts, those without a day too; any bound: only days
  // within it.
  const std::string sql =
      std::string("SELECT ") + key +
      " COLLATE \"C\" AS group_key, model, count(DISTINCT file_key) AS sessions, "
      "" HELD_SUM("input_tokens") " AS input, " HELD_SUM("output_tokens") " AS output, "
      "" HELD_SUM("cache_creation_tokens") " AS creation, " HELD_SUM("cache_read_tokens") " AS read "
      "FROM session_usage WHERE user_id = $1 AND "
      "(($2 = '' AND $3 = '') OR (day <> '' AND ($2 = '' OR day >= $2) AND "
      "($3 = '' OR day <= $3))) "
      "GROUP BY 1, model ORDER BY 1, model";
  auto rows = c.Query(sql, user_id, query.Since, query.Until);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<UsageSum> sums;
  for (size_t i = 0; i < rows->size(); ++i) {
    sums.push_back(UsageSum{.Key = rows->Text(i, "group_key"),
                            .Model = rows->Text(i, "model"),
                            .Sessions = rows->Int(i, "sessions"),
                            .InputTokens = rows->Int(i, "input"),
                            .OutputTokens = rows->Int(i, "output"),
                            .CacheCreationTokens = rows->Int(i, "creation"),
                            .CacheReadTokens = rows->Int(i, "read")});
  }
  TRY(rows->Check());
  return sums;
}

#undef HELD_SUM

Result<size_t> DeleteExpiredSessionsIn(Connection& c, Time now, int64_t server_days, size_t batch,
                                       const RemoveFile& remove_file) {
  // A session's age runs from its log's date, from its upload when the date is unknown; it
  // is kept for the shorter of the two settings that are there, for ever when neither is
  // (the limit is then NULL, and so is the comparison). SKIP LOCKED leaves a session that
  // another node is deleting, or uploading again, to it.
  auto rows = c.Query(
      "SELECT f.key AS key, f.user_id AS user_id, f.path AS path FROM session_files f "
      "JOIN users u ON u.id = f.user_id WHERE f.uploaded_size >= 0 AND "
      "(CASE WHEN f.date_key <> $4::bigint THEN f.date_key ELSE f.uploaded_key END) "
      "< $1::bigint - 86400000 * (CASE WHEN $2::bigint > 0 AND u.retain_days IS NOT NULL "
      "THEN LEAST($2::bigint, u.retain_days) WHEN $2::bigint > 0 THEN $2::bigint "
      "ELSE u.retain_days END) "
      "ORDER BY f.key LIMIT $3 FOR UPDATE OF f SKIP LOCKED",
      DateKey(now), server_days, static_cast<int64_t>(batch), kNoDate);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  for (size_t i = 0; i < rows->size(); ++i) {
    const std::string key = rows->Text(i, "key");
    const std::string user_id = rows->Text(i, "user_id");
    const std::string path = rows->Text(i, "path");
    TRY(rows->Check());
    auto change =
        DeleteSessionIn(c, user_id, std::string_view(key).substr(user_id.size() + 1), remove_file);
    if (!change) {
      return std::unexpected(change.error());
    }
    TRY(c.Query("DELETE FROM refused_files WHERE user_id = $1 AND path = $2", user_id, path));
  }
  return rows->size();
}

}  // namespace wendry::server::pg
