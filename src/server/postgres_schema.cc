#include "server/postgres_schema.h"

#include "server/store_values.h"

#include <iterator>
#include <string>

namespace wendry::server {
namespace {

// Every node that opens the database takes this advisory lock before it looks at the schema,
// so one migrates while the others wait, then find nothing left to do.
constexpr char kLockKey[] = "7310682214094172929";

// Each migration runs once, in order, in one transaction with the change of the version
// that schema_version records. Add new ones at the end, never change one that has shipped.
//
// Text that listings order or compare (names, paths, keys) has the "C" collation, so that
// it sorts by bytes as on SQLite, whatever the database's own collation. Rows that listings
// give back in the order they were added have a `seq` from a sequence. Times are RFC 3339
// text in UTC as on SQLite, except where SQL compares them (date_key, uploaded_key:
// milliseconds since 1970).
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id TEXT COLLATE "C" PRIMARY KEY,
  name TEXT COLLATE "C" NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  retain_days BIGINT
);
CREATE TABLE api_keys (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  key_hash TEXT COLLATE "C" NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  revoked BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX api_keys_by_user ON api_keys (user_id);
CREATE TABLE web_sessions (
  token_hash TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  key_id BIGINT NOT NULL REFERENCES api_keys(id),
  csrf_token TEXT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX web_sessions_by_key ON web_sessions (key_id);
CREATE TABLE profiles (
  seq BIGSERIAL,
  id TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  is_global BOOLEAN NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX profiles_by_user ON profiles (user_id);
CREATE TABLE projects (
  seq BIGSERIAL,
  id TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  name TEXT COLLATE "C" NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, name)
);
CREATE TABLE rules (
  seq BIGSERIAL,
  id TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  project_id TEXT COLLATE "C" REFERENCES projects(id),
  content TEXT NOT NULL,
  tag TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX rules_by_user ON rules (user_id, project_id);
CREATE TABLE suggestions (
  seq BIGSERIAL,
  id TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  project_id TEXT COLLATE "C" REFERENCES projects(id),
  scope TEXT NOT NULL,
  instruction TEXT NOT NULL,
  reasoning TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX suggestions_by_user ON suggestions (user_id);
CREATE TABLE posts (
  seq BIGSERIAL,
  id TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  title TEXT NOT NULL,
  slug TEXT COLLATE "C" NOT NULL,
  content TEXT NOT NULL,
  excerpt TEXT NOT NULL,
  tags TEXT NOT NULL,
  is_draft BOOLEAN NOT NULL,
  session_id TEXT NOT NULL,
  tool TEXT NOT NULL,
  model TEXT NOT NULL,
  duration_minutes BIGINT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, slug)
);
CREATE TABLE items (
  id TEXT COLLATE "C" PRIMARY KEY,
  kind TEXT COLLATE "C" NOT NULL,
  user_id TEXT COLLATE "C" NOT NULL,
  name TEXT COLLATE "C" NOT NULL,
  description TEXT,
  extra TEXT,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (kind, user_id, name)
);
CREATE TABLE session_files (
  key TEXT COLLATE "C" PRIMARY KEY,
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  path TEXT COLLATE "C" NOT NULL,
  project TEXT COLLATE "C" NOT NULL,
  registered_size BIGINT NOT NULL,
  uploaded_size BIGINT NOT NULL DEFAULT -1,
  generation BIGINT NOT NULL DEFAULT 0,
  claimed_generation BIGINT NOT NULL DEFAULT 0,
  title TEXT NOT NULL,
  excerpt TEXT NOT NULL,
  tool TEXT NOT NULL,
  model TEXT NOT NULL,
  duration_minutes BIGINT NOT NULL,
  total_tokens BIGINT NOT NULL,
  input_tokens BIGINT NOT NULL,
  output_tokens BIGINT NOT NULL,
  message_count BIGINT NOT NULL,
  tags TEXT NOT NULL,
  session_date TEXT NOT NULL,
  date_key BIGINT NOT NULL,
  registered_at TEXT NOT NULL,
  uploaded_key BIGINT,
  parsed BOOLEAN NOT NULL DEFAULT FALSE,
  parsed_title TEXT NOT NULL DEFAULT '',
  parsed_model TEXT NOT NULL DEFAULT '',
  parsed_message_count BIGINT NOT NULL DEFAULT 0,
  parsed_input_tokens BIGINT NOT NULL DEFAULT 0,
  parsed_output_tokens BIGINT NOT NULL DEFAULT 0,
  parsed_total_tokens BIGINT NOT NULL DEFAULT 0,
  parsed_cache_creation_tokens BIGINT NOT NULL DEFAULT 0,
  parsed_cache_read_tokens BIGINT NOT NULL DEFAULT 0,
  parsed_duration_minutes BIGINT NOT NULL DEFAULT 0,
  parsed_session_date TEXT NOT NULL DEFAULT '',
  log_session_id TEXT NOT NULL DEFAULT '',
  spans BYTEA,
  UNIQUE (user_id, path)
);
CREATE INDEX session_files_by_date ON session_files (user_id, date_key, key);
CREATE TABLE refused_files (
  user_id TEXT COLLATE "C" NOT NULL REFERENCES users(id),
  path TEXT COLLATE "C" NOT NULL,
  size BIGINT NOT NULL,
  reason TEXT NOT NULL,
  refused_at TEXT NOT NULL,
  PRIMARY KEY (user_id, path)
);
-- The texts that search finds, newest first by time_key (their message's time in
-- milliseconds, 0 for none), then by id. Only the start of a very long text is indexed: a
-- tsvector holds at most 1 MiB of words.
CREATE TABLE search_texts (
  id BIGSERIAL PRIMARY KEY,
  file_key TEXT COLLATE "C" NOT NULL REFERENCES session_files(key),
  user_id TEXT COLLATE "C" NOT NULL,
  project TEXT COLLATE "C" NOT NULL,
  message_index BIGINT NOT NULL,
  role TEXT NOT NULL,
  time TEXT NOT NULL,
  time_key BIGINT NOT NULL,
  body TEXT NOT NULL,
  words TSVECTOR GENERATED ALWAYS AS (to_tsvector('simple', left(body, 250000))) STORED
);
CREATE INDEX search_texts_by_file ON search_texts (file_key);
CREATE INDEX search_texts_words ON search_texts USING GIN (words);
-- The query of a user's words: each word is the phrase of its tokens, and every word must
-- be found. A word of no token (punctuation only) matches nothing (NULL).
CREATE FUNCTION wendry_words_query(words TEXT[]) RETURNS tsquery
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  result tsquery;
  phrase tsquery;
  word TEXT;
BEGIN
  FOREACH word IN ARRAY words LOOP
    phrase := phraseto_tsquery('simple', word);
    IF numnode(phrase) = 0 THEN
      RETURN NULL;
    END IF;
    result := CASE WHEN result IS NULL THEN phrase ELSE result && phrase END;
  END LOOP;
  RETURN result;
END
$$;
-- Token use per day and model of each uploaded session.
CREATE TABLE session_usage (
  file_key TEXT COLLATE "C" NOT NULL REFERENCES session_files(key),
  user_id TEXT COLLATE "C" NOT NULL,
  project TEXT COLLATE "C" NOT NULL,
  day TEXT COLLATE "C" NOT NULL,
  model TEXT COLLATE "C" NOT NULL,
  input_tokens BIGINT NOT NULL,
  output_tokens BIGINT NOT NULL,
  cache_creation_tokens BIGINT NOT NULL,
  cache_read_tokens BIGINT NOT NULL
);
CREATE INDEX session_usage_by_file ON session_usage (file_key);
CREATE INDEX session_usage_by_user ON session_usage (user_id, day);
)sql",
};

Result<void> migrate(pg::Connection& conn) {
  TRY(conn.Script("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)"));
  auto rows = conn.Query("SELECT version FROM schema_version");
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    TRY(conn.Script("INSERT INTO schema_version (version) VALUES (0)"));
  }
  const int64_t have = rows->empty() ? 0 : rows->Int(0, "version");
  TRY(rows->Check());
  const int64_t total = static_cast<int64_t>(std::size(kMigrations));
  if (have > total) {
    return Fail("the database's schema (version " + std::to_string(have) +
                ") is newer than this program's (version " + std::to_string(total) + ")");
  }
  for (int64_t i = have; i < total; ++i) {
    TRY(conn.Script("BEGIN"));
    auto done = [&]() -> Result<void> {
      TRY(conn.Script(kMigrations[i]));
      auto set = conn.Query("UPDATE schema_version SET version = $1", i + 1);
      if (!set) {
        return std::unexpected(set.error());
      }
      return {};
    }();
    if (!done) {
      (void)conn.Script("ROLLBACK");
      return done;
    }
    TRY(conn.Script("COMMIT"));
  }
  return {};
}

}  // namespace

Result<void> MigratePostgresSchema(pg::Connection& conn) {
  TRY(conn.Script(std::string("SELECT pg_advisory_lock(") + kLockKey + ")"));
  Result<void> done = migrate(conn);
  // The lock is the session's: it goes with the connection too, should this fail.
  auto unlocked = conn.Script(std::string("SELECT pg_advisory_unlock(") + kLockKey + ")");
  if (!done) {
    return done;
  }
  return unlocked;
}

int64_t PostgresSchemaVersion() {
  return static_cast<int64_t>(std::size(kMigrations));
}

}  // namespace wendry::server
