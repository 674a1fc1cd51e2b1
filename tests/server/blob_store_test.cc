// One contract for both blob stores, the local directory and the S3 bucket (against s3rver,
// see s3rver_process.h for what it leaves unchecked): what is put comes back whole, by ranges
// and streamed, an upload staged then committed or discarded, deletion by key and by user,
// nothing found where nothing is, and leftovers of uploads removed only where no node can
// finish them.
#include "s3rver_process.h"
#include "server/blobs.h"
#include "server/s3_blobs.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wendry::server::testing {
namespace {

using wendry::testing::ReadAll;

constexpr char kAlice[] = "00000000-0000-4000-8000-00000000000a";
constexpr char kBob[] = "00000000-0000-4000-8000-00000000000b";
// Small parts, so that a log of a few MiB goes up in several; AWS itself wants 5 MiB at least.
constexpr int64_t kPartBytes = 1 << 20;
// Listings of a few objects, so that every listing here goes on over several pages, objects
// removed as it goes.
constexpr int kListPage = 2;

std::string keyOf(const char* user, int n) {
  return std::string(user) + "/00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n);
}

// Bytes that differ at every offset, so a range read from the wrong place shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

class BlobStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { s3_ = new S3rverProcess(); }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }

  void SetUp() override {
    char dir[] = "/tmp/wendry-blobs-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    if (GetParam() == "file") {
      // Made by the service's start, as PrepareDataDir makes it.
      ASSERT_TRUE(MkdirAll(dir_ + "/uploads", 0700));
      store_ = NewFileBlobStore(dir_ + "/uploads");
    } else {
      ASSERT_TRUE(s3_->running());
      // Each test under a prefix of its own in the one bucket.
      prefix_ = "t" + std::to_string(++tests_) + "/logs";
      store_ = NewS3BlobStore(config(S3rverProcess::kSecret));
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  S3Config config(const std::string& secret) const {
    return S3Config{.bucket = S3rverProcess::kBucket,
                    .prefix = prefix_,
                    .endpoint = s3_->url(),
                    .region = "us-east-1",
                    .key_id = S3rverProcess::kKeyID,
                    .secret = secret,
                    .session_token = "",
                    .part_bytes = kPartBytes,
                    .list_page = kListPage,
                    .temp_dir = dir_ + "/incoming"};
  }

  // Upload `data` as `key` the way the upload route does: temporary file, seal, place.
  void put(const BlobStore& store, const std::string& key, const std::string& data) {
    auto file = store.Begin(key);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(WriteAll(file->fd.get(), data, file->path));
    const std::string temp = file->path;
    ASSERT_TRUE(SealUpload(*file));
    auto staged = store.Stage(*file, key, 1);
    ASSERT_TRUE(staged) << staged.error().message;
    auto placed = store.Commit(*staged, key);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_FALSE(std::filesystem::exists(temp));
  }

  std::string readAll(const std::string& key, size_t chunk) {
    auto reader = store_->Open(key);
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) {
      return "";
    }
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
      auto got = (*reader)->ReadAt(out.size(), buffer.data(), buffer.size());
      EXPECT_TRUE(got) << got.error().message;
      if (!got || *got == 0) {
        break;
      }
      out.append(buffer, 0, *got);
    }
    EXPECT_EQ((*reader)->Size(), out.size());
    return out;
  }

  static S3rverProcess* s3_;
  static int tests_;
  std::string dir_;
  std::string prefix_;
  std::unique_ptr<BlobStore> store_;
};

S3rverProcess* BlobStoreContract::s3_ = nullptr;
int BlobStoreContract::tests_ = 0;

TEST_P(BlobStoreContract, WhatIsPutComesBackWholeByRangesAndStreamed) {
  const std::string small = "{\"type\":\"user\"}\n";
  // Past two and a half parts, and past the bucket store's read window of 1 MiB.
  const std::string large = pattern(2 * kPartBytes + kPartBytes / 2 + 3);
  put(*store_, keyOf(kAlice, 1), small);
  put(*store_, keyOf(kAlice, 2), large);
  put(*store_, keyOf(kAlice, 3), "");

  EXPECT_EQ(readAll(keyOf(kAlice, 1), 7), small);
  EXPECT_EQ(readAll(keyOf(kAlice, 2), 64 * 1024), large);
  EXPECT_EQ(readAll(keyOf(kAlice, 3), 16), "");

  // A read that starts inside one window and one that jumps back.
  auto reader = store_->Open(keyOf(kAlice, 2));
  ASSERT_TRUE(reader);
  for (uint64_t offset : {uint64_t{kPartBytes} + 5, uint64_t{10}, large.size() - 2}) {
    SCOPED_TRACE(offset);
    char buffer[4] = {};
    auto got = (*reader)->ReadAt(offset, buffer, sizeof buffer);
    ASSERT_TRUE(got);
    ASSERT_GT(*got, 0u);
    EXPECT_EQ(std::string(buffer, *got), large.substr(offset, *got));
  }

  struct Range {
    uint64_t begin, end;
  };
  for (Range r : {Range{0, UINT64_MAX}, Range{1000, 1001}, Range{kPartBytes - 3, 2 * kPartBytes},
                  Range{5, 5}, Range{large.size() - 10, UINT64_MAX}}) {
    SCOPED_TRACE(std::to_string(r.begin) + "-" + std::to_string(r.end));
    auto bytes = store_->Fetch(keyOf(kAlice, 2), r.begin, r.end);
    ASSERT_TRUE(bytes) << bytes.error().message;
    const uint64_t end = std::min<uint64_t>(r.end, large.size());
    const std::string file = ReadAll(bytes->path());
    ASSERT_LE(bytes->base(), r.begin);
    ASSERT_GE(file.size() + bytes->base(), end);
    EXPECT_EQ(file.substr(r.begin - bytes->base(), end - r.begin),
              large.substr(r.begin, end - r.begin));
  }
  // A fetched copy goes with its object; the stored log stays.
  std::string copied;
  {
    auto bytes = store_->Fetch(keyOf(kAlice, 1), 0, UINT64_MAX);
    ASSERT_TRUE(bytes);
    copied = bytes->path();
  }
  EXPECT_EQ(std::filesystem::exists(copied), GetParam() == "file");

  // Put again: the new log replaces the old whole.
  put(*store_, keyOf(kAlice, 2), small);
  EXPECT_EQ(readAll(keyOf(kAlice, 2), 1024), small);
  if (GetParam() == "s3") {
    EXPECT_EQ(s3_->Object(prefix_ + "/" + keyOf(kAlice, 1) + ".jsonl"), small);
  }
}

TEST_P(BlobStoreContract, NothingIsFoundWhereNothingIsAndDeletionIsByKeyAndByUser) {
  const std::string missing = keyOf(kAlice, 9);
  auto opened = store_->Open(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::kNotFound) << opened.error().message;
  auto fetched = store_->Fetch(missing, 0, 10);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, ErrorKind::kNotFound) << fetched.error().message;
  EXPECT_TRUE(store_->Remove(missing));

  put(*store_, keyOf(kAlice, 1), "a1");
  put(*store_, keyOf(kAlice, 2), "a2");
  put(*store_, keyOf(kBob, 1), "b1");
  put(*store_, keyOf(kBob, 2), "b2");
  auto gone = [&](const std::string& key) {
    auto r = store_->Open(key);
    return !r && r.error().kind == ErrorKind::kNotFound;
  };

  ASSERT_TRUE(store_->Remove(keyOf(kAlice, 1)));
  EXPECT_TRUE(gone(keyOf(kAlice, 1)));
  EXPECT_EQ(readAll(keyOf(kAlice, 2), 16), "a2");

  ASSERT_TRUE(store_->RemoveUser(kAlice));
  EXPECT_TRUE(gone(keyOf(kAlice, 2)));
  EXPECT_EQ(readAll(keyOf(kBob, 1), 16), "b1");
  EXPECT_FALSE(store_->RemoveUser("../" + std::string(kBob)));

  ASSERT_TRUE(store_->RemoveUsersOtherThan({kBob}));
  EXPECT_EQ(readAll(keyOf(kBob, 2), 16), "b2");
  ASSERT_TRUE(store_->RemoveUsersOtherThan({}));
  EXPECT_TRUE(gone(keyOf(kBob, 1)));
  EXPECT_TRUE(gone(keyOf(kBob, 2)));
  if (GetParam() == "s3") {
    EXPECT_EQ(s3_->Objects(prefix_), std::vector<std::string>{});
  }
}

// An upload staged (sent to the bucket, or kept beside the log) is no log until committed;
// one discarded instead leaves the log before it whole and nothing of its own behind.
TEST_P(BlobStoreContract, AStagedUploadShowsOnlyOnceCommittedAndADiscardedOneLeavesNothing) {
  const std::string key = keyOf(kAlice, 1);
  put(*store_, key, "first");
  auto stage = [&](const std::string& data, int64_t generation) -> std::string {
    auto file = store_->Begin(key);
    EXPECT_TRUE(file) << file.error().message;
    EXPECT_TRUE(WriteAll(file->fd.get(), data, file->path));
    EXPECT_TRUE(SealUpload(*file));
    auto staged = store_->Stage(*file, key, generation);
    EXPECT_TRUE(staged) << staged.error().message;
    return staged.value_or("");
  };
  auto leftovers = [&] {
    return GetParam() == "s3" ? s3_->Objects(prefix_) : FilesBelow(dir_ + "/uploads");
  };
  const std::vector<std::string> one_log = leftovers();
  ASSERT_EQ(one_log.size(), 1u);

  const std::string stale = stage("stale", 2);
  const std::string newer = stage("newer", 3);
  EXPECT_NE(stale, newer);
  EXPECT_EQ(readAll(key, 16), "first");
  ASSERT_TRUE(store_->Commit(newer, key));
  EXPECT_EQ(readAll(key, 16), "newer");
  store_->Discard(stale);
  EXPECT_EQ(readAll(key, 16), "newer");
  EXPECT_EQ(leftovers(), one_log);
  EXPECT_EQ(FilesBelow(dir_ + "/incoming"), std::vector<std::string>{});
}

// A check of staged uploads that says every one may still be committed.
const CommitCheck kAllOpen = [](const std::string&, int64_t) -> Result<bool> { return true; };

void setWritten(const std::string& path, int64_t seconds_ago) {
  const timespec then{.tv_sec = time(nullptr) - seconds_ago, .tv_nsec = 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What this node's earlier process left goes; an upload this very process has in progress,
// and another node's, stay (the sweep runs while uploads come in, and a disk may be shared).
TEST_P(BlobStoreContract, ANodeRemovesItsOwnLeftoversOnly) {
  put(*store_, keyOf(kAlice, 1), "kept");
  auto earlier = store_->Begin(keyOf(kAlice, 2));
  ASSERT_TRUE(earlier);
  earlier->fd.Reset();
  // Its name has this process's id, as a container's service restarted as process 1 has.
  setWritten(earlier->path, 3600);
  auto live = store_->Begin(keyOf(kAlice, 3));
  ASSERT_TRUE(live);
  const std::string dir = std::filesystem::path(earlier->path).parent_path();
  // A node elsewhere with the same data directory (a shared disk) has an upload in progress.
  const std::string theirs = dir + "/.upload-1-another.host-123";
  ASSERT_TRUE(WriteFileAtomic(theirs, "x", 0600, LinkPolicy::kReplaceLink));
  auto removed = store_->RemoveLeftovers(Now(), kAllOpen);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(std::filesystem::exists(earlier->path));
  EXPECT_TRUE(std::filesystem::exists(live->path));
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_EQ(readAll(keyOf(kAlice, 1), 16), "kept");
  AbandonUpload(*live);
}

// A staged upload goes once no node can commit it: its check says so (a bucket names the
// registration it is for; a directory's temporary file does not, and waits for its age), or it
// is older than any upload lasts, whoever left it. Logs and other objects stay.
TEST_P(BlobStoreContract, StagedUploadsGoOnlyOnceNoNodeCanCommitThem) {
  const bool bucket = GetParam() == "s3";
  put(*store_, keyOf(kAlice, 1), "log");
  auto stage = [&](const std::string& key, int64_t generation) -> std::string {
    auto file = store_->Begin(key);
    EXPECT_TRUE(file) << file.error().message;
    EXPECT_TRUE(WriteAll(file->fd.get(), "staged", file->path));
    EXPECT_TRUE(SealUpload(*file));
    auto staged = store_->Stage(*file, key, generation);
    EXPECT_TRUE(staged) << staged.error().message;
    return staged.value_or("");
  };
  // In a directory, a temporary file names its node: these two are of a node elsewhere (a
  // shared disk), whose process this one cannot look for.
  auto elsewhere = [&](const std::string& staged, const std::string& tail) {
    if (bucket) {
      return staged;
    }
    const std::string moved =
        std::filesystem::path(staged).parent_path().string() + "/.upload-1-another.host-" + tail;
    EXPECT_EQ(std::rename(staged.c_str(), moved.c_str()), 0);
    return moved;
  };
  const std::string open = stage(keyOf(kAlice, 2), 7);
  const std::string closed = stage(keyOf(kAlice, 3), 7);
  // The ages around the limit: a day and an hour, and an hour short of a day.
  const std::string old = elsewhere(stage(keyOf(kBob, 1), 7), "old");
  const std::string young = elsewhere(stage(keyOf(kBob, 2), 7), "young");
  if (bucket) {
    ASSERT_TRUE(s3_->Age(old, kUploadLeftoverAge + 3600));
    ASSERT_TRUE(s3_->Age(young, kUploadLeftoverAge - 3600));
  } else {
    setWritten(old, kUploadLeftoverAge + 3600);
    setWritten(young, kUploadLeftoverAge - 3600);
  }
  // Names the sweep must leave alone, whatever their age: not a storage key, no generation,
  // and a staged name outside the store's prefix.
  const std::vector<std::string> foreign = {prefix_ + "/" + kAlice + "/notes.jsonl.staged-7",
                                            prefix_ + "/" + keyOf(kAlice, 4) + ".jsonl.staged-",
                                            prefix_ + "/" + keyOf(kAlice, 4) + ".jsonl.staged-x7",
                                            "elsewhere/" + keyOf(kAlice, 4) + ".jsonl.staged-7"};
  if (bucket) {
    for (const std::string& name : foreign) {
      ASSERT_TRUE(s3_->Put(name, "not ours"));
      ASSERT_TRUE(s3_->Age(name, 10 * kUploadLeftoverAge));
    }
  }

  std::vector<std::string> asked;
  auto removed = store_->RemoveLeftovers(
      Now(), [&](const std::string& key, int64_t generation) -> Result<bool> {
        asked.push_back(key + " " + std::to_string(generation));
        return key != keyOf(kAlice, 3);
      });
  ASSERT_TRUE(removed) << removed.error().message;

  auto present = [&](const std::string& staged) {
    if (bucket) {
      const std::vector<std::string> all = s3_->Objects();
      return std::find(all.begin(), all.end(), staged) != all.end();
    }
    return std::filesystem::exists(staged);
  };
  EXPECT_TRUE(present(open));
  EXPECT_EQ(present(closed), !bucket);
  EXPECT_FALSE(present(old));
  EXPECT_TRUE(present(young));
  EXPECT_EQ(*removed, bucket ? 2u : 1u);
  EXPECT_EQ(readAll(keyOf(kAlice, 1), 16), "log");
  if (bucket) {
    // Asked about the young ones only, each by the registration its name gives.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{keyOf(kAlice, 2) + " 7", keyOf(kAlice, 3) + " 7",
                                               keyOf(kBob, 2) + " 7"}));
    for (const std::string& name : foreign) {
      EXPECT_EQ(s3_->Object(name), "not ours") << name;
    }
  }

  // A check that fails ends the sweep with its failure and removes nothing more.
  auto failed = store_->RemoveLeftovers(
      Now(), [](const std::string&, int64_t) -> Result<bool> { return Fail("store down"); });
  if (bucket) {
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("store down"), std::string::npos)
        << failed.error().message;
  } else {
    EXPECT_TRUE(failed);
  }
  EXPECT_TRUE(present(open));
  EXPECT_TRUE(present(young));
}

TEST_P(BlobStoreContract, AHealthCheckSeesAStoreItCannotUse) {
  EXPECT_TRUE(store_->Ping());
  std::unique_ptr<BlobStore> broken;
  if (GetParam() == "file") {
    broken = NewFileBlobStore(dir_ + "/never-made");
  } else {
    S3Config c = config(S3rverProcess::kSecret);
    c.bucket = "no-such-bucket";
    broken = NewS3BlobStore(c);
  }
  auto ping = broken->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message.find(S3rverProcess::kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, BlobStoreContract, ::testing::Values("file", "s3"),
                         [](const auto& info) { return info.param; });

// What s3rver leaves unchecked, shown so that a change in it is noticed: a wrong secret is
// not found out (it never verifies signatures), a wrong key id is.
TEST(S3rver, ChecksTheKeyIDButNotTheSignature) {
  S3rverProcess s3;
  ASSERT_TRUE(s3.running());
  auto storeWith = [&](const std::string& key_id, const std::string& secret) {
    return NewS3BlobStore(S3Config{.bucket = S3rverProcess::kBucket,
                                   .prefix = "",
                                   .endpoint = s3.url(),
                                   .region = "us-east-1",
                                   .key_id = key_id,
                                   .secret = secret,
                                   .session_token = "",
                                   .part_bytes = kPartBytes,
                                   .list_page = kListPage,
                                   .temp_dir = "/tmp"});
  };
  EXPECT_TRUE(storeWith(S3rverProcess::kKeyID, "not-the-secret")->Ping());
  auto refused = storeWith("NOT-A-KEY-ID", "hidden-secret-value")->Ping();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("status 403: InvalidAccessKeyId"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("hidden-secret-value"), std::string::npos);
}

}  // namespace
}  // namespace wendry::server::testing
