// The store on PostgreSQL, for several service nodes sharing one database: a pool of
// connections, each lent to one thread at a time, so that requests run side by side; every
// change that must be one step is one transaction, and the rows it checks are locked for it,
// so that the same holds between nodes as between threads.
#include "server/crypto.h"
#include "server/postgres_connection.h"
#include "server/postgres_schema.h"
#include "server/postgres_sessions.h"
#include "server/store.h"
#include "server/store_values.h"

#include <memory>
#include <string>
#include <utility>

namespace wendry::server {
namespace {

using pg::Connection;
using pg::Rows;

// Connections per store: the service's worker threads wait for one beyond this, so one node
// holds no more of the database's connections than this many.
constexpr size_t kConnections = 8;

// Every table that holds records of a user, with the column naming the user, in an order
// that deletes rows before the rows they refer to. A table added to the schema with records
// of a user belongs here, or deleting an account leaves those records behind.
struct AccountTable {
  // Both names are pasted into the SQL text by DeleteAccount, because PostgreSQL can't bind a
  // table or column name as a parameter. They must stay constants written here and never come from
  // a request.
  const char* table;
  const char* user_column;
};
// web_sessions goes ahead of api_keys because a session row names its key in key_id. users goes
// last and is the one table matched on its own id.
constexpr AccountTable kAccountTables[] = {
    {"web_sessions", "user_id"},
    {"api_keys", "user_id"},
    {"search_texts", "user_id"},
    {"session_usage", "user_id"},
    {"refused_files", "user_id"},
    {"session_files", "user_id"},
    {"suggestions", "user_id"},
    {"rules", "user_id"},
    {"posts", "user_id"},
    {"items", "user_id"},
    {"projects", "user_id"},
    {"profiles", "user_id"},
    {"users", "id"},
};

// Whatever isn't kSkill becomes "agent", so a further kind would be stored and listed among the
// agents until it gets its own word here.
std::string_view kindText(ItemKind kind) {
  return kind == ItemKind::kSkill ? "skill" : "agent";
}

// Columns are read by name, so a query may select them in any order but must call them id, name
// and created_at. The joins below alias u.id, u.name and u.created_at for this, since the key's id
// is in the same row under key_id.
User userOf(const Rows& r, size_t i) {
  return User{r.Text(i, "id"), r.Text(i, "name"), ParseTimeText(r.Text(i, "created_at"))};
}

Project projectOf(const Rows& r, size_t i) {
  return Project{r.Text(i, "id"), r.Text(i, "user_id"), r.Text(i, "name"),
                 ParseTimeText(r.Text(i, "created_at"))};
}

// The members are filled by position, in the order Rule declares them. Swapping two of the text
// members, here or in the struct, would still compile and would silently mix up the values.
Rule ruleOf(const Rows& r, size_t i) {
  return Rule{r.Text(i, "id"),      r.Text(i, "project_id"),
              r.Text(i, "user_id"), r.Text(i, "content"),
              r.Text(i, "tag"),     ParseTimeText(r.Text(i, "created_at"))};
}

Suggestion suggestionOf(const Rows& r, size_t i) {
  return Suggestion{.ID = r.Text(i, "id"),
                    .UserID = r.Text(i, "user_id"),
                    .ProjectID = r.Text(i, "project_id"),
                    .Scope = r.Text(i, "scope"),
                    .Instruction = r.Text(i, "instruction"),
                    .Reasoning = r.Text(i, "reasoning"),
                    .Status = r.Text(i, "status"),
                    .CreatedAt = ParseTimeText(r.Text(i, "created_at"))};
}

// `with_content` has to agree with the query. kPostColumns leaves content out, so a caller that
// passes true must select that column itself, as getPost does; with false the member stays empty
// and the column isn't touched.
Post postOf(const Rows& r, size_t i, bool with_content) {
  return Post{.ID = r.Text(i, "id"),
              .UserID = r.Text(i, "user_id"),
              .Title = r.Text(i, "title"),
              .Slug = r.Text(i, "slug"),
              .Content = with_content ? r.Text(i, "content") : std::string(),
              .Excerpt = r.Text(i, "excerpt"),
              .Tags = ParseTags(r.Text(i, "tags")),
              .IsDraft = r.Bool(i, "is_draft"),
              .SessionID = r.Text(i, "session_id"),
              .Tool = r.Text(i, "tool"),
              .Model = r.Text(i, "model"),
              .Duration = r.Int(i, "duration_minutes"),
              .CreatedAt = ParseTimeText(r.Text(i, "created_at"))};
}

// Each row of `rows` made by `make(rows, i)`, or the failure of reading them.
template <typename T, typename F>
Result<std::vector<T>> collect(const Result<Rows>& rows, F make) {
  // Taking the whole Result lets callers pass c.Query(...) straight in; a failed query is handed
  // on here before a row is looked at.
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<T> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    out.push_back(make(*rows, i));
  }
  // The readers such as Text and Int return plain values, so a failure while reading can only come
  // out through Check. It has to run after the last row was made and before `out` is handed over.
  TRY(rows->Check());
  return out;
}

// The first row of `rows` made by `make`, if there is one.
template <typename T, typename F>
Result<std::optional<T>> first(const Result<Rows>& rows, F make) {
  // Callers have three outcomes to tell apart: an error, success without a row, and success with
  // one. That is why they test `!row` first and `!*row` second.
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::optional<T>();
  }
  // T may itself be an optional. `out` then holds a value even when `make` returned nullopt, and
  // the caller flattens the two levels with value_or(std::nullopt).
  std::optional<T> out = make(*rows, 0);
  TRY(rows->Check());
  return out;
}

// Shared by the SELECTs and by the RETURNING of UpdateRule, so that each of them yields every
// column ruleOf reads. A column added to ruleOf has to be added here too.
constexpr char kRuleColumns[] = "id, project_id, user_id, content, tag, created_at";
constexpr char kSuggestionColumns[] =
    "id, user_id, project_id, scope, instruction, reasoning, status, created_at";
// The content column is missing on purpose for lists, which then don't carry the body of each
// post; getPost puts it in front of this list.
constexpr char kPostColumns[] =
    "id, user_id, title, slug, excerpt, tags, is_draft, session_id, tool, model, "
    "duration_minutes, created_at";

// The query matches the user as well as the id, so a project of another user looks just like one
// that doesn't exist. insertRule and AddSuggestion rely on that to refuse foreign projects.
Result<std::optional<Project>> getProject(Connection& c, std::string_view user_id,
                                          std::string_view project_id) {
  return first<Project>(
      c.Query("SELECT id, user_id, name, created_at FROM projects WHERE user_id = $1 AND id = $2",
              user_id, project_id),
      projectOf);
}

// Runs in the caller's transaction, so AcceptSuggestion can tie the new rule to the change of the
// suggestion's status. `out` is written only once the row is in; on kNotFound or an error it is
// left as it was.
Result<Change> insertRule(Connection& c, std::string_view user_id, std::string_view project_id,
                          std::string_view content, Rule& out) {
  // An empty project id means a global rule and needs no lookup. "" gives the tag "global" and a
  // NULL project_id; the id of an existing project gives the tag "project" and keeps the id.
  if (!project_id.empty()) {
    auto project = getProject(c, user_id, project_id);
    if (!project) {
      return std::unexpected(project.error());
    }
    if (!*project) {
      return Change::kNotFound;
    }
  }
  // The clock is read once: the same text goes into the row and through ParseTimeText, so the rule
  // returned and the rule stored carry one time.
  std::string now = NowText();
  Rule rule{.ID = NewUUID(),
            .ProjectID = std::string(project_id),
            .UserID = std::string(user_id),
            .Content = std::string(content),
            .Tag = project_id.empty() ? "global" : "project",
            .CreatedAt = ParseTimeText(now)};
  // NULLIF turns the empty project id into NULL. ListRules finds global rules by `project_id IS
  // NULL`, so a rule stored with an empty text would be missing from the list of every project.
  TRY(
      c.Query("INSERT INTO rules (id, user_id, project_id, content, tag, created_at) "
              "VALUES ($1, $2, NULLIF($3, ''), $4, $5, $6)",
              rule.ID, rule.UserID, rule.ProjectID, rule.Content, rule.Tag, now));
  out = std::move(rule);
  return Change::kDone;
}

// The user's suggestion `id`, locked for the transaction, if it is pending: kNotFound or
// kConflict otherwise.
Result<Change> pendingSuggestion(Connection& c, std::string_view user_id, std::string_view id,
                                 Suggestion& out) {
  // The row lock is what makes the pending check hold until the commit. Of two accepts at once,
  // the second waits here, then reads the status the first one committed and returns kConflict;
  // without FOR UPDATE both could see "pending" and add a rule each.
  auto row =
      first<Suggestion>(c.Query(std::string("SELECT ") + kSuggestionColumns +
                                    " FROM suggestions WHERE id = $1 AND user_id = $2 FOR UPDATE",
                                id, user_id),
                        suggestionOf);
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return Change::kNotFound;
  }
  // `out` is filled before the status is judged, so on kConflict the caller has the suggestion
  // with its present status.
  out = std::move(**row);
  return out.Status == "pending" ? Change::kDone : Change::kConflict;
}

Result<std::optional<Post>> getPost(Connection& c, std::string_view user_id,
                                    std::string_view post_id) {
  return first<Post>(c.Query(std::string("SELECT content, ") + kPostColumns +
                                 " FROM posts WHERE id = $1 AND user_id = $2",
                             post_id, user_id),
                     [](const Rows& r, size_t i) { return postOf(r, i, true); });
}

// Keeps no state but the pool; what threads and nodes share is in the database. Methods go through
// Read or InTransaction, which hold one connection until the body returns. A body must use the
// connection it is given and not call the store's own methods: such a call would take a second
// connection, outside the transaction, and if every holder waited for a second one, none would be
// given back.
class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::string conninfo) : pool_(std::move(conninfo), kConnections) {}

  // Not part of Store, so OpenPostgresStore calls it while it still has the concrete type, before
  // the store is handed to anyone.
  Result<void> Migrate() {
    auto c = pool_.Take();
    if (!c) {
      return std::unexpected(c.error());
    }
    return MigratePostgresSchema(**c);
  }

  // Run `body` on a connection of the pool, outside any transaction.
  template <typename F>
  auto Read(F&& body) -> decltype(body(std::declval<Connection&>())) {
    // `c` is the loan of the connection and has to outlive the body. With no BEGIN each statement
    // commits on its own, which is enough for reads and for writes of a single statement such as
    // DeleteWebSession or SetRetention.
    auto c = pool_.Take();
    if (!c) {
      return std::unexpected(c.error());
    }
    return body(**c);
  }

  // Run `body` in one transaction, rolled back when it fails.
  template <typename T, typename F>
  Result<T> InTransaction(F&& body) {
    auto c = pool_.Take();
    if (!c) {
      return std::unexpected(c.error());
    }
    Connection& conn = **c;
    TRY(conn.Script("BEGIN"));
    // Only an error leads to the rollback. kNotFound and kConflict are ordinary values and go on
    // to COMMIT, so a body has to return them before it makes a write that shouldn't stay, as
    // AcceptSuggestion does.
    Result<T> result = body(conn);
    if (!result) {
      (void)conn.Script("ROLLBACK");
      // The caller gets the error of the body, not that of the rollback, whose outcome is dropped
      // so that it can't hide the cause.
      return result;
    }
    // A body must pass on every failed query. After one, PostgreSQL has aborted the transaction
    // and a COMMIT only rolls it back. When the commit itself fails, the body has already filled
    // its out parameters, so callers may use those only after a successful result.
    if (auto r = conn.Script("COMMIT"); !r) {
      (void)conn.Script("ROLLBACK");
      return std::unexpected(r.error());
    }
    return result;
  }

  Result<void> Ping() override {
    return Read([](Connection& c) -> Result<void> {
      // Asking a table of the schema rather than a bare SELECT 1 also shows that the schema is
      // there. An empty users table still counts as success.
      TRY(c.Query("SELECT 1 FROM users LIMIT 1"));
      return {};
    });
  }

  Result<Change> CreateUser(std::string_view name, User& out) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      User user{.ID = NewUUID(), .Name = std::string(name), .CreatedAt = {}};
      std::string now = NowText();
      // The unique name decides, not a lookup beforehand, so two nodes adding the same name can't
      // both win. The loser gets no row from RETURNING, which becomes kConflict below; a plain
      // INSERT would fail instead and abort the transaction.
      auto added = c.Query(
          "INSERT INTO users (id, name, created_at) VALUES ($1, $2, $3) "
          "ON CONFLICT (name) DO NOTHING RETURNING id",
          user.ID, user.Name, now);
      if (!added) {
        return std::unexpected(added.error());
      }
      if (added->empty()) {
        return Change::kConflict;
      }
      // The global profile is added in the same transaction, so a failure here takes the new user
      // back too and no user is left without it.
      TRY(
          c.Query("INSERT INTO profiles (id, user_id, name, is_global, created_at) "
                  "VALUES ($1, $2, 'Global', TRUE, $3)",
                  NewUUID(), user.ID, now));
      user.CreatedAt = ParseTimeText(now);
      out = user;
      return Change::kDone;
    });
  }

  Result<std::optional<User>> FindUserByName(std::string_view name) override {
    return Read([&](Connection& c) {
      return first<User>(c.Query("SELECT id, name, created_at FROM users WHERE name = $1", name),
                         userOf);
    });
  }

  Result<std::vector<User>> ListUsers() override {
    return Read([](Connection& c) {
      return collect<User>(c.Query("SELECT id, name, created_at FROM users ORDER BY name"), userOf);
    });
  }

  Result<APIKeyInfo> AddKey(std::string_view user_id, std::string_view key_hash,
                            std::string_view prefix, std::string_view name) override {
    return InTransaction<APIKeyInfo>([&](Connection& c) -> Result<APIKeyInfo> {
      std::string now = NowText();
      // The database numbers the key, and RETURNING brings that number back. Without an ON
      // CONFLICT clause the INSERT either fails or returns its one row, so row 0 can be read below
      // without a test for empty.
      auto row = c.Query(
          "INSERT INTO api_keys (user_id, key_hash, prefix, name, created_at) "
          "VALUES ($1, $2, $3, $4, $5) RETURNING id",
          user_id, key_hash, prefix, name, now);
      if (!row) {
        return std::unexpected(row.error());
      }
      APIKeyInfo key{.ID = row->Int(0, "id"),
                     .UserID = std::string(user_id),
                     .Prefix = std::string(prefix),
                     .Name = std::string(name),
                     .CreatedAt = ParseTimeText(now),
                     .Revoked = false};
      // `key` was built from a plain Int value, so this comes before the return: otherwise an id
      // that couldn't be read would go out as a real one.
      TRY(row->Check());
      return key;
    });
  }

  Result<std::vector<APIKeyInfo>> ListKeys(std::string_view user_id) override {
    return Read([&](Connection& c) {
      // Revoked keys are listed as well, marked by their flag, because revoking keeps the row.
      return collect<APIKeyInfo>(
          c.Query("SELECT id, user_id, prefix, name, created_at, revoked FROM api_keys "
                  "WHERE user_id = $1 ORDER BY id",
                  user_id),
          [](const Rows& r, size_t i) {
            return APIKeyInfo{r.Int(i, "id"),
                              r.Text(i, "user_id"),
                              r.Text(i, "prefix"),
                              r.Text(i, "name"),
                              ParseTimeText(r.Text(i, "created_at")),
                              r.Bool(i, "revoked")};
          });
    });
  }

  Result<Change> RevokeKey(std::string_view user_id, int64_t key_id) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // `NOT revoked` makes a second revocation change no row, so it reports kNotFound, just as an
      // unknown key or the key of another user does.
      auto revoked = c.Query(
          "UPDATE api_keys SET revoked = TRUE WHERE id = $1 AND user_id = $2 AND NOT revoked",
          key_id, user_id);
      if (!revoked) {
        return std::unexpected(revoked.error());
      }
      if (revoked->Changed() == 0) {
        return Change::kNotFound;
      }
      // The update above has shown that the key is this user's, so the key id alone is enough
      // here. Both changes commit together, and FindWebSession checks the key again, so a session
      // row added after this DELETE doesn't work either.
      TRY(c.Query("DELETE FROM web_sessions WHERE key_id = $1", key_id));
      return Change::kDone;
    });
  }

  Result<std::optional<KeyOwner>> UserForKeyHash(std::string_view key_hash) override {
    return Read([&](Connection& c) -> Result<std::optional<KeyOwner>> {
      // There are two levels of optional: the outer one says whether a row was found, the inner
      // one whether its hash passed the comparison.
      auto found = first<std::optional<KeyOwner>>(
          c.Query("SELECT u.id AS id, u.name AS name, u.created_at AS created_at, "
                  "k.key_hash AS key_hash, k.id AS key_id FROM api_keys k "
                  "JOIN users u ON u.id = k.user_id WHERE k.key_hash = $1 AND NOT k.revoked",
                  key_hash),
          [&](const Rows& r, size_t i) -> std::optional<KeyOwner> {
            // The index found the row by its hash; comparing the hash again in constant
            // time keeps the decision itself free of early exits.
            if (!ConstantTimeEqual(r.Text(i, "key_hash"), key_hash)) {
              return std::nullopt;
            }
            return KeyOwner{userOf(r, i), r.Int(i, "key_id")};
          });
      if (!found) {
        return std::unexpected(found.error());
      }
      // Flattens both levels, so a missing row and a failed comparison look alike to the caller:
      // each is nullopt, not an error.
      return found->value_or(std::nullopt);
    });
  }

  Result<void> CreateWebSession(std::string_view token_hash, std::string_view user_id,
                                int64_t key_id, std::string_view csrf_token,
                                int64_t expires_unix) override {
    return InTransaction<void>([&](Connection& c) -> Result<void> {
      // Expired sessions go as new ones come, so the table never grows without bound.
      TRY(c.Query("DELETE FROM web_sessions WHERE expires_at < $1", Now().unix_seconds));
      // The DELETE before this takes sessions with expires_at below the present time, while
      // FindWebSession accepts those at or above it, so the two never overlap. A session with
      // expires_at 1000 is still found at 1000 and can be deleted from 1001 on.
      TRY(
          c.Query("INSERT INTO web_sessions (token_hash, user_id, key_id, csrf_token, "
                  "expires_at) VALUES ($1, $2, $3, $4, $5)",
                  token_hash, user_id, key_id, csrf_token, expires_unix));
      return {};
    });
  }

  Result<std::optional<WebSession>> FindWebSession(std::string_view token_hash,
                                                   int64_t now_unix) override {
    return Read([&](Connection& c) -> Result<std::optional<WebSession>> {
      // A session counts only while its key does: the join drops the row when the key is revoked,
      // gone or of another user. Expired rows may still be in the table, since they are deleted
      // only when a session is created, so the time has to be tested here as well.
      auto found = first<std::optional<WebSession>>(
          c.Query("SELECT u.id AS id, u.name AS name, u.created_at AS created_at, "
                  "s.csrf_token AS csrf_token, s.expires_at AS expires_at, "
                  "s.token_hash AS token_hash, s.key_id AS key_id "
                  "FROM web_sessions s JOIN users u ON u.id = s.user_id "
                  "JOIN api_keys k ON k.id = s.key_id AND k.user_id = s.user_id AND NOT k.revoked "
                  "WHERE s.token_hash = $1 AND s.expires_at >= $2",
                  token_hash, now_unix),
          [&](const Rows& r, size_t i) -> std::optional<WebSession> {
            if (!ConstantTimeEqual(r.Text(i, "token_hash"), token_hash)) {
              return std::nullopt;
            }
            return WebSession{userOf(r, i), r.Int(i, "key_id"), r.Text(i, "csrf_token"),
                              r.Int(i, "expires_at")};
          });
      if (!found) {
        return std::unexpected(found.error());
      }
      return found->value_or(std::nullopt);
    });
  }

  Result<void> DeleteWebSession(std::string_view token_hash) override {
    // One statement needs no transaction. A token hash without a row is a success too, so deleting
    // the same session twice does no harm.
    return Read([&](Connection& c) -> Result<void> {
      TRY(c.Query("DELETE FROM web_sessions WHERE token_hash = $1", token_hash));
      return {};
    });
  }

  Result<std::vector<Project>> ListProjects(std::string_view user_id) override {
    return Read([&](Connection& c) {
      // The inserts in this store leave seq out, so the database fills it in. Lists sort by it
      // rather than by created_at, which two rows may share.
      return collect<Project>(c.Query("SELECT id, user_id, name, created_at FROM projects "
                                      "WHERE user_id = $1 ORDER BY seq",
                                      user_id),
                              projectOf);
    });
  }

  Result<Change> CreateProject(std::string_view user_id, std::string_view name,
                               Project& out) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      std::string now = NowText();
      Project p{.ID = NewUUID(),
                .UserID = std::string(user_id),
                .Name = std::string(name),
                .CreatedAt = ParseTimeText(now)};
      // Names are unique for each user, not across users: two users can each have a project of the
      // same name, while the second one of the same user returns kConflict and leaves `out` alone.
      auto added = c.Query(
          "INSERT INTO projects (id, user_id, name, created_at) VALUES ($1, $2, $3, $4) "
          "ON CONFLICT (user_id, name) DO NOTHING RETURNING id",
          p.ID, p.UserID, p.Name, now);
      if (!added) {
        return std::unexpected(added.error());
      }
      if (added->empty()) {
        return Change::kConflict;
      }
      out = p;
      return Change::kDone;
    });
  }

  Result<std::optional<Project>> GetProject(std::string_view user_id,
                                            std::string_view project_id) override {
    return Read([&](Connection& c) { return getProject(c, user_id, project_id); });
  }

  Result<std::vector<Rule>> ListRules(std::string_view user_id,
                                      std::string_view project_id) override {
    return Read([&](Connection& c) {
      // False sorts before true, so the project's own rules come first and the global ones after
      // them, each group by seq. With a global rule at seq 1, a project rule at 2 and a global one
      // at 3, the order is 2, 1, 3. The project itself isn't looked up: an unknown id gives just
      // the global rules.
      return collect<Rule>(c.Query(std::string("SELECT ") + kRuleColumns +
                                       " FROM rules WHERE user_id = $1 AND "
                                       "(project_id = $2 OR project_id IS NULL) "
                                       "ORDER BY project_id IS NULL, seq",
                                   user_id, project_id),
                           ruleOf);
    });
  }

  Result<std::vector<Rule>> ListAllRules(std::string_view user_id) override {
    return Read([&](Connection& c) {
      return collect<Rule>(c.Query(std::string("SELECT ") + kRuleColumns +
                                       " FROM rules WHERE user_id = $1 ORDER BY seq",
                                   user_id),
                           ruleOf);
    });
  }

  Result<Change> AddRule(std::string_view user_id, std::string_view project_id,
                         std::string_view content, Rule& out) override {
    return InTransaction<Change>(
        [&](Connection& c) { return insertRule(c, user_id, project_id, content, out); });
  }

  Result<Change> UpdateRule(std::string_view user_id, std::string_view rule_id,
                            std::string_view content, Rule& out) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // One statement changes the rule, checks its owner and returns the new row, so nothing can
      // slip in between. Tag, project and creation time stay as they were.
      auto rule = first<Rule>(c.Query(std::string("UPDATE rules SET content = $1 "
                                                  "WHERE id = $2 AND user_id = $3 RETURNING ") +
                                          kRuleColumns,
                                      content, rule_id, user_id),
                              ruleOf);
      if (!rule) {
        return std::unexpected(rule.error());
      }
      if (!*rule) {
        return Change::kNotFound;
      }
      out = std::move(**rule);
      return Change::kDone;
    });
  }

  Result<Change> DeleteRule(std::string_view user_id, std::string_view rule_id) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      auto gone = c.Query("DELETE FROM rules WHERE id = $1 AND user_id = $2", rule_id, user_id);
      if (!gone) {
        return std::unexpected(gone.error());
      }
      // No row changed means either an unknown id or a rule of another user; the caller can't tell
      // which.
      return gone->Changed() == 0 ? Change::kNotFound : Change::kDone;
    });
  }

  Result<std::vector<Profile>> ListProfiles(std::string_view user_id) override {
    return Read([&](Connection& c) {
      return collect<Profile>(
          c.Query("SELECT id, user_id, name, is_global, created_at FROM profiles "
                  "WHERE user_id = $1 ORDER BY seq",
                  user_id),
          [](const Rows& r, size_t i) {
            return Profile{r.Text(i, "id"), r.Text(i, "user_id"), r.Text(i, "name"),
                           r.Bool(i, "is_global"), ParseTimeText(r.Text(i, "created_at"))};
          });
    });
  }

  Result<Change> AddSuggestion(std::string_view user_id, Suggestion& s) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // A suggestion without a project skips the check. Otherwise the project must belong to the
      // user, and kNotFound is returned before `s` or the table is changed.
      if (!s.ProjectID.empty()) {
        auto project = getProject(c, user_id, s.ProjectID);
        if (!project) {
          return std::unexpected(project.error());
        }
        if (!*project) {
          return Change::kNotFound;
        }
      }
      std::string now = NowText();
      // These four members are set here whatever the caller put in them, so a request can't choose
      // its id, owner or status. They are set before the INSERT and so stay changed in `s` even if
      // that fails.
      s.ID = NewUUID();
      s.UserID = std::string(user_id);
      s.Status = "pending";
      s.CreatedAt = ParseTimeText(now);
      TRY(
          c.Query("INSERT INTO suggestions (id, user_id, project_id, scope, instruction, "
                  "reasoning, status, created_at) "
                  "VALUES ($1, $2, NULLIF($3, ''), $4, $5, $6, $7, $8)",
                  s.ID, s.UserID, s.ProjectID, s.Scope, s.Instruction, s.Reasoning, s.Status, now));
      return Change::kDone;
    });
  }

  Result<std::vector<Suggestion>> ListSuggestions(std::string_view user_id) override {
    return Read([&](Connection& c) {
      // Accepted and rejected suggestions are listed too, since deciding on one changes its status
      // and keeps its row.
      return collect<Suggestion>(c.Query(std::string("SELECT ") + kSuggestionColumns +
                                             " FROM suggestions WHERE user_id = $1 ORDER BY seq",
                                         user_id),
                                 suggestionOf);
    });
  }

  Result<Change> AcceptSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                  Rule& out) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      Suggestion s;
      auto pending = pendingSuggestion(c, user_id, suggestion_id, s);
      // Errors, kNotFound and kConflict all go back unchanged; `*pending` is read only when there
      // is a value. Nothing has been written yet, so the commit that follows the last two has
      // nothing to keep.
      if (!pending || *pending != Change::kDone) {
        return pending;
      }
      // A project suggestion filed outside a linked directory has no project: it becomes a
      // global rule.
      auto added = insertRule(c, user_id, s.ProjectID, s.Instruction, out);
      // When the project no longer exists, insertRule returns kNotFound and the status update
      // below isn't reached, so the suggestion stays pending.
      if (!added || *added != Change::kDone) {
        return added;
      }
      // The id alone is enough: pendingSuggestion matched the owner and still holds the row's
      // lock. The rule and the status commit together, so a failure here removes the new rule
      // again.
      TRY(c.Query("UPDATE suggestions SET status = 'accepted' WHERE id = $1", s.ID));
      return Change::kDone;
    });
  }

  Result<Change> RejectSuggestion(std::string_view user_id, std::string_view suggestion_id,
                                  Suggestion& out) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // Reads straight into the caller's `out`, which therefore also holds the suggestion when the
      // answer is kConflict.
      auto pending = pendingSuggestion(c, user_id, suggestion_id, out);
      if (!pending || *pending != Change::kDone) {
        return pending;
      }
      TRY(c.Query("UPDATE suggestions SET status = 'rejected' WHERE id = $1", out.ID));
      // `out` was read before the UPDATE and still says "pending", so the new status is copied in
      // by hand.
      out.Status = "rejected";
      return Change::kDone;
    });
  }

  Result<Change> CreatePost(std::string_view user_id, Post& p) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      std::string now = NowText();
      p.ID = NewUUID();
      p.UserID = std::string(user_id);
      p.CreatedAt = ParseTimeText(now);
      // The slug is unique for each user, and a taken one returns no row, hence kConflict; `p`
      // keeps its new id and time even then. Tags that weren't given are written as an empty list,
      // not as NULL.
      auto added = c.Query(
          "INSERT INTO posts (id, user_id, title, slug, content, excerpt, tags, is_draft, "
          "session_id, tool, model, duration_minutes, created_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
          "ON CONFLICT (user_id, slug) DO NOTHING RETURNING id",
          p.ID, p.UserID, p.Title, p.Slug, p.Content, p.Excerpt,
          TagsText(p.Tags.value_or(std::vector<std::string>{})), p.IsDraft, p.SessionID, p.Tool,
          p.Model, p.Duration, now);
      if (!added) {
        return std::unexpected(added.error());
      }
      return added->empty() ? Change::kConflict : Change::kDone;
    });
  }

  Result<std::vector<Post>> ListPosts(std::string_view user_id) override {
    return Read([&](Connection& c) {
      // The highest seq comes first. Content is left empty in each post; GetPost is the way to
      // read it.
      return collect<Post>(c.Query(std::string("SELECT ") + kPostColumns +
                                       " FROM posts WHERE user_id = $1 ORDER BY seq DESC",
                                   user_id),
                           [](const Rows& r, size_t i) { return postOf(r, i, false); });
    });
  }

  Result<std::optional<Post>> GetPost(std::string_view user_id, std::string_view post_id) override {
    return Read([&](Connection& c) { return getPost(c, user_id, post_id); });
  }

  Result<Change> UpdatePost(std::string_view user_id, std::string_view post_id,
                            const PostChange& change, Post& out) override {
    // For the tags, absent and empty differ: no Tags binds NULL and keeps the old ones, while an
    // empty list binds the text of an empty list and clears them. The slug isn't among the columns
    // set, so a new title leaves it as it was.
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // A member left out of the change is bound as NULL and keeps its value.
      auto changed = c.Query(
          "UPDATE posts SET title = coalesce($1, title), content = coalesce($2, content), "
          "excerpt = coalesce($3, excerpt), tags = coalesce($4, tags), "
          "is_draft = coalesce($5::boolean, is_draft) WHERE id = $6 AND user_id = $7",
          change.Title, change.Content, change.Excerpt,
          change.Tags ? std::optional(TagsText(*change.Tags)) : std::nullopt,
          change.IsDraft ? pg::ToParam(*change.IsDraft) : pg::Param(), post_id, user_id);
      if (!changed) {
        return std::unexpected(changed.error());
      }
      if (changed->Changed() == 0) {
        return Change::kNotFound;
      }
      // Reads the post back on the same connection, which sees the update before it is committed.
      // The update also holds the row's lock, so no other node's change can get into the post
      // returned.
      auto post = getPost(c, user_id, post_id);
      if (!post) {
        return std::unexpected(post.error());
      }
      if (!*post) {
        return Change::kNotFound;
      }
      out = std::move(**post);
      return Change::kDone;
    });
  }

  Result<Change> DeletePost(std::string_view user_id, std::string_view post_id) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      auto gone = c.Query("DELETE FROM posts WHERE id = $1 AND user_id = $2", post_id, user_id);
      if (!gone) {
        return std::unexpected(gone.error());
      }
      return gone->Changed() == 0 ? Change::kNotFound : Change::kDone;
    });
  }

  Result<std::vector<Item>> ListItems(ItemKind kind, std::string_view user_id) override {
    return Read([&](Connection& c) {
      // Rows with an empty user_id are the builtin items, shared by all users. `user_id <> ''` is
      // false for them, so they come before the user's own, each group by name. An item of the
      // user with the name of a builtin one doesn't replace it; both are listed.
      return collect<Item>(
          c.Query("SELECT id, user_id, name, description, extra, content, created_at FROM items "
                  "WHERE kind = $1 AND (user_id = '' OR user_id = $2) "
                  "ORDER BY user_id <> '', name",
                  kindText(kind), user_id),
          [](const Rows& r, size_t i) {
            return Item{.ID = r.Text(i, "id"),
                        .UserID = r.Text(i, "user_id"),
                        .Name = r.Text(i, "name"),
                        .Description = r.OptionalText(i, "description"),
                        .Extra = r.OptionalText(i, "extra"),
                        .Content = r.Text(i, "content"),
                        .IsBuiltin = r.Text(i, "user_id").empty(),
                        .CreatedAt = ParseTimeText(r.Text(i, "created_at"))};
          });
    });
  }

  Result<void> PutItem(ItemKind kind, std::string_view user_id, Item& item) override {
    return InTransaction<void>([&](Connection& c) -> Result<void> {
      // The owner comes from the argument, not from the item passed in, and an empty one makes the
      // item builtin, by the same test ListItems uses.
      item.UserID = std::string(user_id);
      item.IsBuiltin = user_id.empty();
      // Putting an item whose kind, owner and name already exist replaces its description, extra
      // and content only. The new UUID and time are then dropped, and RETURNING gives the id and
      // created_at the row already had, so references to the item stay valid.
      auto row = c.Query(
          "INSERT INTO items (id, kind, user_id, name, description, extra, content, created_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
          "ON CONFLICT (kind, user_id, name) DO UPDATE SET description = excluded.description, "
          "extra = excluded.extra, content = excluded.content RETURNING id, created_at",
          NewUUID(), kindText(kind), user_id, item.Name, item.Description, item.Extra, item.Content,
          NowText());
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!row->empty()) {
        item.ID = row->Text(0, "id");
        item.CreatedAt = ParseTimeText(row->Text(0, "created_at"));
      }
      // Comes after the reads above so that it covers them too; an error here rolls the item back.
      return row->Check();
    });
  }

  Result<std::vector<Registration>> RegisterFiles(
      std::string_view user_id, const std::vector<SyncFileInput>& files) override {
    // The batch is one transaction: an error for one file undoes the rows of them all.
    return InTransaction<std::vector<Registration>>(
        [&](Connection& c) { return pg::RegisterFilesIn(c, user_id, files); });
  }

  Result<std::optional<StoredFile>> FindFile(std::string_view key) override {
    // The key alone finds the file. Unlike the lookups that take a user_id, nothing here ties the
    // record to the one asking.
    return Read([&](Connection& c) { return pg::FindFileIn(c, key); });
  }

  Result<Claim> ClaimUpload(std::string_view key, int64_t generation) override {
    return Read([&](Connection& c) { return pg::ClaimUploadIn(c, key, generation); });
  }

  Result<void> ReleaseUpload(std::string_view key, int64_t generation) override {
    return Read([&](Connection& c) { return pg::ReleaseUploadIn(c, key, generation); });
  }

  Result<Change> MarkUploaded(std::string_view key, int64_t generation, int64_t size,
                              const std::optional<ParsedSession>& parsed, const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place) override {
    // The index, the file's record and `put_in_place` share one transaction, so an error passed on
    // from any of them leaves no rows changed. One of the pool's connections is held for as long
    // as `put_in_place` takes.
    return InTransaction<Change>([&](Connection& c) {
      return pg::MarkUploadedIn(c, key, generation, size, parsed, index, put_in_place);
    });
  }

  Result<std::vector<StoredSession>> ListSessions(std::string_view user_id) override {
    return Read([&](Connection& c) { return pg::ListSessionsIn(c, user_id); });
  }

  Result<void> RecordRefusals(std::string_view user_id,
                              const std::vector<RefusedFile>& files) override {
    return InTransaction<void>(
        [&](Connection& c) { return pg::RecordRefusalsIn(c, user_id, files); });
  }

  Result<std::vector<RegisteredFile>> ListFiles(std::string_view user_id) override {
    return Read([&](Connection& c) { return pg::ListFilesIn(c, user_id); });
  }

  Result<SessionPage> ListSessionRecords(std::string_view user_id,
                                         const SessionQuery& query) override {
    return Read([&](Connection& c) { return pg::ListSessionRecordsIn(c, user_id, query); });
  }

  Result<std::optional<SessionDetail>> GetSession(std::string_view user_id,
                                                  std::string_view id) override {
    return Read([&](Connection& c) { return pg::GetSessionIn(c, user_id, id); });
  }

  Result<Change> DeleteSession(std::string_view user_id, std::string_view id,
                               const pg::RemoveFile& remove_file) override {
    // The transaction is still open while `remove_file` runs, so when removing the file fails and
    // that error is passed on, the session's rows are kept and the deletion can be tried again.
    return InTransaction<Change>(
        [&](Connection& c) { return pg::DeleteSessionIn(c, user_id, id, remove_file); });
  }

  Result<std::vector<SearchHit>> Search(std::string_view user_id, std::string_view text,
                                        std::string_view project, size_t limit) override {
    return Read([&](Connection& c) { return pg::SearchIn(c, user_id, text, project, limit); });
  }

  Result<std::vector<UsageSum>> SumUsage(std::string_view user_id,
                                         const UsageQuery& query) override {
    return Read([&](Connection& c) { return pg::SumUsageIn(c, user_id, query); });
  }

  Result<size_t> DeleteExpiredSessions(Time now, int64_t server_days, size_t batch,
                                       const pg::RemoveFile& remove_file) override {
    // One transaction a batch, so that requests go on between them.
    size_t total = 0;
    while (true) {
      // `now` is the same for every batch, so the cutoff doesn't move while the loop runs. The
      // connection goes back to the pool after each batch.
      auto done = InTransaction<size_t>([&](Connection& c) {
        return pg::DeleteExpiredSessionsIn(c, now, server_days, batch, remove_file);
      });
      if (!done) {
        // Batches already committed stay deleted, though their count is lost with the error; a
        // later call goes on from there.
        return std::unexpected(done.error());
      }
      total += *done;
      // A batch that isn't full was the last. With a batch of 100, 250 expired sessions go as 100,
      // 100 and 50; 200 go as 100, 100 and a final 0. `batch` must be above zero, since no count
      // is below zero and the loop would never end.
      if (*done < batch) {
        return total;
      }
    }
  }

  Result<std::optional<int64_t>> GetRetention(std::string_view user_id) override {
    return Read([&](Connection& c) -> Result<std::optional<int64_t>> {
      // The outer optional is about the user's row, the inner one about a NULL in retain_days.
      // Both end up as nullopt below, so an unknown user reads like one who has set nothing.
      auto row = first<std::optional<int64_t>>(
          c.Query("SELECT retain_days FROM users WHERE id = $1", user_id),
          [](const Rows& r, size_t i) { return r.OptionalInt(i, "retain_days"); });
      if (!row) {
        return std::unexpected(row.error());
      }
      return row->value_or(std::nullopt);
    });
  }

  Result<Change> SetRetention(std::string_view user_id, std::optional<int64_t> days) override {
    return Read([&](Connection& c) -> Result<Change> {
      // Leaving `days` empty stores NULL and so removes the user's own setting. PostgreSQL counts
      // rows matched, not values altered, so setting the same number again is still kDone.
      auto set = c.Query("UPDATE users SET retain_days = $1 WHERE id = $2", days, user_id);
      if (!set) {
        return std::unexpected(set.error());
      }
      return set->Changed() == 0 ? Change::kNotFound : Change::kDone;
    });
  }

  Result<Change> DeleteAccount(std::string_view user_id) override {
    return InTransaction<Change>([&](Connection& c) -> Result<Change> {
      // Locking the user's row first makes a registration of theirs wait for, then fail on,
      // the deletion rather than add rows behind it.
      auto found = c.Query("SELECT id FROM users WHERE id = $1 FOR UPDATE", user_id);
      if (!found) {
        return std::unexpected(found.error());
      }
      if (found->empty()) {
        return Change::kNotFound;
      }
      // And their files' rows: an upload finishing now either completes before the deletion
      // takes its index, or waits and then finds no record.
      TRY(c.Query("SELECT key FROM session_files WHERE user_id = $1 FOR UPDATE", user_id));
      // Follows the order of the table list, in this one transaction, so a failure at any table
      // leaves the whole account in place. Only rows are deleted: the method takes no RemoveFile
      // and doesn't touch the stored files.
      for (const AccountTable& t : kAccountTables) {
        TRY(c.Query(std::string("DELETE FROM ") + t.table + " WHERE " + t.user_column + " = $1",
                    user_id));
      }
      return Change::kDone;
    });
  }

 private:
  // The store's only member. A connection on loan must be back before the store is destroyed,
  // which holds as long as no method is still running then.
  pg::Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& conninfo) {
  auto store = std::make_unique<PostgresStore>(conninfo);
  // The schema is brought up to date before anyone can use the store. If that fails, `store` is
  // destroyed on return and its pool with it.
  if (auto r = store->Migrate(); !r) {
    // The connection string can hold a password and this message may end up in a log, so only the
    // masked form goes into the error.
    return std::unexpected(r.error().Wrap("open database " + pg::MaskPassword(conninfo)));
  }
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace wendry::server
