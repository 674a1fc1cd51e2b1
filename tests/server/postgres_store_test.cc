// The store on PostgreSQL, against a throw-away cluster that this binary starts once: the
// contract every store keeps, each test in a schema of its own; what only several nodes on
// one database show (migrations under the lock, claims between stores); the --database
// option; and the built wendry-server on PostgreSQL with the real client.
#include "postgres_cluster.h"
#include "server/crypto.h"
#include "server/store.h"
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
