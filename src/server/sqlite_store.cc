// The store on SQLite: one connection in WAL mode, used by one thread at a time, and a
// schema brought up to date by numbered migrations when the database is opened.
#include "base/json.h"
#include "server/crypto.h"
#include "server/store.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <utility>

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
};

std::string nowText() {
  Time now = Now();
  now.offset_seconds = 0;
  return FormatRFC3339(now);
}

Time parseTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

std::string tagsText(const std::vector<std::string>& tags) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& tag : tags) {
    w.String(tag);
  }
  w.EndArray();
  return w.Take();
}

std::vector<std::string> parseTags(const std::string& text) {
  std::vector<std::string> tags;
  auto v = json::Parse(text);
  if (v && v->is_array()) {
    for (const json::Value& e : v->as_array()) {
      if (e.is_string()) {
        tags.push_back(e.as_string());
      }
    }
  }
  return tags;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement; binds count from 1, columns from 0.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr) !=
        SQLITE_OK) {
      return Fail(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    return Statement(db, raw);
  }

  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t n) {
    sqlite3_bind_int64(stmt_.get(), i, n);
    return *this;
  }
  Statement& BindNull(int i) {
    sqlite3_bind_null(stmt_.get(), i);
    return *this;
  }
  Statement& BindOptional(int i, const std::optional<std::string>& text) {
    return text ? Bind(i, *text) : BindNull(i);
  }
  // Bind an empty text as NULL (optional references).
  Statement& BindOrNull(int i, std::string_view text) {
    return text.empty() ? BindNull(i) : Bind(i, text);
  }

  // Step once: true with a row, false when done. A constraint violation fails with kind
  // kBadInput so callers can tell it from other failures.
  Result<bool> Step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    ErrorKind kind = (rc & 0xff) == SQLITE_CONSTRAINT ? ErrorKind::kBadInput : ErrorKind::kOther;
    return Fail(std::string("sqlite: ") + sqlite3_errmsg(db_), kind);
  }
  Result<void> Run() {
    auto r = Step();
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  }
  void Reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
             : std::string();
  }
  std::optional<std::string> OptionalText(int col) const {
    if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) {
      return std::nullopt;
    }
    return Text(col);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt_;
};

bool isConstraint(const Error& e) {
  return e.kind == ErrorKind::kBadInput;
}

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

#define TRY(expr)                         \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (0)

#define PREPARE(var, sql)                            \
  auto var##_r = Statement::Prepare(db_.get(), sql); \
  if (!var##_r) {                                    \
    return std::unexpected(var##_r.error());         \
  }                                                  \
  Statement& var = *var##_r

class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db) {}

  Result<void> Exec(std::string_view sql) {
    char* message = nullptr;
    std::string text(sql);
    if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string cause = message ? message : sqlite3_errmsg(db_.get());
      sqlite3_free(message);
      return Fail("sqlite: " + cause);
    }
    return {};
  }

  // Begin a write transaction now (not at the first write), so that two writers never
  // deadlock upgrading their locks.
  Result<void> Begin() { return Exec("BEGIN IMMEDIATE"); }
  Result<void> Commit() { return Exec("COMMIT"); }
  void Rollback() { (void)Exec("ROLLBACK"); }

  Result<void> Migrate() {
    std::lock_guard lock(mu_);
    TRY(Begin());
    auto done = [&]() -> Result<void> {
      PREPARE(version, "PRAGMA user_version");
      auto row = version.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      int64_t have = *row ? version.Int(0) : 0;
      int64_t total = static_cast<int64_t>(std::size(kMigrations));
      if (have > total) {
        return Fail(fmt_version(have, total));
      }
      for (int64_t i = have; i < total; ++i) {
        TRY(Exec(kMigrations[i]));
      }
      return Exec("PRAGMA user_version = " + std::to_string(total));
    }();
    if (!done) {
      Rollback();
      return done;
    }
    return Commit();
  }

  static std::string fmt_version(int64_t have, int64_t total) {
    return "the database's schema (version " + std::to_string(have) +
           ") is newer than this program's (version " + std::to_string(total) + ")";
  }

  // Run `body` in one write transaction, rolled back when it fails.
  template <typename T, typename F>
  Result<T> InTransaction(F&& body) {
    std::lock_guard lock(mu_);
    if (auto r = Begin(); !r) {
      return std::unexpected(r.error());
    }
    Result<T> result = body();
    if (!result) {
      Rollback();
      return result;
    }
    if (auto r = Commit(); !r) {
      Rollback();
      return std::unexpected(r.error());
    }
    return result;
  }

  Result<Change> CreateUser(std::string_view name, User& out) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      User user{.ID = NewUUID(), .Name = std::string(name), .CreatedAt = {}};
      std::string now = nowText();
      PREPARE(insert, "INSERT INTO users (id, name, created_at) VALUES (?, ?, ?)");
      insert.Bind(1, user.ID).Bind(2, user.Name).Bind(3, now);
      if (auto r = insert.Run(); !r) {
        if (isConstraint(r.error())) {
          return Change::kConflict;
        }
        return std::unexpected(r.error());
      }
      PREPARE(profile,
              "INSERT INTO profiles (id, user_id, name, is_global, created_at) "
              "VALUES (?, ?, 'Global', 1, ?)");
      profile.Bind(1, NewUUID()).Bind(2, user.ID).Bind(3, now);
      TRY(profile.Run());
      user.CreatedAt = parseTime(now);
      out = user;
      return Change::kDone;
    });
  }

  Result<std::optional<User>> FindUserByName(std::string_view name) override {
    std::lock_guard lock(mu_);
    PREPARE(q, "SELECT id, name, created_at FROM users WHERE name = ?");
    q.Bind(1, name);
    return oneUser(q);
  }

  Result<std::vector<User>> ListUsers() override {
    std::lock_guard lock(mu_);
    PREPARE(q, "SELECT id, name, created_at FROM users ORDER BY name");
    std::vector<User> users;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return users;
      }
      users.push_back(User{q.Text(0), q.Text(1), parseTime(q.Text(2))});
    }
  }

  Result<APIKeyInfo> AddKey(std::string_view user_id, std::string_view key_hash,
                            std::string_view prefix) override {
    return InTransaction<APIKeyInfo>([&]() -> Result<APIKeyInfo> {
      std::string now = nowText();
      PREPARE(insert,
              "INSERT INTO api_keys (user_id, key_hash, prefix, created_at) VALUES (?, ?, ?, ?)");
      insert.Bind(1, user_id).Bind(2, key_hash).Bind(3, prefix).Bind(4, now);
      TRY(insert.Run());
      return APIKeyInfo{.ID = sqlite3_last_insert_rowid(db_.get()),
                        .UserID = std::string(user_id),
                        .Prefix = std::string(prefix),
                        .CreatedAt = parseTime(now),
                        .Revoked = false};
    });
  }

  Result<std::vector<APIKeyInfo>> ListKeys(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, user_id, prefix, created_at, revoked FROM api_keys WHERE user_id = ? "
            "ORDER BY id");
    q.Bind(1, user_id);
    std::vector<APIKeyInfo> keys;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return keys;
      }
      keys.push_back(
          APIKeyInfo{q.Int(0), q.Text(1), q.Text(2), parseTime(q.Text(3)), q.Int(4) != 0});
    }
  }

  Result<Change> RevokeKey(std::string_view user_id, int64_t key_id) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      PREPARE(q, "UPDATE api_keys SET revoked = 1 WHERE id = ? AND user_id = ? AND revoked = 0");
      q.Bind(1, key_id).Bind(2, user_id);
      TRY(q.Run());
      return sqlite3_changes(db_.get()) > 0 ? Change::kDone : Change::kNotFound;
    });
  }

  Result<std::optional<User>> UserForKeyHash(std::string_view key_hash) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT u.id, u.name, u.created_at, k.key_hash FROM api_keys k "
            "JOIN users u ON u.id = k.user_id WHERE k.key_hash = ? AND k.revoked = 0");
    q.Bind(1, key_hash);
    auto row = q.Step();
    if (!row) {
      return std::unexpected(row.error());
    }
    // The index found the row by its hash; comparing the hash again in constant time keeps
    // the decision itself free of early exits.
    if (!*row || !ConstantTimeEqual(q.Text(3), key_hash)) {
      return std::optional<User>();
    }
    return std::optional<User>(User{q.Text(0), q.Text(1), parseTime(q.Text(2))});
  }

  Result<std::vector<Project>> ListProjects(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, user_id, name, created_at FROM projects WHERE user_id = ? ORDER BY rowid");
    q.Bind(1, user_id);
    return projects(q);
  }

  Result<Change> CreateProject(std::string_view user_id, std::string_view name,
                               Project& out) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      std::string now = nowText();
      Project p{.ID = NewUUID(),
                .UserID = std::string(user_id),
                .Name = std::string(name),
                .CreatedAt = parseTime(now)};
      PREPARE(insert, "INSERT INTO projects (id, user_id, name, created_at) VALUES (?, ?, ?, ?)");
      insert.Bind(1, p.ID).Bind(2, p.UserID).Bind(3, p.Name).Bind(4, now);
      if (auto r = insert.Run(); !r) {
        if (isConstraint(r.error())) {
          return Change::kConflict;
        }
        return std::unexpected(r.error());
      }
      out = p;
      return Change::kDone;
    });
  }

  Result<std::optional<Project>> GetProject(std::string_view user_id,
                                            std::string_view project_id) override {
    std::lock_guard lock(mu_);
    return getProject(user_id, project_id);
  }

  Result<std::vector<Rule>> ListRules(std::string_view user_id,
                                      std::string_view project_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, project_id, user_id, content, tag, created_at FROM rules "
            "WHERE user_id = ? AND (project_id = ? OR project_id IS NULL) "
            "ORDER BY project_id IS NULL, rowid");
    q.Bind(1, user_id).Bind(2, project_id);
    return rules(q);
  }

  Result<std::vector<Rule>> ListAllRules(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, project_id, user_id, content, tag, created_at FROM rules "
            "WHERE user_id = ? ORDER BY rowid");
    q.Bind(1, user_id);
    return rules(q);
  }

  Result<Change> AddRule(std::string_view user_id, std::string_view project_id,
                         std::string_view content, Rule& out) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      if (!project_id.empty()) {
        auto project = getProject(user_id, project_id);
        if (!project) {
          return std::unexpected(project.error());
        }
        if (!*project) {
          return Change::kNotFound;
        }
      }
      std::string now = nowText();
      Rule rule{.ID = NewUUID(),
                .ProjectID = std::string(project_id),
                .UserID = std::string(user_id),
                .Content = std::string(content),
                .Tag = project_id.empty() ? "global" : "project",
                .CreatedAt = parseTime(now)};
      PREPARE(insert,
              "INSERT INTO rules (id, user_id, project_id, content, tag, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)");
      insert.Bind(1, rule.ID).Bind(2, rule.UserID).BindOrNull(3, rule.ProjectID);
      insert.Bind(4, rule.Content).Bind(5, rule.Tag).Bind(6, now);
      TRY(insert.Run());
      out = rule;
      return Change::kDone;
    });
  }

  Result<std::vector<Profile>> ListProfiles(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, user_id, name, is_global, created_at FROM profiles WHERE user_id = ? "
            "ORDER BY rowid");
    q.Bind(1, user_id);
    std::vector<Profile> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      out.push_back(Profile{q.Text(0), q.Text(1), q.Text(2), q.Int(3) != 0, parseTime(q.Text(4))});
    }
  }

  Result<Change> AddSuggestion(std::string_view user_id, Suggestion& s) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      if (!s.ProjectID.empty()) {
        auto project = getProject(user_id, s.ProjectID);
        if (!project) {
          return std::unexpected(project.error());
        }
        if (!*project) {
          return Change::kNotFound;
        }
      }
      std::string now = nowText();
      s.ID = NewUUID();
      s.UserID = std::string(user_id);
      s.Status = "pending";
      s.CreatedAt = parseTime(now);
      PREPARE(insert,
              "INSERT INTO suggestions (id, user_id, project_id, scope, instruction, reasoning, "
              "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      insert.Bind(1, s.ID).Bind(2, s.UserID).BindOrNull(3, s.ProjectID).Bind(4, s.Scope);
      insert.Bind(5, s.Instruction).Bind(6, s.Reasoning).Bind(7, s.Status).Bind(8, now);
      TRY(insert.Run());
      return Change::kDone;
    });
  }

  Result<std::vector<Suggestion>> ListSuggestions(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, user_id, project_id, scope, instruction, reasoning, status, created_at "
            "FROM suggestions WHERE user_id = ? ORDER BY rowid");
    q.Bind(1, user_id);
    std::vector<Suggestion> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      out.push_back(Suggestion{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Text(5),
                               q.Text(6), parseTime(q.Text(7))});
    }
  }

  Result<Change> CreatePost(std::string_view user_id, Post& p) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      std::string now = nowText();
      p.ID = NewUUID();
      p.UserID = std::string(user_id);
      p.CreatedAt = parseTime(now);
      PREPARE(insert,
              "INSERT INTO posts (id, user_id, title, slug, content, excerpt, tags, is_draft, "
              "session_id, tool, model, duration_minutes, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      insert.Bind(1, p.ID).Bind(2, p.UserID).Bind(3, p.Title).Bind(4, p.Slug).Bind(5, p.Content);
      insert.Bind(6, p.Excerpt).Bind(7, tagsText(p.Tags)).Bind(8, int64_t{p.IsDraft});
      insert.Bind(9, p.SessionID).Bind(10, p.Tool).Bind(11, p.Model);
      insert.Bind(12, p.DurationMinutes).Bind(13, now);
      if (auto r = insert.Run(); !r) {
        if (isConstraint(r.error())) {
          return Change::kConflict;
        }
        return std::unexpected(r.error());
      }
      return Change::kDone;
    });
  }

  Result<std::vector<Item>> ListItems(ItemKind kind, std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT id, user_id, name, description, extra, content, created_at FROM items "
            "WHERE kind = ? AND (user_id = '' OR user_id = ?) ORDER BY user_id <> '', name");
    q.Bind(1, kindText(kind)).Bind(2, user_id);
    std::vector<Item> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      Item item{.ID = q.Text(0),
                .UserID = q.Text(1),
                .Name = q.Text(2),
                .Description = q.OptionalText(3),
                .Extra = q.OptionalText(4),
                .Content = q.Text(5),
                .IsBuiltin = q.Text(1).empty(),
                .CreatedAt = parseTime(q.Text(6))};
      out.push_back(std::move(item));
    }
  }

  Result<void> PutItem(ItemKind kind, std::string_view user_id, Item& item) override {
    return InTransaction<void>([&]() -> Result<void> {
      std::string now = nowText();
      item.UserID = std::string(user_id);
      item.IsBuiltin = user_id.empty();
      PREPARE(upsert,
              "INSERT INTO items (id, kind, user_id, name, description, extra, content, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (kind, user_id, name) DO UPDATE SET description = excluded.description, "
              "extra = excluded.extra, content = excluded.content RETURNING id, created_at");
      upsert.Bind(1, NewUUID()).Bind(2, kindText(kind)).Bind(3, user_id).Bind(4, item.Name);
      upsert.BindOptional(5, item.Description).BindOptional(6, item.Extra);
      upsert.Bind(7, item.Content).Bind(8, now);
      auto row = upsert.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (*row) {
        item.ID = upsert.Text(0);
        item.CreatedAt = parseTime(upsert.Text(1));
      }
      // Finish the statement inside the transaction: RETURNING rows are handed out before
      // the change is complete.
      while (true) {
        auto more = upsert.Step();
        if (!more) {
          return std::unexpected(more.error());
        }
        if (!*more) {
          return {};
        }
      }
    });
  }

  Result<std::vector<Registration>> RegisterFiles(
      std::string_view user_id, const std::vector<SessionFileInput>& files) override {
    return InTransaction<std::vector<Registration>>([&]() -> Result<std::vector<Registration>> {
      std::string now = nowText();
      PREPARE(find, "SELECT key, uploaded_size FROM session_files WHERE user_id = ? AND path = ?");
      PREPARE(upsert,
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
        upsert.Bind(12, f.OutputTokens).Bind(13, f.MessageCount).Bind(14, tagsText(f.Tags));
        upsert.Bind(15, f.SessionDate).Bind(16, now);
        TRY(upsert.Run());
        out.push_back(std::move(reg));
      }
      return out;
    });
  }

  Result<std::optional<StoredFile>> FindFile(std::string_view key) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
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
    return std::optional<StoredFile>(
        StoredFile{q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Int(4)});
  }

  Result<Change> MarkUploaded(std::string_view key, int64_t size,
                              const std::optional<ParsedSession>& parsed) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      PREPARE(q,
              "UPDATE session_files SET uploaded_size = ?, uploaded_at = ?, parsed = ?, "
              "parsed_title = ?, parsed_model = ?, parsed_message_count = ?, "
              "parsed_input_tokens = ?, parsed_output_tokens = ?, parsed_total_tokens = ?, "
              "parsed_duration_minutes = ?, parsed_session_date = ? "
              "WHERE key = ? AND registered_size = ?");
      ParsedSession p = parsed.value_or(ParsedSession{});
      q.Bind(1, size).Bind(2, nowText()).Bind(3, int64_t{parsed.has_value()});
      q.Bind(4, p.Title).Bind(5, p.Model).Bind(6, p.MessageCount).Bind(7, p.InputTokens);
      q.Bind(8, p.OutputTokens).Bind(9, p.TotalTokens).Bind(10, p.DurationMinutes);
      q.Bind(11, p.SessionDate).Bind(12, key).Bind(13, size);
      TRY(q.Run());
      return sqlite3_changes(db_.get()) > 0 ? Change::kDone : Change::kConflict;
    });
  }

  Result<std::vector<StoredSession>> ListSessions(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q,
            "SELECT key, user_id, path, registered_size, uploaded_size, title, excerpt, tool, "
            "model, duration_minutes, total_tokens, input_tokens, output_tokens, message_count, "
            "tags, session_date, parsed, parsed_title, parsed_model, parsed_message_count, "
            "parsed_input_tokens, parsed_output_tokens, parsed_total_tokens, "
            "parsed_duration_minutes, parsed_session_date FROM session_files WHERE user_id = ? "
            "ORDER BY path");
    q.Bind(1, user_id);
    std::vector<StoredSession> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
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
                                      .Tags = parseTags(q.Text(14)),
                                      .SessionDate = q.Text(15)};
      if (q.Int(16) != 0) {
        s.Parsed = ParsedSession{q.Text(17), q.Text(18), q.Int(19), q.Int(20),
                                 q.Int(21),  q.Int(22),  q.Int(23), q.Text(24)};
      }
      out.push_back(std::move(s));
    }
  }

 private:
  static std::string_view kindText(ItemKind kind) {
    return kind == ItemKind::kSkill ? "skill" : "agent";
  }

  Result<std::optional<User>> oneUser(Statement& q) {
    auto row = q.Step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return std::optional<User>();
    }
    return std::optional<User>(User{q.Text(0), q.Text(1), parseTime(q.Text(2))});
  }

  Result<std::vector<Project>> projects(Statement& q) {
    std::vector<Project> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      out.push_back(Project{q.Text(0), q.Text(1), q.Text(2), parseTime(q.Text(3))});
    }
  }

  Result<std::optional<Project>> getProject(std::string_view user_id, std::string_view project_id) {
    PREPARE(q, "SELECT id, user_id, name, created_at FROM projects WHERE user_id = ? AND id = ?");
    q.Bind(1, user_id).Bind(2, project_id);
    auto list = projects(q);
    if (!list) {
      return std::unexpected(list.error());
    }
    if (list->empty()) {
      return std::optional<Project>();
    }
    return std::optional<Project>(list->front());
  }

  Result<std::vector<Rule>> rules(Statement& q) {
    std::vector<Rule> out;
    while (true) {
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      out.push_back(
          Rule{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), parseTime(q.Text(5))});
    }
  }

  std::mutex mu_;
  std::unique_ptr<sqlite3, DbDeleter> db_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path) {
  // SQLite would create the file readable by all; the database holds key digests and
  // everyone's sessions, so it is made owner-only first (its -wal and -shm files follow).
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(ErrnoError(path, errno));
  }
  close(fd);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string cause = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Fail("open database " + path + ": " + cause);
  }
  auto store = std::make_unique<SQLiteStore>(raw);
  // The admin commands write while the service runs: wait for the other's transaction
  // rather than fail at once. Every acknowledged change is on disk (FULL), so a crash of
  // the process or of the machine loses nothing that was answered.
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
    if (auto r = store->Exec(pragma); !r) {
      return std::unexpected(r.error().Wrap("open database " + path));
    }
  }
  if (auto r = store->Migrate(); !r) {
    return std::unexpected(r.error().Wrap("migrate database " + path));
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace wendry::server
