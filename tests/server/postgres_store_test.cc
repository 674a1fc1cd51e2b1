// The store on PostgreSQL, against a throw-away cluster that this binary starts once: the
// contract every store keeps, each test in a schema of its own; what only several nodes on
// one database show (migrations under the lock, claims between stores); the --database
// option; and the built wendry-server on PostgreSQL with the real client.
#include "postgres_cluster.h"
#include "server/crypto.h"
#include "server/store.h"
#include "http_helpers.h"
#include "server_process.h"
#include "store_contract.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server {
namespace {

using testing::PostgresCluster;

// The database the tests' schemas live in.
constexpr char kDatabase[] = "wendry";

PostgresCluster* cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = PostgresCluster::Start();
    ASSERT_TRUE(started) << started.error().message;
    cluster_ = std::move(*started);
    auto made = cluster_->SQL("postgres", std::string("CREATE DATABASE ") + kDatabase);
    ASSERT_TRUE(made) << made.error().message;
    cluster = cluster_.get();
  }
  void TearDown() override {
    cluster = nullptr;
    cluster_.reset();
  }

 private:
  std::unique_ptr<PostgresCluster> cluster_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// A new schema of its own; its name.
std::string NewSchema() {
  static std::atomic<int> next{0};
  const std::string name = fmt::format("t{}", ++next);
  auto made = cluster->SQL(kDatabase, "CREATE SCHEMA " + name);
  EXPECT_TRUE(made) << made.error().message;
  return name;
}

// Each test's directory stands for a schema of its own, the same one when opened again.
Result<std::unique_ptr<Store>> OpenForDir(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::string> schemas;
  std::string schema;
  {
    std::lock_guard lock(mu);
    if (cluster == nullptr) {
      return Fail("no PostgreSQL cluster");
    }
    auto [it, added] = schemas.emplace(dir, "");
    if (added) {
      it->second = NewSchema();
    }
    schema = it->second;
  }
  return OpenPostgresStore(cluster->ConnInfo(kDatabase, schema));
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract,
                         ::testing::Values(StoreBackend{.name = "postgres", .open = OpenForDir}),
                         StoreBackendName);

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(cluster, nullptr);
    ASSERT_TRUE(InitCrypto());
    schema_ = NewSchema();
  }

  std::string ConnInfo() const { return cluster->ConnInfo(kDatabase, schema_); }

  std::unique_ptr<Store> Open() {
    auto store = OpenPostgresStore(ConnInfo());
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  std::string SQL(const std::string& sql) {
    auto out = cluster->SQL(kDatabase, "SET search_path = " + schema_ + "; " + sql);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : "";
  }

  std::string schema_;
};

// Nodes that start together: one migrates while the others wait on the advisory lock, then
// find the schema up to date. Without the lock, two would create the same tables.
TEST_F(PostgresStoreTest, NodesOpeningAtOnceMigrateOnce) {
  constexpr int kNodes = 4;
  std::vector<std::unique_ptr<Store>> stores(kNodes);
  std::vector<std::string> failures(kNodes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i) {
    threads.emplace_back([&, i] {
      auto store = OpenPostgresStore(ConnInfo());
      if (store) {
        stores[i] = std::move(*store);
      } else {
        failures[i] = store.error().message;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(failures[i], "") << i;
  }
  EXPECT_EQ(SQL("SELECT count(*), min(version) FROM schema_version"), "1|1\n");
  // Each node sees what another wrote.
  User user;
  ASSERT_TRUE(stores[0] && stores[1]);
  ASSERT_EQ(stores[0]->CreateUser("alice", user), Change::kDone);
  auto found = stores[1]->FindUserByName("alice");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, user.ID);
}

TEST_F(PostgresStoreTest, ANewerSchemaIsRefused) {
  ASSERT_TRUE(Open());
  SQL("UPDATE schema_version SET version = 99");
  auto store = OpenPostgresStore(ConnInfo());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message.find("newer than this program's"), std::string::npos)
      << store.error().message;
}

// Of claims on one upload address from two nodes at once, one only wins.
TEST_F(PostgresStoreTest, OneClaimWinsAcrossNodes) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a && b);
  User user;
  ASSERT_EQ(a->CreateUser("alice", user), Change::kDone);
  for (int round = 0; round < 5; ++round) {
    auto regs = a->RegisterFiles(user.ID, {SyncFileInput{.Path = "x.jsonl", .Size = 10 + round}});
    ASSERT_TRUE(regs && regs->size() == 1);
    const Registration reg = regs->front();
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      Store& node = t % 2 == 0 ? *a : *b;
      threads.emplace_back([&node, &reg, &claimed] {
        auto claim = node.ClaimUpload(reg.Key, reg.Generation);
        EXPECT_TRUE(claim) << claim.error().message;
        if (claim && *claim == Claim::kClaimed) {
          ++claimed;
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    EXPECT_EQ(claimed.load(), 1) << "round " << round;
  }
}

// Text PostgreSQL cannot hold (bytes that are not UTF-8, NUL) is kept as U+FFFD rather than
// failing the upload it came with.
TEST_F(PostgresStoreTest, TextThatIsNotUTF8IsKeptWithReplacementCharacters) {
  auto store = Open();
  ASSERT_TRUE(store);
  User user;
  ASSERT_EQ(store->CreateUser("alice", user), Change::kDone);
  Rule rule;
  ASSERT_EQ(store->AddRule(user.ID, "",
                           std::string("a\xff"
                                       "b\0c",
                                       5),
                           rule),
            Change::kDone);
  auto rules = store->ListAllRules(user.ID);
  ASSERT_TRUE(rules && rules->size() == 1);
  EXPECT_EQ(rules->front().Content, "a\uFFFDb\uFFFDc");
}

TEST(DatabaseOptionTest, URLsOpenTheirStoreAndMessagesHideThePassword) {
  const std::string label_cases[][2] = {
      {"postgres://u:s3cret@db:5432/app", "postgres://u:***@db:5432/app"},
      {"postgresql://u:s3cret@db/app?sslmode=require", "postgresql://u:***@db/app?sslmode=require"},
      {"postgres://db/app?user=u&password=s3cret&x=1", "postgres://db/app?user=u&password=***&x=1"},
      {"postgres://u@db/app", "postgres://u@db/app"},
      {"sqlite:/var/lib/w.db", "sqlite:/var/lib/w.db"},
  };
  for (const auto& c : label_cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(DatabaseLabel(c[0]), c[1]);
  }

  ASSERT_NE(cluster, nullptr);
  // A wrong password, or none of the kinds the option takes, fails without showing it.
  const std::string wrong =
      fmt::format("postgres://nobody:s3cret@127.0.0.1:{}/{}", cluster->port(), kDatabase);
  for (const std::string& url : {wrong, std::string("mysql://u:s3cret@db/app")}) {
    auto store = OpenStore(url, "/nonexistent/default.db");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message.find("s3cret"), std::string::npos) << store.error().message;
  }
  EXPECT_EQ(OpenStore("mysql://db/app", "").error().kind, ErrorKind::kBadInput);

  auto dir = TempDir::Create("wendry-db-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(OpenStore("sqlite:" + dir->path() + "/named.db", dir->path() + "/default.db"));
  ASSERT_TRUE(OpenStore("", dir->path() + "/default.db"));
  EXPECT_TRUE(std::filesystem::exists(dir->path() + "/named.db"));
  EXPECT_TRUE(std::filesystem::exists(dir->path() + "/default.db"));
  ASSERT_TRUE(OpenStore(cluster->URL(kDatabase), ""));
}

}  // namespace
}  // namespace wendry::server

namespace wendry::server {
namespace {

using testing::ServerProcess;
using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::TempHome;

// The key printed on the last line of `user add`.
std::string lastLine(std::string out) {
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out.substr(out.rfind('\n') + 1);
}

// The built wendry-server on PostgreSQL with the built client: what sync uploads through one
// node, another node on the same database lists and searches. The URL's password shows
// nowhere the service writes.
TEST(PostgresEndToEnd, TwoNodesOnOneDatabaseServeWhatTheClientSynced) {
  ASSERT_NE(cluster, nullptr);
  ASSERT_TRUE(cluster->SQL("postgres", "CREATE DATABASE e2e"));
  // The cluster trusts its role, so any password passes; it must never be printed.
  const std::string url =
      fmt::format("postgres://wendry:s3cret-pw@127.0.0.1:{}/e2e", cluster->port());
  ServerProcess first({"--database", url});
  ServerProcess second({"--database", url});
  ASSERT_TRUE(first.running() && second.running()) << first.output() << second.output();

  CliResult added = first.Admin({"user", "add"}, {"--database", url, "alice"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The user is the database's, not the data directory's.
  EXPECT_EQ(second.Admin({"user", "list"}, {"--database", url}).out.find("alice") == 0, true);
  EXPECT_EQ(second.Admin({"user", "list"}).out.find("alice"), std::string::npos);

  TempHome home;
  CliResult login = RunWendry({"login", "--url", first.url()},
                              CliOptions{.stdin_text = lastLine(added.out) + "\n"});
  ASSERT_EQ(login.status, 0) << login.err;
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  home.WriteFile(".claude/projects/p/one.jsonl", log);
  home.WriteFile(".claude/projects/q/two.jsonl", log + log);
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("\nDone: 2 uploaded\n"), std::string::npos) << synced.out;

  login = RunWendry({"login", "--url", second.url()},
                    CliOptions{.stdin_text = lastLine(added.out) + "\n"});
  ASSERT_EQ(login.status, 0) << login.err;
  CliResult list = RunWendry({"sessions"});
  ASSERT_EQ(list.status, 0) << list.err;
  size_t lines = 0;
  for (size_t at = list.out.find("\tRename a flag\t"); at != std::string::npos;
       at = list.out.find("\tRename a flag\t", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << list.out;
  CliResult found = RunWendry({"sessions", "renamed"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("\tassistant\t"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Done & renamed."), std::string::npos) << found.out;
  CliResult status = RunWendry({"status"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')),
            "2 logs on the service, 0 not yet synced, 0 refused")
      << status.out;

  for (const ServerProcess* node : {&first, &second}) {
    EXPECT_NE(node->output().find("database postgres://wendry:***@127.0.0.1"), std::string::npos)
        << node->output();
    EXPECT_EQ(node->output().find("s3cret-pw"), std::string::npos) << node->output();
  }
}

}  // namespace
}  // namespace wendry::server

namespace wendry::server {
namespace {

using testing::Answer;
using testing::Call;
using testing::ServerProcess;
using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::TempHome;

// What a user sees of the service: their sessions, a search, usage, and their records.
std::string whatAUserSees(int port, const std::string& key, const std::string& project_id) {
  std::string seen;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sessions"}, {"sessions", "renamed"}, {"status"}}) {
    CliResult r = RunWendry(args);
    seen += fmt::format("$ wendry {}: {}\n{}{}", args.back(), r.status, r.out, r.err);
  }
  for (const std::string& path : std::vector<std::string>{
           "/api/usage?group=model", "/api/search?q=renamed",
           "/api/projects/" + project_id + "/rules", "/api/suggestions", "/api/posts",
           "/api/projects", "/api/account"}) {
    Answer a = Call(port, "GET", path, key);
    seen += fmt::format("GET {}: {}\n{}\n", path, a.status, a.body);
  }
  return seen;
}

// A data directory filled through the real service and client moves to PostgreSQL and a
// directory of its own for the logs: the service there serves the same keys, sessions, search
// hits, usage and records. A second run copies nothing; one after an interruption (rows and
// a log missing from the destination) copies just those; a destination record that differs
// from the source's is reported and kept.
TEST(Migrate, ADataDirectoryMovesToPostgresAndARerunCompletesOrReports) {
  ASSERT_NE(cluster, nullptr);
  ASSERT_TRUE(cluster->SQL("postgres", "CREATE DATABASE moved"));
  const std::string url =
      fmt::format("postgres://wendry:s3cret-pw@127.0.0.1:{}/moved", cluster->port());
  auto sql = [&](const std::string& text) {
    auto out = cluster->SQL("moved", text);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : std::string();
  };

  ServerProcess old_node;
  ASSERT_TRUE(old_node.running()) << old_node.output();
  const std::string key = old_node.AddUser("alice");
  CliResult named = old_node.Admin({"key", "add"}, {"--name", "laptop", "alice"});
  ASSERT_EQ(named.status, 0) << named.err;
  const std::string laptop_key = lastLine(named.out);

  TempHome home;
  ASSERT_EQ(RunWendry({"login", "--url", old_node.url()}, CliOptions{.stdin_text = key + "\n"})
                .status,
            0);
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  home.WriteFile(".claude/projects/p/one.jsonl", log);
  home.WriteFile(".claude/projects/q/two.jsonl", log + log);
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  const int port = old_node.port();
  Answer project = Call(port, "POST", "/api/projects", key, R"({"name":"app"})");
  ASSERT_EQ(project.status, 201) << project.body;
  const std::string project_id = testing::Text(project.json, "id");
  ASSERT_EQ(Call(port, "POST", "/api/rules", key,
                 R"({"project_id":")" + project_id + R"(","content":"Use tabs"})")
                .status,
            201);
  ASSERT_EQ(
      Call(port, "POST", "/api/suggestions", key, R"({"instruction":"Run tests","scope":"global"})")
          .status,
      201);
  ASSERT_EQ(Call(port, "POST", "/api/posts", key,
                 R"({"title":"Fix","slug":"fix","content":"# Fix","excerpt":"e","tags":["c++"],)"
                 R"("is_draft":true,"session_id":"s1","tool":"claude-code","duration_minutes":3})")
                .status,
            201);
  const std::string before = whatAUserSees(port, key, project_id);
  old_node.Kill();

  const std::string blobs_dir = old_node.data_dir() + "-bucket";
  const std::vector<std::string> migrate = {"--to", url, "--blobs", "file://" + blobs_dir};
  CliResult first = old_node.Admin({"migrate"}, migrate);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\nusers: 1 in the source, 1 in the destination, 1 copied\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("\nlogs: 2 copied ("), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("postgres://wendry:***@127.0.0.1"), std::string::npos) << first.out;
  EXPECT_EQ((first.out + first.err).find("s3cret-pw"), std::string::npos);

  CliResult again = old_node.Admin({"migrate"}, migrate);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\nlogs: 0 copied (0 bytes), 2 already there, 2 verified\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("\nDone: 0 record(s) copied"), std::string::npos) << again.out;

  // As a run cut short leaves it: some rows and one log not there yet.
  sql("DELETE FROM session_usage; DELETE FROM search_texts WHERE id % 2 = 0; DELETE FROM rules");
  const std::vector<std::string> stored = testing::FilesBelow(blobs_dir);
  ASSERT_EQ(stored.size(), 2u);
  std::filesystem::remove(blobs_dir + "/" + stored[0]);
  CliResult completed = old_node.Admin({"migrate"}, migrate);
  ASSERT_EQ(completed.status, 0) << completed.out << completed.err;
  EXPECT_NE(completed.out.find("\nrules: 1 in the source, 1 in the destination, 1 copied\n"),
            std::string::npos)
      << completed.out;
  EXPECT_NE(completed.out.find("\nlogs: 1 copied ("), std::string::npos) << completed.out;
  EXPECT_NE(completed.out.find("\nusers: 1 in the source, 1 in the destination, 0 copied\n"),
            std::string::npos)
      << completed.out;

  {
    ServerProcess new_node({"--database", url, "--blobs", "file://" + blobs_dir});
    ASSERT_TRUE(new_node.running()) << new_node.output();
    ASSERT_EQ(
        RunWendry({"login", "--url", new_node.url()}, CliOptions{.stdin_text = key + "\n"}).status,
        0);
    std::string after = whatAUserSees(new_node.port(), key, project_id);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Call(new_node.port(), "GET", "/api/account", laptop_key).status, 200);
    // Ids go on from the copied ones.
    EXPECT_EQ(new_node.Admin({"key", "add"}, {"--database", url, "alice"}).status, 0);
  }

  // Records the destination changed, or holds and the source lacks, stay as they are.
  sql("UPDATE rules SET content = 'Use spaces'; INSERT INTO users (id, name, created_at) "
      "VALUES ('u-other', 'bob', '2025-01-01T00:00:00Z')");
  CliResult refused = old_node.Admin({"migrate"}, migrate);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("problem: users: the destination holds 1 record(s) the source lacks"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(sql("SELECT content FROM rules"), "Use spaces\n");
  // The key the new node issued is such a record too: the run stopped at users, before it.
  sql("DELETE FROM users WHERE id = 'u-other'; "
      "DELETE FROM api_keys WHERE id = (SELECT max(id) FROM api_keys)");
  refused = old_node.Admin({"migrate"}, migrate);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("the destination's record differs (content)"), std::string::npos)
      << refused.out;
  EXPECT_EQ(sql("SELECT content FROM rules"), "Use spaces\n");
  std::filesystem::remove_all(blobs_dir);
}

}  // namespace
}  // namespace wendry::server
