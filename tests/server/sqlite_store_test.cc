#include "server/accounts.h"
#include "server/crypto.h"
#include "server/store.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

namespace wendry::server {
namespace {

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitCrypto());
    path_ = home_.path() + "/wendry.db";
    auto store = OpenSQLiteStore(path_);
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
  }

  User addUser(const std::string& name) {
    User user;
    auto change = store_->CreateUser(name, user);
    EXPECT_TRUE(change && *change == Change::kDone);
    return user;
  }

  wendry::testing::TempHome home_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

TEST_F(SQLiteStoreTest, ReopeningKeepsDataAndANewerSchemaIsRefused) {
  User alice = addUser("alice");
  Project p;
  ASSERT_TRUE(store_->CreateProject(alice.ID, "app", p));
  User again;
  EXPECT_EQ(*store_->CreateUser("alice", again), Change::kConflict);
  store_.reset();

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  auto reopened = OpenSQLiteStore(path_);
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto projects = (*reopened)->ListProjects(alice.ID);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->front().Name, "app");
  reopened->reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto newer = OpenSQLiteStore(path_);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("newer than this program"), std::string::npos)
      << newer.error().message;
}

TEST_F(SQLiteStoreTest, KeysAreStoredAsDigestsAndRevokedOnlyByTheirOwner) {
  User alice = addUser("alice");
  User bob = addUser("bob");
  auto key = IssueKey(*store_, alice.ID);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Key.rfind("wdy_", 0), 0u);
  EXPECT_EQ(key->Key.size(), 68u);

  auto found = Authenticate(*store_, key->Key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, alice.ID);
  for (const std::string& wrong : {std::string(), key->Key + "x", key->Key.substr(1),
                                   HashKey(key->Key), std::string(300, 'a')}) {
    auto r = Authenticate(*store_, wrong);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << wrong;
  }

  // The database never holds the key itself.
  store_.reset();
  std::string bytes;
  for (const std::string& f : {path_, path_ + "-wal"}) {
    FILE* in = fopen(f.c_str(), "rb");
    if (in != nullptr) {
      char buf[65536];
      size_t n = 0;
      while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        bytes.append(buf, n);
      }
      fclose(in);
    }
  }
  EXPECT_EQ(bytes.find(key->Key.substr(4)), std::string::npos);
  EXPECT_NE(bytes.find(HashKey(key->Key)), std::string::npos);
  store_ = std::move(*OpenSQLiteStore(path_));

  EXPECT_EQ(*store_->RevokeKey(bob.ID, key->Info.ID), Change::kNotFound);
  EXPECT_TRUE(*Authenticate(*store_, key->Key));
  EXPECT_EQ(*store_->RevokeKey(alice.ID, key->Info.ID), Change::kDone);
  EXPECT_FALSE(*Authenticate(*store_, key->Key));
  EXPECT_EQ(*store_->RevokeKey(alice.ID, key->Info.ID), Change::kNotFound);
}

TEST_F(SQLiteStoreTest, RegistrationSkipsOnlyWhatThisUserHoldsAtThatSize) {
  User alice = addUser("alice");
  User bob = addUser("bob");
  auto reg = [&](const User& u, const std::string& path, int64_t size) {
    auto r = store_->RegisterFiles(u.ID, {SessionFileInput{.Path = path, .Size = size}});
    EXPECT_TRUE(r);
    return r ? r->front() : Registration{};
  };
  Registration first = reg(alice, "a.jsonl", 10);
  EXPECT_FALSE(first.Skipped);
  EXPECT_EQ(first.Key.rfind(alice.ID + "/", 0), 0u);
  EXPECT_FALSE(reg(alice, "a.jsonl", 10).Skipped);  // registered, not uploaded yet

  EXPECT_EQ(*store_->MarkUploaded(first.Key, 11, std::nullopt), Change::kConflict);
  EXPECT_EQ(*store_->MarkUploaded(first.Key, 10, std::nullopt), Change::kDone);
  EXPECT_TRUE(reg(alice, "a.jsonl", 10).Skipped);
  EXPECT_FALSE(reg(bob, "a.jsonl", 10).Skipped);

  Registration grown = reg(alice, "a.jsonl", 20);
  EXPECT_FALSE(grown.Skipped);
  EXPECT_EQ(grown.Key, first.Key);
  // The upload of the old size finished after the new registration: it does not count.
  EXPECT_EQ(*store_->MarkUploaded(first.Key, 10, std::nullopt), Change::kConflict);
  EXPECT_FALSE(reg(alice, "a.jsonl", 20).Skipped);

  auto file = store_->FindFile(first.Key);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->UserID, alice.ID);
  EXPECT_EQ((*file)->RegisteredSize, 20);
  EXPECT_EQ((*file)->UploadedSize, 10);
}

}  // namespace
}  // namespace wendry::server
