// The store on SQLite: the contract every store keeps, then what only SQLite has (the
// database file, the schema's upgrades, the statement wrapper and its cache).
#include "server/accounts.h"
#include "server/crypto.h"
#include "server/sqlite_sessions.h"
#include "server/sqlite_statement.h"
#include "server/store.h"
#include "store_contract.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wendry::server {
namespace {

INSTANTIATE_TEST_SUITE_P(
    SQLite, StoreContract,
    ::testing::Values(StoreBackend{
        .name = "sqlite",
        .open = [](const std::string& dir) { return OpenSQLiteStore(dir + "/wendry.db"); }}),
    StoreBackendName);

// A connection closed with its object.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }
  void Exec(const std::string& sql) const {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n in: " << sql.substr(0, 200);
    sqlite3_free(message);
  }
  // The first column of each row of `sql`, as text.
  std::vector<std::string> Column(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(q, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(q);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitCrypto());
    auto dir = TempDir::Create("wendry-sqlite-*");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
    path_ = dir_->path() + "/wendry.db";
  }

  std::unique_ptr<Store> Open() {
    auto store = OpenSQLiteStore(path_);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  std::optional<TempDir> dir_;
  std::string path_;
};

TEST_F(SQLiteStoreTest, TheFileIsTheOwnersInWALModeAndHoldsKeyDigestsOnly) {
  auto store = Open();
  ASSERT_TRUE(store);
  User alice;
  ASSERT_TRUE(store->CreateUser("alice", alice));
  auto key = IssueKey(*store, alice.ID);
  ASSERT_TRUE(key);
  store.reset();

  std::string bytes;
  for (const std::string& f : {path_, path_ + "-wal"}) {
    struct stat st {};
    if (stat(f.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0077, 0u) << f;
      bytes += ReadFile(f).value_or("");
    }
  }
  EXPECT_EQ(bytes.find(key->Key.substr(4)), std::string::npos);
  EXPECT_NE(bytes.find(HashKey(key->Key)), std::string::npos);
  // Readers never wait for the writer.
  EXPECT_EQ(Connection(path_).Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(SQLiteStoreTest, ANewerSchemaIsRefused) {
  ASSERT_TRUE(Open());
  Connection(path_).Exec("PRAGMA user_version = 99");
  auto newer = OpenSQLiteStore(path_);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("newer than this program"), std::string::npos)
      << newer.error().message;
}

// The schema as SQLite keeps it, white space collapsed, and its version: two databases with
// equal texts have the same tables, columns, constraints and indexes.
std::vector<std::string> SchemaOf(const std::string& path) {
  Connection db(path);
  std::vector<std::string> out = db.Column(
      "SELECT type || ' ' || name || ' ON ' || tbl_name || ': ' || coalesce(sql, '') "
      "FROM sqlite_master ORDER BY type, name");
  for (std::string& line : out) {
    std::string collapsed;
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!collapsed.empty() && collapsed.back() != ' ') {
          collapsed += ' ';
        }
      } else {
        collapsed += c;
      }
    }
    line = collapsed;
  }
  out.push_back("user_version " + db.Column("PRAGMA user_version").at(0));
  return out;
}

// Each tests/fixtures/server/schema_v<N>.sql is a database of version N as that version's
// program left it, with the same users and records. Opening it upgrades it to the schema of a
// fresh database, and every record is still there.
TEST_F(SQLiteStoreTest, EveryOlderSchemaUpgradesToTheCurrentOneKeepingItsRows) {
  ASSERT_TRUE(Open());
  const std::vector<std::string> fresh = SchemaOf(path_);
  const int current = std::stoi(fresh.back().substr(sizeof "user_version"));
  ASSERT_GE(current, 2);

  for (int version = 1; version < current; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    auto fixture = ReadFile(std::string(WENDRY_FIXTURES) + "/server/schema_v" +
                            std::to_string(version) + ".sql");
    ASSERT_TRUE(fixture) << "every older version needs its fixture: " << fixture.error().message;
    const std::string old_path = dir_->path() + "/v" + std::to_string(version) + ".db";
    Connection(old_path).Exec(*fixture);
    ASSERT_EQ(SchemaOf(old_path).back(), "user_version " + std::to_string(version));

    auto opened = OpenSQLiteStore(old_path);
    ASSERT_TRUE(opened) << opened.error().message;
    Store& store = **opened;

    auto alice = store.FindUserByName("alice");
    ASSERT_TRUE(alice && *alice);
    const std::string id = (*alice)->ID;
    EXPECT_EQ(id, "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(FormatRFC3339((*alice)->CreatedAt), "2026-01-02T03:04:05.5Z");
    auto users = store.ListUsers();
    ASSERT_TRUE(users);
    EXPECT_EQ(users->size(), 2u);

    // Users from before keep their sessions as long as the service does, until they say.
    EXPECT_EQ(store.GetRetention(id).value_or(5), std::nullopt);
    EXPECT_EQ(store.SetRetention(id, 5), Change::kDone);
    EXPECT_EQ(store.GetRetention(id).value_or(std::nullopt), 5);

    auto keys = store.ListKeys(id);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].Prefix, "wdy_live");
    EXPECT_EQ((*keys)[0].Name, "");  // keys from before have no name
    EXPECT_TRUE((*keys)[1].Revoked);
    auto owner = store.UserForKeyHash("hash-alice-live");
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ((*owner)->Owner.ID, id);
    EXPECT_EQ((*owner)->KeyID, 1);
    EXPECT_FALSE(*store.UserForKeyHash("hash-alice-gone"));

    auto profiles = store.ListProfiles(id);
    ASSERT_TRUE(profiles);
    ASSERT_EQ(profiles->size(), 1u);
    EXPECT_TRUE(profiles->front().IsGlobal);
    auto project = store.GetProject(id, "proj-app");
    ASSERT_TRUE(project && *project);
    EXPECT_EQ((*project)->Name, "app");
    auto rules = store.ListRules(id, "proj-app");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].Content, "run make before committing");
    EXPECT_EQ((*rules)[1].Tag, "global");
    EXPECT_TRUE((*rules)[1].ProjectID.empty());
    auto suggestions = store.ListSuggestions(id);
    ASSERT_TRUE(suggestions);
    ASSERT_EQ(suggestions->size(), 1u);
    EXPECT_EQ(suggestions->front().Instruction, "use ninja");
    Post post{.Title = "Again", .Slug = "hello"};
    EXPECT_EQ(*store.CreatePost(id, post), Change::kConflict);

    auto skills = store.ListItems(ItemKind::kSkill, id);
    ASSERT_TRUE(skills);
    ASSERT_EQ(skills->size(), 1u);
    EXPECT_TRUE(skills->front().IsBuiltin);
    EXPECT_EQ(skills->front().Description, "Reviews a change");
    auto agents = store.ListItems(ItemKind::kAgent, id);
    ASSERT_TRUE(agents);
    ASSERT_EQ(agents->size(), 1u);
    EXPECT_EQ(agents->front().Description, std::nullopt);
    EXPECT_EQ(agents->front().Extra, "opus");

    auto sessions = store.ListSessions(id);
    ASSERT_TRUE(sessions) << sessions.error().message;
    ASSERT_EQ(sessions->size(), 2u);
    const StoredSession& read = (*sessions)[0];
    EXPECT_EQ(read.File.UploadedSize, 4096);
    EXPECT_EQ(read.Registered.Tags, std::vector<std::string>{"build"});
    ASSERT_TRUE(read.Parsed);
    EXPECT_EQ(read.Parsed->TotalTokens, 1500);
    EXPECT_FALSE((*sessions)[1].Parsed);
    EXPECT_EQ((*sessions)[1].File.UploadedSize, -1);
    EXPECT_EQ(read.Parsed->CacheReadTokens, 0);
    // The upload listed with its project and date, which filters and orders it.
    auto records = store.ListSessionRecords(id, SessionQuery{});
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_EQ(records->Sessions.size(), 1u);
    EXPECT_EQ(records->Sessions[0].Project, "app");
    EXPECT_EQ(FormatRFC3339(records->Sessions[0].Date), "2026-01-09T10:00:00Z");
    for (const auto& [since, want] :
         {std::pair{"2026-01-09T10:00:00Z", 1u}, std::pair{"2026-01-09T10:00:00.001Z", 0u}}) {
      auto listed = store.ListSessionRecords(id, SessionQuery{.Since = *ParseRFC3339(since)});
      ASSERT_TRUE(listed);
      EXPECT_EQ(listed->Sessions.size(), want) << since;
    }
    // The upload's totals stand as its usage, on its log's day with its model.
    auto usage = store.SumUsage(id, UsageQuery{.Group = UsageGroup::kDay});
    ASSERT_TRUE(usage) << usage.error().message;
    ASSERT_EQ(usage->size(), 1u);
    EXPECT_EQ((*usage)[0].Key, "2026-01-09");
    EXPECT_EQ((*usage)[0].Model, "claude-sonnet-4-5");
    EXPECT_EQ((*usage)[0].Sessions, 1);
    EXPECT_EQ((*usage)[0].InputTokens, 1000);
    EXPECT_EQ((*usage)[0].OutputTokens, 500);
    auto again = store.RegisterFiles(
        id, {SyncFileInput{.Path = read.File.Path, .Size = read.File.RegisteredSize}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->front().Skipped);

    // The tables added since work on the upgraded database. A dashboard session from before
    // sessions were bound to their key has ended.
    auto old_session = store.FindWebSession("old-token", Now().unix_seconds);
    ASSERT_TRUE(old_session);
    EXPECT_FALSE(*old_session);
    // Records from before are decided, changed and deleted like new ones, and the whole
    // account goes.
    Rule accepted;
    EXPECT_EQ(*store.AcceptSuggestion(id, "sugg-1", accepted), Change::kDone);
    EXPECT_EQ(accepted.ProjectID, "proj-app");
    Post changed;
    EXPECT_EQ(*store.UpdatePost(id, "post-1", {.Title = "Hi"}, changed), Change::kDone);
    EXPECT_EQ(changed.Tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(store.CreateWebSession("token", id, 1, "csrf", Now().unix_seconds + 60));
    auto session = store.FindWebSession("token", Now().unix_seconds);
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->Owner.ID, id);
    EXPECT_EQ(*store.RevokeKey(id, 1), Change::kDone);
    EXPECT_FALSE(*store.FindWebSession("token", Now().unix_seconds));
    // A file pending from before is registered again under its key and a generation that
    // an upload can claim.
    auto pending = store.RegisterFiles(
        id, {SyncFileInput{.Path = (*sessions)[1].File.Path, .Size = 200}});
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->front().Key, (*sessions)[1].File.Key);
    EXPECT_EQ(*store.ClaimUpload(pending->front().Key, pending->front().Generation),
              Claim::kClaimed);
    EXPECT_EQ(*store.DeleteAccount(id), Change::kDone);
    EXPECT_FALSE(*store.FindUserByName("alice"));
    EXPECT_TRUE(*store.FindUserByName("bob"));

    opened->reset();
    EXPECT_EQ(SchemaOf(old_path), fresh);
  }
}

// An in-memory database with one row (a, b, c) = ('one', 2, NULL).
class SQLiteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_TRUE(ExecSQL(db_,
                        "CREATE TABLE t (a TEXT, b INTEGER, c TEXT);"
                        "INSERT INTO t VALUES ('one', 2, NULL);"));
  }
  void TearDown() override { sqlite3_close_v2(db_); }
  sqlite3* db_ = nullptr;
};

TEST_F(SQLiteStatementTest, RowsAreReadByColumnNameWhateverTheOrder) {
  StatementCache cache(db_);
  for (const char* sql :
       {"SELECT a, b, c FROM t", "SELECT c, b, a FROM t", "SELECT b, c, 'extra' AS x, a FROM t",
        "SELECT t.c AS c, t.a AS a, t.b AS b FROM t"}) {
    SCOPED_TRACE(sql);
    auto q = cache.Get(sql);
    ASSERT_TRUE(q) << q.error().message;
    auto rows = CollectRows<std::string>(**q, [](const Statement& r) {
      return r.Text("a") + "|" + std::to_string(r.Int("b")) + "|" +
             r.OptionalText("c").value_or("null");
    });
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, std::vector<std::string>{"one|2|null"});
  }

  // A name the result lacks, or has twice, fails the read rather than reading empty.
  struct Case {
    const char* sql;
    const char* name;
    const char* want;
  } cases[] = {
      {"SELECT a, b FROM t", "d", "no column \"d\""},
      {"SELECT a, b FROM t", "A", "no column \"A\""},
      {"SELECT a, b FROM t", "t.a", "no column \"t.a\""},
      {"SELECT a, b FROM t", "", "no column \"\""},
      {"SELECT a, c AS a FROM t", "a", "more than one column \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " / " + c.name);
    auto q = cache.Get(c.sql);
    ASSERT_TRUE(q);
    auto all = CollectRows<std::string>(**q, [&](const Statement& r) { return r.Text(c.name); });
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().message.find(c.want), std::string::npos) << all.error().message;
    (*q)->Reset();
    auto first =
        FirstRow<int64_t>(**q, [&](const Statement& r) { return std::optional(r.Int(c.name)); });
    EXPECT_FALSE(first);
  }
}

TEST_F(SQLiteStatementTest, TheCacheLendsEachStatementOnceResetAndUnbound) {
  StatementCache cache(db_);
  const char* echo = "SELECT ?1 AS v";
  auto read = [](Statement& q) {
    return FirstRow<std::string>(
        q, [](const Statement& r) { return std::optional(r.OptionalText("v").value_or("null")); });
  };
  {
    auto q = cache.Get(echo);
    ASSERT_TRUE(q);
    (*q)->Bind(1, "bound");
    EXPECT_EQ(*read(**q), "bound");
    // Lent out: a second caller of the same text is refused, not handed a statement in use.
    EXPECT_FALSE(cache.Get(echo));
  }
  {
    auto q = cache.Get(echo);
    ASSERT_TRUE(q);
    EXPECT_EQ(*read(**q), "null");  // the earlier binding is gone
  }
  EXPECT_EQ(cache.size(), 1u);

  EXPECT_FALSE(cache.Get("SELECT nonsense FROM"));
  EXPECT_EQ(cache.size(), 1u);
}

// A statement left on a row holds its read transaction open, and with it an old view of the
// database: the cache resets each one as its lease ends, so the connection sees later writes
// of another.
TEST_F(SQLiteStatementTest, AReturnedStatementHoldsNoOldViewOfTheDatabase) {
  auto dir = TempDir::Create("wendry-sqlite-*");
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/t.db";
  Connection writer(path);
  writer.Exec(
      "PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); "
      "INSERT INTO t VALUES (1), (2);");
  Connection reader(path);
  StatementCache cache(reader.get());
  auto count = [&]() -> int64_t {
    auto q = cache.Get("SELECT count(*) AS n FROM t");
    EXPECT_TRUE(q);
    auto n = FirstRow<int64_t>(**q, [](const Statement& r) { return std::optional(r.Int("n")); });
    return n && *n ? **n : -1;
  };
  {
    auto q = cache.Get("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*(*q)->Step());  // one row read, one left
  }
  writer.Exec("INSERT INTO t VALUES (3)");
  EXPECT_EQ(count(), 3);
}

TEST(ProjectOfPathTest, TheDirectoryBelowClaudeProjectsElseTheOneThePathNames) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/home/me/.claude/projects/-home-me-app/5b1e.jsonl", "-home-me-app"},
      {"/home/me/.claude/projects/-home-me-app/5b1e/subagents/agent-1.jsonl", "-home-me-app"},
      {".claude/projects/p/x.jsonl", "p"},
      {"/home/me/not.claude/projects/p/x.jsonl", "p"},
      {"app/x.jsonl", "app"},
      {"app/sub/x.jsonl", "app"},
      {"/srv/logs/app/x.jsonl", "app"},
      {"/x.jsonl", ""},
      {"x.jsonl", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProjectOfPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace wendry::server
