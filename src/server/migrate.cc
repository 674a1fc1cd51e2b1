/*
 * Copies records from a SQLite file into PostgreSQL, and the stored logs from one blob store to
 * another when a second is given. A static list of tables drives the SQL for both sides, and
 * values travel as text, so that rows of the two can be compared cell by cell. Tables go first,
 * then the sequences, then the logs. A failed query ends the run as an error, while records that
 * disagree are collected as problems in the report. Rows already in the destination are compared,
 * not rewritten, so a run can be repeated.
 */
#include "server/migrate.h"

#include "base/files.h"
#include "server/crypto.h"
#include "server/postgres_connection.h"
#include "server/postgres_schema.h"
#include "server/store.h"
#include "server/store_values.h"

#include <fmt/core.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>

namespace wendry::server {
namespace {

using pg::Param;

// The kind sets both the text sourceValue makes of a value and the type pgType casts it to; a new
// kind needs a case in both.
enum class Kind { kText, kInt, kBool, kBytes };

// One column of a table as both databases have it. `from` is the SQLite expression that
// gives it when that is not the column itself; `convert` makes the value PostgreSQL keeps
// from SQLite's text where the two differ in form. Columns that are not `compared` (the
// order of insertion) may differ between the two.
struct Column {
  const char* name;
  Kind kind;
  // Part of the key rows are matched by; several such columns make a composite key, as user_id and
  // path do in refused_files. A table needs at least one, or copyBatch's lookup has an empty
  // column list.
  bool key = false;
  const char* from = nullptr;
  // Also called for a NULL source value, so it decides what NULL turns into.
  Param (*convert)(const Param&) = nullptr;
  // False keeps the column out of the lookup and the comparison; it is still copied on insert.
  bool compared = true;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
};

// Milliseconds since 1970 of an RFC 3339 time, as PostgreSQL orders uploads by.
Param millisOrNull(const Param& text) {
  if (!text) {
    return std::nullopt;
  }
  return std::to_string(DateKey(ParseTimeText(*text)));
}

// The same of a message's time: a text without a time, or from before 1970, sorts as the
// oldest.
Param millisOrZero(const Param& text) {
  const Time t = ParseTimeText(text.value_or(""));
  // A number comes back for NULL too, so time_key is filled in each copied row. A time one second
  // before 1970 has unix_seconds -1 and gives "0".
  return std::to_string(t.unix_seconds < 0 ? 0 : DateKey(t));
}

Column text(const char* name) {
  return {name, Kind::kText};
}
Column integer(const char* name) {
  return {name, Kind::kInt};
}
Column boolean(const char* name) {
  return {name, Kind::kBool};
}
Column textKey(const char* name) {
  return {name, Kind::kText, true};
}
// The order rows were added in, which listings follow: SQLite's rowid.
Column seq() {
  return {"seq", Kind::kInt, false, "rowid", nullptr, false};
}

// Every table, in the order their references need. Dashboard sessions are left out: their
// users sign in again.
const std::vector<Table>& tables() {
  // Tables are copied in this order: users before the rows that name a user_id, session_files
  // before the texts and usage that name a file_key. The project of session_usage is looked up in
  // session_files, and is NULL where no file has that key.
  static const std::vector<Table> kTables = {
      {"users", {textKey("id"), text("name"), text("created_at"), integer("retain_days")}},
      {"api_keys",
       {{"id", Kind::kInt, true},
        text("user_id"),
        text("key_hash"),
        text("prefix"),
        text("name"),
        text("created_at"),
        boolean("revoked")}},
      {"profiles",
       {seq(), textKey("id"), text("user_id"), text("name"), boolean("is_global"),
        text("created_at")}},
      {"projects", {seq(), textKey("id"), text("user_id"), text("name"), text("created_at")}},
      {"rules",
       {seq(), textKey("id"), text("user_id"), text("project_id"), text("content"), text("tag"),
        text("created_at")}},
      {"suggestions",
       {seq(), textKey("id"), text("user_id"), text("project_id"), text("scope"),
        text("instruction"), text("reasoning"), text("status"), text("created_at")}},
      {"posts",
       {seq(), textKey("id"), text("user_id"), text("title"), text("slug"), text("content"),
        text("excerpt"), text("tags"), boolean("is_draft"), text("session_id"), text("tool"),
        text("model"), integer("duration_minutes"), text("created_at")}},
      {"items",
       {textKey("id"), text("kind"), text("user_id"), text("name"), text("description"),
        text("extra"), text("content"), text("created_at")}},
      {"session_files",
       {textKey("key"),
        text("user_id"),
        text("path"),
        text("project"),
        integer("registered_size"),
        integer("uploaded_size"),
        integer("generation"),
        integer("claimed_generation"),
        text("title"),
        text("excerpt"),
        text("tool"),
        text("model"),
        integer("duration_minutes"),
        integer("total_tokens"),
        integer("input_tokens"),
        integer("output_tokens"),
        integer("message_count"),
        text("tags"),
        text("session_date"),
        integer("date_key"),
        text("registered_at"),
        {"uploaded_key", Kind::kInt, false, "uploaded_at", millisOrNull},
        boolean("parsed"),
        text("parsed_title"),
        text("parsed_model"),
        integer("parsed_message_count"),
        integer("parsed_input_tokens"),
        integer("parsed_output_tokens"),
        integer("parsed_total_tokens"),
        integer("parsed_cache_creation_tokens"),
        integer("parsed_cache_read_tokens"),
        integer("parsed_duration_minutes"),
        text("parsed_session_date"),
        text("log_session_id"),
        {"spans", Kind::kBytes}}},
      {"refused_files",
       {textKey("user_id"), textKey("path"), integer("size"), text("reason"), text("refused_at")}},
      {"search_texts",
       {{"id", Kind::kInt, true},
        text("file_key"),
        text("user_id"),
        text("project"),
        integer("message_index"),
        text("role"),
        text("time"),
        {"time_key", Kind::kInt, false, "time", millisOrZero},
        text("body")}},
      {"session_usage",
       {textKey("file_key"),
        text("user_id"),
        {"project", Kind::kText, false,
         "(SELECT f.project FROM session_files f WHERE f.key = session_usage.file_key)"},
        textKey("day"),
        textKey("model"),
        integer("input_tokens"),
        integer("output_tokens"),
        integer("cache_creation_tokens"),
        integer("cache_read_tokens")}},
  };
  return kTables;
}

// The sequences that give ids and orders on PostgreSQL, set past the copied rows' values.
constexpr std::pair<const char*, const char*> kSequences[] = {
    {"api_keys", "id"}, {"search_texts", "id"}, {"profiles", "seq"}, {"projects", "seq"},
    {"rules", "seq"},   {"suggestions", "seq"}, {"posts", "seq"},
};

// Used for the casts in copyBatch, `$1::bigint` for a value and `$1::bigint[]` for a list of keys,
// which tell PostgreSQL how to read the text it is given.
const char* pgType(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kInt:
      return "bigint";
    case Kind::kBool:
      return "boolean";
    case Kind::kBytes:
      return "bytea";
  }
  return "text";
}

struct DbDeleter {
  // The _v2 close puts off freeing the connection while a statement on it is still open, so the
  // order in which the two are destroyed does not matter.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SourceDb = std::unique_ptr<sqlite3, DbDeleter>;
using SourceStmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<SourceStmt> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Fail(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  return SourceStmt(raw);
}

Result<bool> step(sqlite3* db, sqlite3_stmt* s) {
  // True means a row is ready to read, false that the rows have ended; other codes, such as a lock
  // still held after the busy timeout, are errors.
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return Fail(std::string("sqlite: ") + sqlite3_errmsg(db));
}

// Column `i` of the current row, in the text form PostgreSQL takes and gives back.
Param sourceValue(sqlite3_stmt* s, int i, const Column& c) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    return c.convert ? c.convert(std::nullopt) : std::nullopt;
  }
  const int n = sqlite3_column_bytes(s, i);
  if (c.convert) {
    // The length is asked for after the text, because the call for the text may convert the value
    // and change its length in bytes. Passing the length keeps a text with a zero byte whole.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return c.convert(std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))));
  }
  switch (c.kind) {
    case Kind::kText: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return pg::ToParam(std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, i))));
    }
    case Kind::kInt:
      return std::to_string(sqlite3_column_int64(s, i));
    case Kind::kBool:
      // PostgreSQL writes booleans as t and f, so this text equals the one read back.
      return std::string(sqlite3_column_int64(s, i) != 0 ? "t" : "f");
    case Kind::kBytes: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      return pg::ToParam(pg::Bytes{std::string_view(p, static_cast<size_t>(n))});
    }
  }
  return std::nullopt;
}

using Row = std::vector<Param>;

// Joins the key columns' texts with spaces: user u1 and path a.log give "u1 a.log". copyBatch
// matches rows of the two databases on this, so both must be in the same text form.
std::string keyOf(const Table& t, const Row& row) {
  std::string key;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].key) {
      key += (key.empty() ? "" : " ") + row[i].value_or("NULL");
    }
  }
  return key;
}

// Copies one table after another, adding to a shared report. It opens no transaction on the
// destination, so batches done before a failure stay, and a later run compares them.
class Copier {
 public:
  Copier(sqlite3* source, pg::Connection& dest, MigrationReport& report, std::FILE* progress)
      : source_(source), dest_(dest), report_(report), progress_(progress) {}

  Result<void> CopyTable(const Table& t) {
    TableMigration done{.table = t.name};
    std::string select = "SELECT ";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      select +=
          std::string(i ? ", " : "") + (t.columns[i].from ? t.columns[i].from : t.columns[i].name);
    }
    select += std::string(" FROM ") + t.name + " ORDER BY rowid";
    auto q = prepare(source_, select);
    if (!q) {
      return std::unexpected(q.error());
    }
    std::vector<Row> batch;
    const size_t problems_before = report_.problems.size();
    while (true) {
      auto more = step(source_, q->get());
      if (!more) {
        return std::unexpected(more.error());
      }
      if (*more) {
        Row row;
        for (size_t i = 0; i < t.columns.size(); ++i) {
          row.push_back(sourceValue(q->get(), static_cast<int>(i), t.columns[i]));
        }
        batch.push_back(std::move(row));
        ++done.source_rows;
      }
      // A batch goes out when full, or at the end when something is left. With 4 columns a batch
      // is 1000 rows, so 2500 rows go as 1000, 1000 and 500; after exactly 2000 the end finds an
      // empty batch and sends nothing.
      if (batch.size() >= batchSize(t) || (!*more && !batch.empty())) {
        auto copied = copyBatch(t, batch);
        if (!copied) {
          return std::unexpected(copied.error().Wrap(t.name));
        }
        done.copied += *copied;
        batch.clear();
      }
      if (!*more) {
        break;
      }
    }
    auto count = dest_.Query(std::string("SELECT count(*) AS n FROM ") + t.name);
    if (!count) {
      return std::unexpected(count.error());
    }
    done.destination_rows = count->Int(0, "n");
    TRY(count->Check());
    const int64_t matched =
        done.source_rows - static_cast<int64_t>(report_.problems.size() - problems_before);
    if (done.destination_rows > matched) {
      problem(fmt::format("{}: the destination holds {} record(s) the source lacks", t.name,
                          done.destination_rows - matched));
    }
    fmt::print(progress_, "{}: {} in the source, {} in the destination, {} copied\n", t.name,
               done.source_rows, done.destination_rows, done.copied);
    report_.tables.push_back(done);
    return {};
  }

 private:
  // An INSERT takes one parameter for each column of each row, and PostgreSQL allows 65535 in a
  // statement. Aiming at 4000 keeps well below that: 35 columns give 114 rows, 3990 parameters.
  static size_t batchSize(const Table& t) { return 4000 / t.columns.size(); }

  void problem(std::string text) {
    fmt::print(progress_, "problem: {}\n", text);
    report_.problems.push_back(std::move(text));
  }

  // Copy the rows of `batch` the destination lacks; compare those it has. Returns how many
  // were copied.
  Result<int64_t> copyBatch(const Table& t, const std::vector<Row>& batch) {
    // The destination's rows of the batch's keys.
    std::string lookup = "SELECT ";
    bool first = true;
    for (const Column& c : t.columns) {
      if (c.compared) {
        lookup += std::string(first ? "" : ", ") + c.name;
        first = false;
      }
    }
    // For refused_files the condition becomes (user_id, path) IN (SELECT * FROM unnest($1::text[],
    // $2::text[])). unnest pairs the arrays by position, so a batch of whatever size takes one
    // parameter per key column.
    lookup += std::string(" FROM ") + t.name + " WHERE (";
    std::string unnest;
    std::vector<std::vector<std::string>> keys;
    std::vector<size_t> key_columns;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (t.columns[i].key) {
        lookup += std::string(key_columns.empty() ? "" : ", ") + t.columns[i].name;
        unnest += fmt::format("{}${}::{}[]", key_columns.empty() ? "" : ", ",
                              key_columns.size() + 1, pgType(t.columns[i].kind));
        key_columns.push_back(i);
      }
    }
    lookup += ") IN (SELECT * FROM unnest(" + unnest + "))";
    keys.resize(key_columns.size());
    for (const Row& row : batch) {
      for (size_t k = 0; k < key_columns.size(); ++k) {
        // A value is added even for NULL, since a skipped one would shift this list against the
        // others and pair the wrong keys.
        keys[k].push_back(row[key_columns[k]].value_or(""));
      }
    }
    std::vector<Param> params;
    for (const auto& list : keys) {
      params.push_back(pg::ToParam(pg::TextArray{list}));
    }
    auto found = dest_.Exec(lookup, params);
    if (!found) {
      return std::unexpected(found.error());
    }
    std::map<std::string, Row> existing;
    for (size_t r = 0; r < found->size(); ++r) {
      Row row(t.columns.size());
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].compared && !found->IsNull(r, t.columns[i].name)) {
          row[i] = found->Text(r, t.columns[i].name);
        }
      }
      // std::move is only a cast here: keyOf has read the row by the time emplace takes it.
      existing.emplace(keyOf(t, row), std::move(row));
    }
    TRY(found->Check());

    std::vector<const Row*> missing;
    for (const Row& row : batch) {
      auto it = existing.find(keyOf(t, row));
      if (it == existing.end()) {
        missing.push_back(&row);
        continue;
      }
      std::string differ;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        // Text against text: NULL equals NULL, but NULL and an empty text differ.
        if (t.columns[i].compared && it->second[i] != row[i]) {
          differ += std::string(differ.empty() ? "" : ", ") + t.columns[i].name;
        }
      }
      if (!differ.empty()) {
        problem(fmt::format("{} {}: the destination's record differs ({})", t.name, keyOf(t, row),
                            differ));
      }
    }
    // Without this the INSERT would have an empty VALUES list, which is a syntax error; a repeated
    // run over copied rows ends here.
    if (missing.empty()) {
      return 0;
    }
    std::string insert = std::string("INSERT INTO ") + t.name + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      insert += std::string(i ? ", " : "") + t.columns[i].name;
    }
    insert += ") VALUES ";
    params.clear();
    for (size_t r = 0; r < missing.size(); ++r) {
      insert += r ? ", (" : "(";
      for (size_t i = 0; i < t.columns.size(); ++i) {
        // After the push, params.size() is the new parameter's number, counted from 1: with 4
        // columns, the second row starts at $5.
        params.push_back((*missing[r])[i]);
        insert += fmt::format("{}${}::{}", i ? ", " : "", params.size(), pgType(t.columns[i].kind));
      }
      insert += ")";
    }
    // Another unique value (a user's name, a file's path) the destination holds under another
    // id keeps a row out: counted below, never replaced.
    insert += " ON CONFLICT DO NOTHING";
    auto added = dest_.Exec(insert, params);
    if (!added) {
      return std::unexpected(added.error());
    }
    // Rows skipped by the conflict clause are not among those changed: 10 missing rows of which 8
    // go in leave 2 clashing.
    const int64_t copied = added->Changed();
    const int64_t clashing = static_cast<int64_t>(missing.size()) - copied;
    if (clashing > 0) {
      problem(fmt::format("{}: {} record(s) clash with destination records of other ids", t.name,
                          clashing));
    }
    return copied;
  }

  sqlite3* source_;
  pg::Connection& dest_;
  MigrationReport& report_;
  std::FILE* progress_;
};

// The size and SHA-256 of the stored log of `key`.
struct LogDigest {
  uint64_t size = 0;
  std::string sha256;
};

Result<LogDigest> digestOf(const BlobStore& blobs, const std::string& key) {
  auto reader = blobs.Open(key);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  // Moves on with each read, so after the last one it is the size of the log as read: pieces of
  // 4096 and 904 bytes give 5000.
  uint64_t offset = 0;
  auto sha = SHA256HexOfStream([&](char* buffer, size_t max) -> Result<size_t> {
    auto n = (*reader)->ReadAt(offset, buffer, max);
    if (n) {
      offset += *n;
    }
    return n;
  });
  if (!sha) {
    return std::unexpected(sha.error());
  }
  return LogDigest{offset, *sha};
}

// Copies through the store's own upload steps: Begin, the writes, SealUpload, Stage, then Commit
// under `key`. A read or write that fails abandons the upload, and a failed Commit discards the
// staged copy.
Result<void> copyLog(const BlobStore& from, const BlobStore& to, const std::string& key) {
  auto reader = from.Open(key);
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto file = to.Begin(key);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::vector<char> buffer(size_t{1} << 20);
  uint64_t offset = 0;
  while (true) {
    auto n = (*reader)->ReadAt(offset, buffer.data(), buffer.size());
    if (!n) {
      AbandonUpload(*file);
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    if (auto w = WriteAll(file->fd.get(), std::string_view(buffer.data(), *n), file->path); !w) {
      AbandonUpload(*file);
      return w;
    }
    offset += *n;
  }
  TRY(SealUpload(*file));
  // No service writes the destination meanwhile: any generation names the staged copy.
  auto staged = to.Stage(*file, key, 0);
  if (!staged) {
    return std::unexpected(staged.error());
  }
  if (auto r = to.Commit(*staged, key); !r) {
    to.Discard(*staged);
    return r;
  }
  return {};
}

// Compares the two stores' logs by size and digest, copies those that are absent or differ, and
// reads each copy back. A log already there costs two reads and no write.
Result<void> copyLogs(sqlite3* source, const BlobStore& from, const BlobStore& to,
                      MigrationReport& report, std::FILE* progress) {
  // A negative or NULL uploaded_size leaves the file out.
  auto q = prepare(source, "SELECT key FROM session_files WHERE uploaded_size >= 0 ORDER BY key");
  if (!q) {
    return std::unexpected(q.error());
  }
  while (true) {
    auto more = step(source, q->get());
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    const std::string key(reinterpret_cast<const char*>(sqlite3_column_text(q->get(), 0)));
    auto want = digestOf(from, key);
    // A source log that cannot be read is noted as a problem of that log alone, and the loop goes
    // on; trouble with the destination further down ends the run.
    if (!want) {
      report.problems.push_back("log " + key + ": " + want.error().message);
      fmt::print(progress, "problem: {}\n", report.problems.back());
      continue;
    }
    auto have = digestOf(to, key);
    if (have && have->size == want->size && have->sha256 == want->sha256) {
      ++report.logs_present;
      ++report.logs_verified;
      continue;
    }
    // Not found means the log has yet to be copied; another error says nothing about what is
    // there, so the run ends. A log that is there but differs falls through and is copied again,
    // unlike a differing row.
    if (!have && have.error().kind != ErrorKind::kNotFound) {
      return std::unexpected(have.error().Wrap("log " + key));
    }
    if (auto r = copyLog(from, to, key); !r) {
      return std::unexpected(r.error().Wrap("copy log " + key));
    }
    auto copied = digestOf(to, key);
    if (!copied) {
      return std::unexpected(copied.error().Wrap("read back log " + key));
    }
    if (copied->size != want->size || copied->sha256 != want->sha256) {
      report.problems.push_back(
          fmt::format("log {}: read back {} bytes, SHA-256 {}; the source has {} bytes, SHA-256 {}",
                      key, copied->size, copied->sha256, want->size, want->sha256));
      fmt::print(progress, "problem: {}\n", report.problems.back());
      continue;
    }
    ++report.logs_copied;
    ++report.logs_verified;
    report.log_bytes_copied += static_cast<int64_t>(want->size);
  }
  fmt::print(progress, "logs: {} copied ({} bytes), {} already there, {} verified\n",
             report.logs_copied, report.log_bytes_copied, report.logs_present,
             report.logs_verified);
  return {};
}

}  // namespace

// An error means the run broke off. With a report, the caller must still look at its problems,
// since tables after the first one with problems are not copied. A null `to` leaves the logs where
// they are.
Result<MigrationReport> MigrateToPostgres(const std::string& sqlite_path,
                                          const std::string& conninfo, const BlobStore& from,
                                          const BlobStore* to, std::FILE* progress) {
  struct stat st {};
  if (::stat(sqlite_path.c_str(), &st) != 0) {
    return std::unexpected(ErrnoError(sqlite_path, errno));
  }
  // Opening it as the store does brings an older database's schema up to date.
  {
    // The inner block closes the store again before this code opens its own connection.
    auto store = OpenSQLiteStore(sqlite_path);
    if (!store) {
      return std::unexpected(store.error());
    }
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(sqlite_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite may hand out a connection even when opening fails, so it is owned before `rc` is looked
  // at.
  SourceDb source(raw);
  if (rc != SQLITE_OK) {
    return Fail(sqlite_path + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open"));
  }
  sqlite3_busy_timeout(source.get(), 10000);
  auto dest = pg::Connection::Open(conninfo);
  if (!dest) {
    return std::unexpected(dest.error());
  }
  TRY(MigratePostgresSchema(*dest));
  // bytea comes back as text, and copyBatch compares that with the source's text, so its form is
  // fixed here and not left to the server's setting.
  TRY(dest->Script("SET bytea_output = 'hex'"));

  MigrationReport report;
  // One read transaction: every table as it was at one moment, should the service still run.
  if (sqlite3_exec(source.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(std::string("sqlite: ") + sqlite3_errmsg(source.get()));
  }
  // BEGIN takes its snapshot at the first read, and the copying below, the logs' key list
  // included, reads within it. Nothing commits: closing the connection ends the transaction.
  Copier copier(source.get(), *dest, report, progress);
  for (const Table& t : tables()) {
    TRY(copier.CopyTable(t));
    // Stop at the first table with problems: later tables may refer to rows that are missing, and
    // neither the sequences nor the logs are touched.
    if (!report.problems.empty()) {
      return report;
    }
  }
  // Rows were inserted with their ids given, which does not move the sequences; without this step
  // new inserts could draw ids already taken. The false makes the next id exactly the value set: a
  // largest id of 41 gives 42, an empty table 1.
  for (const auto& [table, column] : kSequences) {
    TRY(
        dest->Script(fmt::format("SELECT setval(pg_get_serial_sequence('{0}', '{1}'), "
                                 "(SELECT COALESCE(MAX({1}), 0) + 1 FROM {0}), false)",
                                 table, column)));
  }
  if (to == nullptr) {
    report.logs_in_place = true;
    fmt::print(progress, "logs: left where they are, in {}\n", from.Describe());
    return report;
  }
  TRY(copyLogs(source.get(), from, *to, report, progress));
  return report;
}

}  // namespace wendry::server
