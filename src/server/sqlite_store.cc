// The store on SQLite: one connection in WAL mode, used by one thread at a time, and a
// schema brought up to date by numbered migrations when the database is opened.
#include "server/crypto.h"
#include "server/sqlite_records.h"
#include "server/sqlite_schema.h"
#include "server/sqlite_search.h"
#include "server/sqlite_sessions.h"
#include "server/sqlite_statement.h"
#include "server/store.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace wendry::server {
namespace {

// close_v2 accepts a null handle, and with statements still unfinalized it puts off the real close
// instead of failing.
struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The macro declares a lease beside `var` and returns from the enclosing function or lambda on
// failure, so it fits where the return type is a Result. The statement stays lent until that scope
// ends; asking for the same SQL text again before then fails as already in use.
#define PREPARE(var, sql) PREPARE_ON(var, statements_, sql)

// Public reads take `mu_`, prepare a cached statement and turn its rows into values; writes go
// through InTransaction, which holds `mu_` from BEGIN to COMMIT. The functions ending in In, given
// `statements_`, run under that lock. The mutex is not recursive, so neither a transaction body
// nor a callback run from one may call a public method of the same store: it would wait for
// itself. Private helpers differ: listForUser locks, while run, oneUser and getProject expect the
// lock to be held.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db), statements_(db) {}

  Result<void> Exec(std::string_view sql) { return ExecSQL(db_.get(), sql); }

  // Begin a write transaction now (not at the first write), so that two writers never
  // deadlock upgrading their locks.
  Result<void> Begin() { return run("BEGIN IMMEDIATE"); }
  // May fail and leave the transaction open, for example when the database is busy; InTransaction
  // then rolls back.
  Result<void> Commit() { return run("COMMIT"); }
  // The result is dropped because SQLite may already have rolled back by itself after errors such
  // as a full disk, and ROLLBACK then fails for want of a transaction. The caller reports the
  // first failure instead.
  void Rollback() { (void)run("ROLLBACK"); }

  // Runs outside InTransaction, so no transaction is open on the connection when MigrateSchema
  // starts.
  Result<void> Migrate() {
    std::lock_guard lock(mu_);
    return MigrateSchema(statements_);
  }

  // Run `body` in one write transaction, rolled back when it fails.
  template <typename T, typename F>
  Result<T> InTransaction(F&& body) {
    // The transaction belongs to the connection, not to the thread. Without the lock held to the
    // end, another thread's statements would run inside this transaction and be undone with it.
    std::lock_guard lock(mu_);
    if (auto r = Begin(); !r) {
      return std::unexpected(r.error());
    }
    // Leases taken inside the body end when it returns, so its statements are reset before COMMIT
    // or ROLLBACK runs.
    Result<T> result = body();
    // An error alone rolls back. A body that answers kNotFound or kConflict returns a value, so
    // its transaction commits; it has to give that answer before it writes anything that must not
    // stay.
    if (!result) {
      Rollback();
      return result;
    }
    // After a failed COMMIT the transaction may still be open, and the next BEGIN would fail
    // inside it, hence the rollback.
    if (auto r = Commit(); !r) {
      Rollback();
      return std::unexpected(r.error());
    }
    return result;
  }

  // The user and their 'Global' profile are made in one transaction, so no user is stored without
  // that profile. `out` is filled before the commit, so it counts only when kDone comes back.
  Result<Change> CreateUser(std::string_view name, User& out) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      User user{.ID = NewUUID(), .Name = std::string(name), .CreatedAt = {}};
      std::string now = NowText();
      PREPARE(insert, "INSERT INTO users (id, name, created_at) VALUES (?, ?, ?)");
      insert.Bind(1, user.ID).Bind(2, user.Name).Bind(3, now);
      if (auto r = insert.Run(); !r) {
        // Any constraint the row breaks is answered as a conflict. SQLite undoes the failed INSERT
        // by itself, so the transaction that then commits is empty.
        if (IsConstraint(r.error())) {
          return Change::kConflict;
        }
        return std::unexpected(r.error());
      }
      // A failure here, even of a constraint, is returned as an error and not as kConflict, so the
      // user row inserted above is rolled back too.
      PREPARE(profile,
              "INSERT INTO profiles (id, user_id, name, is_global, created_at) "
              "VALUES (?, ?, 'Global', 1, ?)");
      profile.Bind(1, NewUUID()).Bind(2, user.ID).Bind(3, now);
      TRY(profile.Run());
      // Parsed from the stored text, so the caller gets the same time that a later read of the row
      // gives.
      user.CreatedAt = ParseTimeText(now);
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

  Result<void> Ping() override {
    std::lock_guard lock(mu_);
    // Reading a real table shows that the database and its schema can be used, which a bare SELECT
    // 1 would not. An empty table passes too, since just a failed step counts as an error.
    PREPARE(q, "SELECT 1 FROM users LIMIT 1");
    auto row = q.Step();
    if (!row) {
      return std::unexpected(row.error());
    }
    return {};
  }

  Result<std::vector<User>> ListUsers() override {
    std::lock_guard lock(mu_);
    PREPARE(q, "SELECT id, name, created_at FROM users ORDER BY name");
    return CollectRows<User>(q, userOf);
  }

  Result<APIKeyInfo> AddKey(std::string_view user_id, std::string_view key_hash,
                            std::string_view prefix, std::string_view name) override {
    return InTransaction<APIKeyInfo>([&]() -> Result<APIKeyInfo> {
      std::string now = NowText();
      PREPARE(insert,
              "INSERT INTO api_keys (user_id, key_hash, prefix, name, created_at) "
              "VALUES (?, ?, ?, ?, ?)");
      insert.Bind(1, user_id).Bind(2, key_hash).Bind(3, prefix).Bind(4, name).Bind(5, now);
      TRY(insert.Run());
      // The row id is that of the connection's latest insert. It belongs to this key because the
      // lock is held and nothing else is inserted in between.
      return APIKeyInfo{.ID = sqlite3_last_insert_rowid(db_.get()),
                        .UserID = std::string(user_id),
                        .Prefix = std::string(prefix),
                        .Name = std::string(name),
                        .CreatedAt = ParseTimeText(now),
                        .Revoked = false};
    });
  }

  // Revoked keys are listed as well, marked by `revoked`. The hash is not selected, so it stays in
  // the database.
  Result<std::vector<APIKeyInfo>> ListKeys(std::string_view user_id) override {
    return listForUser<APIKeyInfo>(
        "SELECT id, user_id, prefix, name, created_at, revoked FROM api_keys WHERE user_id = ? "
        "ORDER BY id",
        user_id, [](const Statement& q) {
          // The values are given by position, so their order must follow the fields of APIKeyInfo,
          // as named in AddKey.
          return APIKeyInfo{q.Int("id"),
                            q.Text("user_id"),
                            q.Text("prefix"),
                            q.Text("name"),
                            ParseTimeText(q.Text("created_at")),
                            q.Int("revoked") != 0};
        });
  }

  Result<Change> RevokeKey(std::string_view user_id, int64_t key_id) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      // An unknown id, another user's key and a key already revoked all match no row and give the
      // same kNotFound.
      PREPARE(q, "UPDATE api_keys SET revoked = 1 WHERE id = ? AND user_id = ? AND revoked = 0");
      q.Bind(1, key_id).Bind(2, user_id);
      TRY(q.Run());
      // This counts the rows of the latest finished write on the connection, so it must be read
      // before the DELETE below replaces it.
      if (sqlite3_changes(db_.get()) == 0) {
        return Change::kNotFound;
      }
      // Web sessions opened with the key end in the same transaction, so a revoked key leaves none
      // of them behind.
      PREPARE(end, "DELETE FROM web_sessions WHERE key_id = ?");
      end.Bind(1, key_id);
      TRY(end.Run());
      return Change::kDone;
    });
  }

  Result<std::optional<KeyOwner>> UserForKeyHash(std::string_view key_hash) override {
    std::lock_guard lock(mu_);
    // Both tables have an `id` and a `created_at`, and Statement refuses a name that occurs twice
    // in the result. The aliases keep the names apart and give userOf the three it reads.
    PREPARE(q,
            "SELECT u.id AS id, u.name AS name, u.created_at AS created_at, "
            "k.key_hash AS key_hash, k.id AS key_id FROM api_keys k "
            "JOIN users u ON u.id = k.user_id WHERE k.key_hash = ? AND k.revoked = 0");
    q.Bind(1, key_hash);
    return FirstRow<KeyOwner>(q, [&](const Statement& q) -> std::optional<KeyOwner> {
      // The index found the row by its hash; comparing the hash again in constant time
      // keeps the decision itself free of early exits.
      if (!ConstantTimeEqual(q.Text("key_hash"), key_hash)) {
        return std::nullopt;
      }
      return KeyOwner{userOf(q), q.Int("key_id")};
    });
  }

  Result<void> CreateWebSession(std::string_view token_hash, std::string_view user_id,
                                int64_t key_id, std::string_view csrf_token,
                                int64_t expires_unix) override {
    return InTransaction<void>([&]() -> Result<void> {
      // Expired sessions go as new ones come, so the table never grows without bound.
      PREPARE(prune, "DELETE FROM web_sessions WHERE expires_at < ?");
      // A session that expires this very second is kept, which agrees with the >= in
      // FindWebSession. At 1000, a row with expires_at 999 goes, while one with 1000 stays and can
      // still be found.
      prune.Bind(1, Now().unix_seconds);
      TRY(prune.Run());
      PREPARE(insert,
              "INSERT INTO web_sessions (token_hash, user_id, key_id, csrf_token, expires_at) "
              "VALUES (?, ?, ?, ?, ?)");
      insert.Bind(1, token_hash).Bind(2, user_id).Bind(3, key_id).Bind(4, csrf_token);
      insert.Bind(5, expires_unix);
      // If the insert fails, the pruning above is rolled back with it.
      return insert.Run();
    });
  }

  Result<std::optional<WebSession>> FindWebSession(std::string_view token_hash,
                                                   int64_t now_unix) override {
    std::lock_guard lock(mu_);
    // The join on api_keys makes a session count just while its key exists, belongs to the same
    // user and is not revoked. An unknown, expired or cut-off session gives the same empty result,
    // so callers cannot tell these cases apart.
    PREPARE(q,
            "SELECT u.id AS id, u.name AS name, u.created_at AS created_at, "
            "s.csrf_token AS csrf_token, s.expires_at AS expires_at, s.token_hash AS token_hash, "
            "s.key_id AS key_id FROM web_sessions s JOIN users u ON u.id = s.user_id "
            "JOIN api_keys k ON k.id = s.key_id AND k.user_id = s.user_id AND k.revoked = 0 "
            "WHERE s.token_hash = ? AND s.expires_at >= ?");
    q.Bind(1, token_hash).Bind(2, now_unix);
    return FirstRow<WebSession>(q, [&](const Statement& q) -> std::optional<WebSession> {
      if (!ConstantTimeEqual(q.Text("token_hash"), token_hash)) {
        return std::nullopt;
      }
      return WebSession{userOf(q), q.Int("key_id"), q.Text("csrf_token"), q.Int("expires_at")};
    });
  }

  Result<void> DeleteWebSession(std::string_view token_hash) override {
    return InTransaction<void>([&]() -> Result<void> {
      // Deleting a session that does not exist succeeds, so a repeated logout is no error.
      PREPARE(q, "DELETE FROM web_sessions WHERE token_hash = ?");
      q.Bind(1, token_hash);
      return q.Run();
    });
  }

  Result<std::vector<Project>> ListProjects(std::string_view user_id) override {
    // Ordering by rowid follows insertion, so projects with equal created_at texts still come out
    // in a steady order.
    return listForUser<Project>(
        "SELECT id, user_id, name, created_at FROM projects WHERE user_id = ? ORDER BY rowid",
        user_id, projectOf);
  }

  Result<Change> CreateProject(std::string_view user_id, std::string_view name,
                               Project& out) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      std::string now = NowText();
      Project p{.ID = NewUUID(),
                .UserID = std::string(user_id),
                .Name = std::string(name),
                .CreatedAt = ParseTimeText(now)};
      PREPARE(insert, "INSERT INTO projects (id, user_id, name, created_at) VALUES (?, ?, ?, ?)");
      insert.Bind(1, p.ID).Bind(2, p.UserID).Bind(3, p.Name).Bind(4, now);
      // As in CreateUser, a broken constraint becomes kConflict and leaves `out` untouched.
      if (auto r = insert.Run(); !r) {
        if (IsConstraint(r.error())) {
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
    // The lock is taken here and not in getProject, because AddSuggestion calls getProject while
    // it already holds it.
    std::lock_guard lock(mu_);
    return getProject(user_id, project_id);
  }

  Result<std::vector<Rule>> ListRules(std::string_view user_id,
                                      std::string_view project_id) override {
    std::lock_guard lock(mu_);
    // Gives the project's rules together with the user's rules that have no project. `project_id
    // IS NULL` is 0 for the first group and 1 for the second, so the project's own come first,
    // each group in insertion order. An unknown project gives just the second group.
    PREPARE(q,
            "SELECT id, project_id, user_id, content, tag, created_at FROM rules "
            "WHERE user_id = ? AND (project_id = ? OR project_id IS NULL) "
            "ORDER BY project_id IS NULL, rowid");
    q.Bind(1, user_id).Bind(2, project_id);
    return CollectRows<Rule>(q, RuleOf);
  }

  Result<std::vector<Rule>> ListAllRules(std::string_view user_id) override {
    return listForUser<Rule>(
        "SELECT id, project_id, user_id, content, tag, created_at FROM rules "
        "WHERE user_id = ? ORDER BY rowid",
        user_id, RuleOf);
  }

  Result<Change> AddRule(std::string_view user_id, std::string_view project_id,
                         std::string_view content, Rule& out) override {
    // The lambda captures by reference, views included; this holds because InTransaction runs it
    // before returning.
    return InTransaction<Change>(
        [&] { return InsertRuleIn(statements_, user_id, project_id, content, out); });
  }

  Result<Change> UpdateRule(std::string_view user_id, std::string_view rule_id,
                            std::string_view content, Rule& out) override {
    return InTransaction<Change>(
        [&] { return UpdateRuleIn(statements_, user_id, rule_id, content, out); });
  }

  Result<Change> DeleteRule(std::string_view user_id, std::string_view rule_id) override {
    return InTransaction<Change>([&] { return DeleteRuleIn(statements_, user_id, rule_id); });
  }

  Result<std::vector<Profile>> ListProfiles(std::string_view user_id) override {
    return listForUser<Profile>(
        "SELECT id, user_id, name, is_global, created_at FROM profiles WHERE user_id = ? "
        "ORDER BY rowid",
        user_id, [](const Statement& q) {
      return Profile{q.Text("id"), q.Text("user_id"), q.Text("name"), q.Int("is_global") != 0,
                     ParseTimeText(q.Text("created_at"))};
    });
  }

  Result<Change> AddSuggestion(std::string_view user_id, Suggestion& s) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      // An empty ProjectID means no project: the check is skipped and BindOrNull stores NULL.
      // Otherwise the check shares the insert's transaction, so the project cannot be deleted
      // between the two.
      if (!s.ProjectID.empty()) {
        auto project = getProject(user_id, s.ProjectID);
        if (!project) {
          return std::unexpected(project.error());
        }
        // getProject matches on the user as well, so another user's project is reported as
        // missing.
        if (!*project) {
          return Change::kNotFound;
        }
      }
      std::string now = NowText();
      // These fields are overwritten whatever the caller put there. They are set before the
      // insert, so `s` counts as stored only when kDone is returned.
      s.ID = NewUUID();
      s.UserID = std::string(user_id);
      s.Status = "pending";
      s.CreatedAt = ParseTimeText(now);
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
    return listForUser<Suggestion>(
        "SELECT id, user_id, project_id, scope, instruction, reasoning, status, created_at "
        "FROM suggestions WHERE user_id = ? ORDER BY rowid",
        user_id, [](const Statement& q) {
      // Text reads NULL as an empty string, so a suggestion without a project gets back the empty
      // ProjectID it was added with.
      return Suggestion{.ID = q.Text("id"),
                        .UserID = q.Text("user_id"),
                        .ProjectID = q.Text("project_id"),
                        .Scope = q.Text("scope"),
                        .Instruction = q.Text("instruction"),
                        .Reasoning = q.Text("reasoning"),
                        .Status = q.Text("status"),
                        .CreatedAt = ParseTimeText(q.Text("created_at"))};
    });
  }

  Result<Change> AcceptSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                  Rule& out) override {
    return InTransaction<Change>(
        [&] { return AcceptSuggestionIn(statements_, user_id, suggestion_id, out); });
  }

  Result<Change> RejectSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                  Suggestion& out) override {
    return InTransaction<Change>(
        [&] { return RejectSuggestionIn(statements_, user_id, suggestion_id, out); });
  }

  Result<Change> CreatePost(std::string_view user_id, Post& p) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      std::string now = NowText();
      // `p` is changed before the insert. After kConflict or an error it carries a new ID that
      // names no stored post.
      p.ID = NewUUID();
      p.UserID = std::string(user_id);
      p.CreatedAt = ParseTimeText(now);
      PREPARE(insert,
              "INSERT INTO posts (id, user_id, title, slug, content, excerpt, tags, is_draft, "
              "session_id, tool, model, duration_minutes, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      insert.Bind(1, p.ID).Bind(2, p.UserID).Bind(3, p.Title).Bind(4, p.Slug).Bind(5, p.Content);
      // A post without tags is stored as if its list were empty, so the column does not record the
      // difference.
      insert.Bind(6, p.Excerpt).Bind(7, TagsText(p.Tags.value_or(std::vector<std::string>{})));
      insert.Bind(8, int64_t{p.IsDraft});
      insert.Bind(9, p.SessionID).Bind(10, p.Tool).Bind(11, p.Model);
      insert.Bind(12, p.Duration).Bind(13, now);
      if (auto r = insert.Run(); !r) {
        if (IsConstraint(r.error())) {
          return Change::kConflict;
        }
        return std::unexpected(r.error());
      }
      return Change::kDone;
    });
  }

  Result<std::vector<Post>> ListPosts(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    return ListPostsIn(statements_, user_id);
  }

  Result<std::optional<Post>> GetPost(std::string_view user_id, std::string_view post_id) override {
    std::lock_guard lock(mu_);
    return GetPostIn(statements_, user_id, post_id);
  }

  Result<Change> UpdatePost(std::string_view user_id, std::string_view post_id,
                            const PostChange& change, Post& out) override {
    return InTransaction<Change>(
        [&] { return UpdatePostIn(statements_, user_id, post_id, change, out); });
  }

  Result<Change> DeletePost(std::string_view user_id, std::string_view post_id) override {
    return InTransaction<Change>([&] { return DeletePostIn(statements_, user_id, post_id); });
  }

  Result<std::vector<Item>> ListItems(ItemKind kind, std::string_view user_id) override {
    std::lock_guard lock(mu_);
    // An empty user_id marks a built-in item, shown to every user. `user_id <> ''` is 0 for those,
    // so they come first, then the user's own, each group by name. A user's item with a built-in's
    // name does not replace it: both are listed.
    PREPARE(q,
            "SELECT id, user_id, name, description, extra, content, created_at FROM items "
            "WHERE kind = ? AND (user_id = '' OR user_id = ?) ORDER BY user_id <> '', name");
    q.Bind(1, kindText(kind)).Bind(2, user_id);
    return CollectRows<Item>(q, [](const Statement& q) {
      return Item{.ID = q.Text("id"),
                  .UserID = q.Text("user_id"),
                  .Name = q.Text("name"),
                  .Description = q.OptionalText("description"),
                  .Extra = q.OptionalText("extra"),
                  .Content = q.Text("content"),
                  .IsBuiltin = q.Text("user_id").empty(),
                  .CreatedAt = ParseTimeText(q.Text("created_at"))};
    });
  }

  Result<void> PutItem(ItemKind kind, std::string_view user_id, Item& item) override {
    return InTransaction<void>([&]() -> Result<void> {
      std::string now = NowText();
      item.UserID = std::string(user_id);
      item.IsBuiltin = user_id.empty();
      // On a conflict the old row keeps its id and created_at, and the new UUID and time bound
      // here are discarded. RETURNING tells which id and time the row really has: the new ones
      // after an insert, the old ones after an update.
      PREPARE(upsert,
              "INSERT INTO items (id, kind, user_id, name, description, extra, content, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (kind, user_id, name) DO UPDATE SET description = excluded.description, "
              "extra = excluded.extra, content = excluded.content RETURNING id, created_at");
      upsert.Bind(1, NewUUID()).Bind(2, kindText(kind)).Bind(3, user_id).Bind(4, item.Name);
      upsert.BindOptional(5, item.Description).BindOptional(6, item.Extra);
      upsert.Bind(7, item.Content).Bind(8, now);
      // The row is read into a copy, so a failed read leaves the caller's ID and CreatedAt as they
      // were.
      auto row = FirstRow<Item>(upsert, [&](const Statement& q) {
        Item stored = item;
        stored.ID = q.Text("id");
        stored.CreatedAt = ParseTimeText(q.Text("created_at"));
        return std::optional(stored);
      });
      if (!row) {
        return std::unexpected(row.error());
      }
      if (*row) {
        item = std::move(**row);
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
      std::string_view user_id, const std::vector<SyncFileInput>& files) override {
    // All files share one transaction: if registering fails, none of them is registered.
    return InTransaction<std::vector<Registration>>(
        [&] { return RegisterFilesIn(statements_, user_id, files); });
  }

  Result<std::optional<StoredFile>> FindFile(std::string_view key) override {
    std::lock_guard lock(mu_);
    return FindFileIn(statements_, key);
  }

  Result<Claim> ClaimUpload(std::string_view key, int64_t generation) override {
    // The claim is checked and taken in one write transaction, so of two claims on the same file
    // the second sees what the first committed.
    return InTransaction<Claim>([&] { return ClaimUploadIn(statements_, key, generation); });
  }

  Result<void> ReleaseUpload(std::string_view key, int64_t generation) override {
    return InTransaction<void>([&] { return ReleaseUploadIn(statements_, key, generation); });
  }

  // The check, `put_in_place` and the record are one write transaction: a registration of
  // the file, which would make the upload stale, waits for it or goes before it.
  Result<Change> MarkUploaded(std::string_view key, int64_t generation, int64_t size,
                              const std::optional<ParsedSession>& parsed, const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place) override {
    // `put_in_place` belongs inside this transaction, so it must not call the store and should be
    // quick, as other uses of the store wait meanwhile. A rollback takes back rows, not what the
    // callback did to files: if COMMIT fails after it ran, its effect remains without the record.
    return InTransaction<Change>([&] {
      return MarkUploadedIn(statements_, key, generation, size, parsed, index, put_in_place);
    });
  }

  Result<std::vector<StoredSession>> ListSessions(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    return ListSessionsIn(statements_, user_id);
  }

  Result<void> RecordRefusals(std::string_view user_id,
                              const std::vector<RefusedFile>& files) override {
    return InTransaction<void>([&] { return RecordRefusalsIn(statements_, user_id, files); });
  }

  Result<std::vector<RegisteredFile>> ListFiles(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    return ListFilesIn(statements_, user_id);
  }

  Result<SessionPage> ListSessionRecords(std::string_view user_id,
                                         const SessionQuery& query) override {
    std::lock_guard lock(mu_);
    return ListSessionRecordsIn(statements_, user_id, query);
  }

  Result<std::optional<SessionDetail>> GetSession(std::string_view user_id,
                                                  std::string_view id) override {
    std::lock_guard lock(mu_);
    return GetSessionIn(statements_, user_id, id);
  }

  Result<Change> DeleteSession(
      std::string_view user_id, std::string_view id,
      const std::function<Result<void>(const std::string& key)>& remove_file) override {
    // `remove_file` is under the same limits as the callback of MarkUploaded: it must not call the
    // store, and a file it removed does not return when the transaction is rolled back.
    return InTransaction<Change>(
        [&] { return DeleteSessionIn(statements_, user_id, id, remove_file); });
  }

  Result<std::vector<SearchHit>> Search(std::string_view user_id, std::string_view text,
                                        std::string_view project, size_t limit) override {
    std::lock_guard lock(mu_);
    return SearchIn(statements_, user_id, text, project, limit);
  }

  Result<std::vector<UsageSum>> SumUsage(std::string_view user_id,
                                         const UsageQuery& query) override {
    std::lock_guard lock(mu_);
    return SumUsageIn(statements_, user_id, query);
  }

  Result<size_t> DeleteExpiredSessions(
      Time now, int64_t server_days, size_t batch,
      const std::function<Result<void>(const std::string& key)>& remove_file) override {
    // One transaction a batch: the lock is let go between them, so requests go on meanwhile.
    size_t total = 0;
    // Repeats until a batch comes back short. With batch 100 and 250 expired sessions the passes
    // give 100, 100 and 50, and the last ends the loop with a total of 250; with exactly 200, a
    // third pass gives 0 and ends it. `batch` must be at least 1, since no count is below 0 and
    // the loop would not end.
    while (true) {
      auto done = InTransaction<size_t>([&] {
        // Each pass uses the same `now`, so the expiry limit does not move during a long run.
        return DeleteExpiredSessionsIn(statements_, DateKey(now), server_days, batch,
                                       remove_file);
      });
      // Batches committed before the failure stay deleted, though their count is not returned.
      if (!done) {
        return std::unexpected(done.error());
      }
      total += *done;
      if (*done < batch) {
        return total;
      }
    }
  }

  Result<std::optional<int64_t>> GetRetention(std::string_view user_id) override {
    std::lock_guard lock(mu_);
    PREPARE(q, "SELECT retain_days FROM users WHERE id = ?");
    q.Bind(1, user_id);
    // Two levels of optional are needed: the outer is empty when there is no such user, the inner
    // when the user's retain_days is NULL.
    auto row = FirstRow<std::optional<int64_t>>(q, [](const Statement& r) {
      // Wrapping an optional in std::optional copies it and does not nest it; the outer level is
      // added by the variable in FirstRow that receives it.
      return std::optional(r.OptionalInt("retain_days"));
    });
    if (!row) {
      return std::unexpected(row.error());
    }
    // Folds the two levels into one: a stored 30 gives 30, while NULL and an unknown user both
    // give nothing.
    return row->value_or(std::nullopt);
  }

  Result<Change> SetRetention(std::string_view user_id, std::optional<int64_t> days) override {
    return InTransaction<Change>([&]() -> Result<Change> {
      PREPARE(q, "UPDATE users SET retain_days = ?1 WHERE id = ?2 RETURNING id");
      // No value is stored as NULL, which GetRetention reads back as nothing.
      if (days) {
        q.Bind(1, *days);
      } else {
        q.BindNull(1);
      }
      q.Bind(2, user_id);
      auto row = q.Step();
      if (!row) {
        return std::unexpected(row.error());
      }
      // RETURNING gives a row for a matched user even if the value was already the same, so
      // kNotFound means that the user does not exist.
      return *row ? Change::kDone : Change::kNotFound;
    });
  }

  Result<Change> DeleteAccount(std::string_view user_id) override {
    return InTransaction<Change>([&] { return DeleteAccountIn(statements_, user_id); });
  }

 private:
  // Run one statement that has no result.
  Result<void> run(std::string_view sql) {
    // The caller must hold `mu_`. Unlike Exec, this keeps the prepared statement in the cache, so
    // BEGIN, COMMIT and ROLLBACK are compiled once. `sql` must be a single statement, because
    // preparing compiles just the first.
    PREPARE(q, sql);
    return q.Run();
  }

  // These words are the values kept in items.kind, so changing one would hide the rows already
  // stored. Any kind other than kSkill reads as "agent"; a further kind needs its own case here.
  static std::string_view kindText(ItemKind kind) {
    return kind == ItemKind::kSkill ? "skill" : "agent";
  }

  // The user of a row with the columns id, name and created_at.
  static User userOf(const Statement& q) {
    return User{q.Text("id"), q.Text("name"), ParseTimeText(q.Text("created_at"))};
  }

  Result<std::optional<User>> oneUser(Statement& q) {
    return FirstRow<User>(q, [](const Statement& q) { return std::optional<User>(userOf(q)); });
  }

  // The rows of `sql`, whose one parameter is the user's id, each made by `make`.
  template <typename T, typename F>
  Result<std::vector<T>> listForUser(const char* sql, std::string_view user_id, F make) {
    // Takes the lock itself, so it must not be called from inside a transaction body.
    std::lock_guard lock(mu_);
    PREPARE(q, sql);
    q.Bind(1, user_id);
    return CollectRows<T>(q, make);
  }

  static Project projectOf(const Statement& q) {
    return Project{q.Text("id"), q.Text("user_id"), q.Text("name"),
                   ParseTimeText(q.Text("created_at"))};
  }

  // Expects the caller to hold `mu_`. Both ids must match, so a project of another user is the
  // same as none.
  Result<std::optional<Project>> getProject(std::string_view user_id, std::string_view project_id) {
    PREPARE(q, "SELECT id, user_id, name, created_at FROM projects WHERE user_id = ? AND id = ?");
    q.Bind(1, user_id).Bind(2, project_id);
    return FirstRow<Project>(q, [](const Statement& q) { return std::optional(projectOf(q)); });
  }

  // The one connection and its statements, used by one thread at a time: every use holds
  // `mu_`. The cache is declared last so that its statements go before the connection.
  std::mutex mu_;
  std::unique_ptr<sqlite3, DbDeleter> db_;
  StatementCache statements_;
};

// wendry_project(path): ProjectOfPath in SQL.
void projectOfPath(sqlite3_context* context, int, sqlite3_value** args) {
  // The text is asked for before its size: the first call may convert the value to UTF-8, and the
  // size then counts those bytes. An SQL NULL gives a null pointer and results in an empty text,
  // not NULL.
  const unsigned char* text = sqlite3_value_text(args[0]);
  const int size = sqlite3_value_bytes(args[0]);
  std::string project = text ? ProjectOfPath(std::string_view(reinterpret_cast<const char*>(text),
                                                              static_cast<size_t>(size)))
                             : std::string();
  // `project` is destroyed on return, so SQLite is told to make its own copy.
  sqlite3_result_text(context, project.data(), static_cast<int>(project.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& path) {
  // SQLite would create the file readable by all; the database holds key digests and
  // everyone's sessions, so it is made owner-only first (its -wal and -shm files follow).
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes this fail as well when the last part of the path is a symbolic link. The mode
  // 0600 applies when the file is created; an existing file keeps the mode it has.
  if (fd < 0) {
    return std::unexpected(ErrnoError(path, errno));
  }
  // The descriptor must be closed before SQLite opens the file: closing any descriptor of a file
  // drops the POSIX locks the process holds on it, SQLite's included.
  close(fd);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and has to be closed; it
    // is null when there was no memory for one. The message is copied first, as closing frees it.
    std::string cause = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Fail("open database " + path + ": " + cause);
  }
  // The store owns the connection from here on, so the early returns below close it; `raw` is just
  // borrowed.
  auto store = std::make_unique<SQLiteStore>(raw);
  // The schema's migrations and nothing else call it.
  if (sqlite3_create_function(raw, "wendry_project", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              &projectOfPath, nullptr, nullptr) != SQLITE_OK) {
    return Fail("open database " + path + ": " + sqlite3_errmsg(raw));
  }
  // The admin commands write while the service runs: wait for the other's transaction
  // rather than fail at once. In WAL mode NORMAL writes every commit to the log before it
  // is answered, so a crash of the process loses nothing acknowledged; only a power loss
  // may take the last commits back (the database stays whole). FULL would add an fsync to
  // every commit, several milliseconds on an ordinary disk.
  for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                             "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    // busy_timeout comes first so that the switch to WAL, which needs a lock, already waits for
    // another process. SQLite ignores a change of foreign_keys inside a transaction, so it is set
    // before the migrations and not within one.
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
