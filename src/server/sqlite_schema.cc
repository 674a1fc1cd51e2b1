#include "server/sqlite_schema.h"

#include "server/sqlite_statement.h"

#include <iterator>
#include <string>

namespace wendry::server {
namespace {

// Each migration runs once, in order, in its own transaction; user_version records how many
// have run. Add new ones at the end, never change one that has shipped.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE api_keys (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  key_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  created_at TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE profiles (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  is_global INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, name)
);
CREATE TABLE rules (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  project_id TEXT REFERENCES projects(id),
  content TEXT NOT NULL,
  tag TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX rules_by_user ON rules (user_id, project_id);
CREATE TABLE suggestions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  project_id TEXT REFERENCES projects(id),
  scope TEXT NOT NULL,
  instruction TEXT NOT NULL,
  reasoning TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX suggestions_by_user ON suggestions (user_id);
CREATE TABLE posts (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  title TEXT NOT NULL,
  slug TEXT NOT NULL,
  content TEXT NOT NULL,
  excerpt TEXT NOT NULL,
  tags TEXT NOT NULL,
  is_draft INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  model TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, slug)
);
CREATE TABLE items (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  extra TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (kind, user_id, name)
);
CREATE TABLE session_files (
  key TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  path TEXT NOT NULL,
  registered_size INTEGER NOT NULL,
  uploaded_size INTEGER NOT NULL DEFAULT -1,
  title TEXT NOT NULL,
  excerpt TEXT NOT NULL,
  tool TEXT NOT NULL,
  model TEXT NOT NULL,
  duration_minutes INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  message_count INTEGER NOT NULL,
  tags TEXT NOT NULL,
  session_date TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  uploaded_at TEXT,
  parsed INTEGER NOT NULL DEFAULT 0,
  parsed_title TEXT NOT NULL DEFAULT '',
  parsed_model TEXT NOT NULL DEFAULT '',
  parsed_message_count INTEGER NOT NULL DEFAULT 0,
  parsed_input_tokens INTEGER NOT NULL DEFAULT 0,
  parsed_output_tokens INTEGER NOT NULL DEFAULT 0,
  parsed_total_tokens INTEGER NOT NULL DEFAULT 0,
  parsed_duration_minutes INTEGER NOT NULL DEFAULT 0,
  parsed_session_date TEXT NOT NULL DEFAULT '',
  UNIQUE (user_id, path)
);
)sql",
    R"sql(
CREATE TABLE web_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  csrf_token TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql",
    // Each registration of a path gets a generation, which its upload address names and
    // one upload claims. A dashboard session is bound to the key it was signed in with:
    // sessions from before carry no key, so they end.
    R"sql(
ALTER TABLE session_files ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_files ADD COLUMN claimed_generation INTEGER NOT NULL DEFAULT 0;
DROP TABLE web_sessions;
CREATE TABLE web_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  key_id INTEGER NOT NULL REFERENCES api_keys(id),
  csrf_token TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX web_sessions_by_key ON web_sessions (key_id);
)sql",
    // Sessions given back: the cache token counts of the service's reading; each file's
    // project and date as listings filter and order them (the date in milliseconds since
    // 1970, the zero time for none); where each message of the log lies, for reading it a
    // page at a time; refused registrations; and the full-text index of the logs' messages,
    // whose row ids follow the messages' times so that the newest matches come first.
    // wendry_project is the store's own function (ProjectOfPath).
    R"sql(
ALTER TABLE session_files ADD COLUMN parsed_cache_creation_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_files ADD COLUMN parsed_cache_read_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_files ADD COLUMN project TEXT NOT NULL DEFAULT '';
ALTER TABLE session_files ADD COLUMN date_key INTEGER NOT NULL DEFAULT -62135596800000;
ALTER TABLE session_files ADD COLUMN log_session_id TEXT NOT NULL DEFAULT '';
ALTER TABLE session_files ADD COLUMN spans BLOB;
UPDATE session_files SET project = wendry_project(path),
  date_key = COALESCE(CAST(ROUND((julianday(
    CASE WHEN parsed <> 0 THEN parsed_session_date ELSE session_date END) - 2440587.5)
    * 86400000) AS INTEGER), -62135596800000);
CREATE INDEX session_files_by_date ON session_files (user_id, date_key, key);
CREATE TABLE refused_files (
  user_id TEXT NOT NULL REFERENCES users(id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  reason TEXT NOT NULL,
  refused_at TEXT NOT NULL,
  PRIMARY KEY (user_id, path)
);
CREATE TABLE search_texts (
  id INTEGER PRIMARY KEY,
  file_key TEXT NOT NULL REFERENCES session_files(key),
  user_id TEXT NOT NULL,
  project TEXT NOT NULL,
  message_index INTEGER NOT NULL,
  role TEXT NOT NULL,
  time TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX search_texts_by_file ON search_texts (file_key);
CREATE VIRTUAL TABLE search_index USING fts5(
  body, content='search_texts', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER search_texts_added AFTER INSERT ON search_texts BEGIN
  INSERT INTO search_index (rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER search_texts_removed AFTER DELETE ON search_texts BEGIN
  INSERT INTO search_index (search_index, rowid, body) VALUES ('delete', old.id, old.body);
END;
)sql",
    // Keys get a name their user gives them; keys from before have none.
    R"sql(
ALTER TABLE api_keys ADD COLUMN name TEXT NOT NULL DEFAULT '';
)sql",
    // A user may keep their sessions for fewer days than the service does; none: as long.
    R"sql(
ALTER TABLE users ADD COLUMN retain_days INTEGER;
)sql",
    // Token use of each upload per UTC day and model, replaced with the upload. Uploads from
    // before were read for their totals only: each gets one row of its totals, on the UTC day
    // of its log's date (none when unknown) with its main model, until it is uploaded again.
    R"sql(
CREATE TABLE session_usage (
  file_key TEXT NOT NULL REFERENCES session_files(key),
  user_id TEXT NOT NULL,
  day TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_creation_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL,
  PRIMARY KEY (file_key, day, model)
);
CREATE INDEX session_usage_by_user ON session_usage (user_id, day);
INSERT INTO session_usage (file_key, user_id, day, model, input_tokens, output_tokens,
    cache_creation_tokens, cache_read_tokens)
  SELECT key, user_id, COALESCE(date(parsed_session_date), ''), parsed_model,
    parsed_input_tokens, parsed_output_tokens, parsed_cache_creation_tokens,
    parsed_cache_read_tokens
  FROM session_files
  WHERE uploaded_size >= 0 AND parsed <> 0 AND (parsed_input_tokens <> 0 OR
    parsed_output_tokens <> 0 OR parsed_cache_creation_tokens <> 0 OR
    parsed_cache_read_tokens <> 0);
)sql",
};

// How many migrations the database has had. The statement goes back to the cache before any
// migration runs, so that none runs beside an unfinished read.
Result<int64_t> schemaVersion(StatementCache& statements) {
  PREPARE_ON(q, statements, "PRAGMA user_version");
  auto row =
      FirstRow<int64_t>(q, [](const Statement& r) { return std::optional(r.Int("user_version")); });
  if (!row) {
    return std::unexpected(row.error());
  }
  return row->value_or(0);
}

}  // namespace

Result<void> MigrateSchema(StatementCache& statements) {
  sqlite3* db = statements.db();
  TRY(ExecSQL(db, "BEGIN IMMEDIATE"));
  auto done = [&]() -> Result<void> {
    auto version = schemaVersion(statements);
    if (!version) {
      return std::unexpected(version.error());
    }
    const int64_t have = *version;
    const int64_t total = static_cast<int64_t>(std::size(kMigrations));
    if (have > total) {
      return Fail("the database's schema (version " + std::to_string(have) +
                  ") is newer than this program's (version " + std::to_string(total) + ")");
    }
    for (int64_t i = have; i < total; ++i) {
      TRY(ExecSQL(db, kMigrations[i]));
    }
    return ExecSQL(db, "PRAGMA user_version = " + std::to_string(total));
  }();
  if (!done) {
    (void)ExecSQL(db, "ROLLBACK");
    return done;
  }
  return ExecSQL(db, "COMMIT");
}

}  // namespace wendry::server
