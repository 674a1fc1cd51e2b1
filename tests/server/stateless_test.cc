// What lets several service nodes share one database and one bucket: the lock on the data
// directory only where a node owns what is in it, one upload secret given to all, and each
// node's temporary uploads told from the others'.
#include "server/blobs.h"
#include "server/server.h"
#include "server/upload_signing.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace wendry::server::testing {
namespace {

TEST(StatelessNodes, TheDataDirectoryIsLockedUnlessRecordsAndLogsAreBothShared) {
  struct Case {
    const char* database;
    const char* blobs;
    bool lock;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "s3://bucket/logs", true},
      {"postgres://db.internal/wendry", "", true},
      {"postgres://db.internal/wendry", "file:///srv/logs", true},
      {"sqlite:///srv/wendry.db", "s3://bucket/logs", true},
      {"/srv/wendry.db", "s3://bucket/logs", true},
      {"postgres://db.internal/wendry", "s3://bucket/logs", false},
      {"postgresql://u@db/wendry?sslmode=require", "s3://bucket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " " + c.blobs);
    EXPECT_EQ(NeedsDataDirLock(c.database, c.blobs), c.lock);
  }
}

TEST(StatelessNodes, TheUploadSecretIsGivenToSharedNodesAndMadeOnceForOne) {
  char dir[] = "/tmp/wendry-secret-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string own = std::string(dir) + "/secret";
  const std::string given = std::string(dir) + "/given";
  const std::string long_secret(64, 'g');
  ASSERT_TRUE(WriteFileAtomic(given, long_secret + "\n", 0600, LinkPolicy::kReplaceLink));
  const std::string from_env(70, 'e');

  struct Case {
    const char* name;
    SecretSource source;
    bool shared;
    std::string want;   // the secret; empty: made and kept in `own`
    std::string error;  // a part of the failure, when it fails
  };
  const Case cases[] = {
      {"one node makes its own", {}, false, "", ""},
      {"and finds it again", {}, false, "", ""},
      {"a file wins over the environment", {given, from_env}, true, long_secret, ""},
      {"the environment", {"", from_env}, true, from_env, ""},
      {"shared nodes never make one", {}, true, "", "--secret-file or WENDRY_SERVER_SECRET"},
      {"too short", {"", "short"}, true, "", "WENDRY_SERVER_SECRET: the secret is too short"},
      {"a missing file", {std::string(dir) + "/none", ""}, false, "", "--secret-file: "},
  };
  std::string made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto secret = LoadSecret(c.source, own, c.shared);
    if (!c.error.empty()) {
      ASSERT_FALSE(secret);
      EXPECT_NE(secret.error().message.find(c.error), std::string::npos) << secret.error().message;
      continue;
    }
    ASSERT_TRUE(secret) << secret.error().message;
    if (!c.want.empty()) {
      EXPECT_EQ(*secret, c.want);
    } else {
      EXPECT_GE(secret->size(), 64u);
      EXPECT_TRUE(made.empty() || made == *secret);
      made = *secret;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(StatelessNodes, ANodeRemovesOnlyTheTemporaryUploadsOfItsOwnHostsEndedProcesses) {
  // The name this node gives its uploads, with its own process id and host.
  const std::string mine = TempUploadPattern();
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(mine.rfind(".upload-" + pid + "-", 0), 0u) << mine;
  const std::string host = mine.substr(9 + pid.size(), mine.size() - 11 - pid.size());
  // A process of this host that has ended, and one still running.
  pid_t ended = fork();
  if (ended == 0) {
    _exit(0);
  }
  waitpid(ended, nullptr, 0);
  const std::string running = std::to_string(getppid());

  // This process's id on a file older than the process is an earlier process's (as in a
  // container); on a newer one it is an upload this process has in progress.
  const Time before_start{.unix_seconds = 1700000000};
  const Time now = Now();
  struct Case {
    std::string name;
    Time written;
    bool leftover;
  };
  const Case cases[] = {
      {".upload-" + pid + "-" + host + "-123", before_start, true},
      {".upload-" + pid + "-" + host + "-123", now, false},
      {".upload-" + std::to_string(ended) + "-" + host + "-123", now, true},
      {".upload-" + running + "-" + host + "-123", before_start, false},
      {".upload-" + std::to_string(ended) + "-another-host-123", before_start, false},
      {".upload-" + std::to_string(ended) + "-another.host-123", before_start, false},
      {".upload-1234567", now, true},  // named before nodes were told apart
      {"0b5e6c1a-0000-4000-8000-000000000001.jsonl", before_start, false},
      {".fetch-123", before_start, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + FormatRFC3339(c.written));
    EXPECT_EQ(IsOwnLeftover(c.name, c.written), c.leftover);
  }
}

TEST(StatelessNodes, BlobLocations) {
  struct Case {
    const char* text;
    bool ok;
    BlobLocation::Kind kind;
    const char* path_or_bucket;
    const char* prefix;
  };
  using K = BlobLocation::Kind;
  const Case cases[] = {
      {"file:///srv/logs/", true, K::kFile, "/srv/logs", ""},
      {"file://relative/logs", false, K::kFile, "", ""},
      {"s3://team-logs", true, K::kS3, "team-logs", ""},
      {"s3://team-logs/wendry/prod/", true, K::kS3, "team-logs", "wendry/prod"},
      {"s3://Team_Logs/x", false, K::kS3, "", ""},
      {"s3://team-logs/a b", false, K::kS3, "", ""},
      {"s3://team-logs//x", false, K::kS3, "", ""},
      {"s3://team-logs/a?x=1", false, K::kS3, "", ""},
      {"gs://bucket", false, K::kS3, "", ""},
      {"/srv/logs", false, K::kFile, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto where = ParseBlobLocation(c.text);
    ASSERT_EQ(where.has_value(), c.ok) << (where ? "" : where.error().message);
    if (!c.ok) {
      EXPECT_EQ(where.error().message.rfind("--blobs: expected ", 0), 0u);
      continue;
    }
    EXPECT_EQ(where->kind, c.kind);
    EXPECT_EQ(c.kind == K::kFile ? where->path : where->bucket, c.path_or_bucket);
    EXPECT_EQ(where->prefix, c.prefix);
  }
}

}  // namespace
}  // namespace wendry::server::testing
