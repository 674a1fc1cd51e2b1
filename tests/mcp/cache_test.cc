/*
 * Exercises the stored cache of projects and rules against real files: where its path comes from,
 * what a load accepts, the exact text it encodes to, and what a save leaves behind when it works
 * or is cut short. A Cache is changed in memory through SetProject and AddRule, and the tests
 * expect those changes on disk after Save. The fixture's temporary home supplies the directories;
 * files written under .xdg must be the ones CacheFile() names.
 */
#include "mcp/cache.h"

#include "base/files.h"
#include "base/json.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  std::string CacheFile() const { return home_.config_home() + "/wendry/cache.json"; }
  // ASSERT cannot be used in a function that returns a value, so a failed stat is recorded and the
  // zeroed st is used. The mask 07777 also lets set-id and sticky bits show.
  mode_t ModeOf(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  testing::TempHome home_;
};

TEST_F(CacheTest, PathFollowsTheConfigurationDirectory) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr unsets
    const char* home;  // nullptr unsets
    const char* want;  // nullptr: fails
  };
  // Unset and empty XDG both fall back to HOME, and the trailing slash of "/h/" is not doubled. A
  // relative XDG is an error even though HOME could have served.
  const Case cases[] = {
      {"absolute XDG", "/x/conf", "/h", "/x/conf/wendry/cache.json"},
      {"XDG unset", nullptr, "/h", "/h/.config/wendry/cache.json"},
      {"XDG empty", "", "/h/", "/h/.config/wendry/cache.json"},
      {"relative XDG", "conf", "/h", nullptr},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto path = CachePath();
    if (c.want == nullptr) {
      EXPECT_FALSE(path.has_value());
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().message;
      EXPECT_EQ(*path, c.want);
    }
  }
}

TEST_F(CacheTest, LoadFallsBackToAnEmptyCache) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  };
  // Content that cannot be used counts as no cache, not as an error. The bad time row has a
  // project whose time lacks the T and the zone; that one value discards the whole file, not just
  // the project.
  const Case cases[] = {
      {"no file", nullptr},
      {"garbage", "oops"},
      {"null maps", R"({"projects":null})"},
      {"null document", "null"},
      {"wrong type", R"({"projects":[]})"},
      {"bad time", R"({"projects":{"p":{"id":"p","created_at":"2025-01-01 10:00"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveAll(CacheFile());
    if (c.content != nullptr) {
      home_.WriteFile(".xdg/wendry/cache.json", c.content);
    }
    auto cache = LoadCache();
    ASSERT_TRUE(cache.has_value()) << cache.error().message;
    EXPECT_TRUE(cache->Projects().empty());
    EXPECT_TRUE(cache->Rules().empty());
    EXPECT_TRUE(cache->UpdatedAt().IsZero());
  }
}

TEST_F(CacheTest, LoadFailsOnAnUnreadableFile) {
  // Unlike bad content, a path that cannot be read is an error. A directory fails to read even for
  // root, which permission bits would not stop.
  ASSERT_TRUE(MkdirAll(CacheFile(), 0700).has_value());  // a directory in the file's place
  EXPECT_FALSE(LoadCache().has_value());

  // A FIFO is refused, not waited on.
  ASSERT_TRUE(RemoveAll(CacheFile()).has_value());
  ASSERT_EQ(::mkfifo(CacheFile().c_str(), 0600), 0);
  auto fifo = LoadCache();
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "open " + CacheFile() + ": not a regular file");
}

TEST_F(CacheTest, FileRoundTripsThroughLoadAndEncode) {
  // Keys out of order and in other letter case on the way in; sorted, declared order and a
  // null rule list kept on the way out.
  home_.WriteFile(".xdg/wendry/cache.json", R"({
  "Rules": {"p2": null, "p1": [{"content": "a<b", "id": "r1", "tag": "t",
            "created_at": "2025-01-15T10:30:00.25-05:00"}], "p3": []},
  "projects": {"p2": {"name": "two", "id": "p2"}, "p1": {"id": "p1", "user_id": "u",
               "name": "one", "created_at": "2025-01-15T10:30:00Z"}},
  "updated_at": "2025-01-16T09:00:00.123456789+01:00"
})");
  auto cache = LoadCache();
  ASSERT_TRUE(cache.has_value()) << cache.error().message;
  // Absent strings come out as "" and an absent time as year 1. p2 stays null while p3 stays [],
  // so the two are distinct. Times keep their own offset and fraction instead of being turned into
  // UTC.
  EXPECT_EQ(cache->Encode(), R"({
  "projects": {
    "p1": {
      "id": "p1",
      "user_id": "u",
      "name": "one",
      "created_at": "2025-01-15T10:30:00Z"
    },
    "p2": {
      "id": "p2",
      "user_id": "",
      "name": "two",
      "created_at": "0001-01-01T00:00:00Z"
    }
  },
  "rules": {
    "p1": [
      {
        "id": "r1",
        "project_id": "",
        "user_id": "",
        "content": "a\u003cb",
        "tag": "t",
        "created_at": "2025-01-15T10:30:00.25-05:00"
      }
    ],
    "p2": null,
    "p3": []
  },
  "updated_at": "2025-01-16T09:00:00.123456789+01:00"
})");
}

TEST_F(CacheTest, ChangesAreStoredAsCopies) {
  Cache cache = NewCache();
  Project first{"p1", "u", "first", {}};
  Project second{"p1", "u", "second", {}};
  cache.SetProject("p1", first);
  cache.SetProject("p1", second);
  first.Name = "changed";
  Rule rule{"r1", "p1", "u", "rule", "", {}};
  cache.AddRule("p1", rule);
  // The same ID again: AddRule appends without looking for duplicates, whereas the second
  // SetProject replaced the first.
  cache.AddRule("p1", rule);

  auto projects = cache.Projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects["p1"].Name, "second");
  auto rules = cache.Rules();
  ASSERT_TRUE(rules["p1"].has_value());
  ASSERT_EQ(rules["p1"]->size(), 2u);
  EXPECT_EQ((*rules["p1"])[1].Content, "rule");
}

TEST_F(CacheTest, SaveCreatesPrivateFilesAndStampsTheTime) {
  Cache cache = NewCache();
  cache.SetProject("b", Project{"b", "", "B", {}});
  cache.SetProject("a", Project{"a", "", "A", {}});
  ASSERT_TRUE(cache.Save().has_value());
  EXPECT_EQ(ModeOf(home_.config_home() + "/wendry"), 0700u);
  EXPECT_EQ(ModeOf(CacheFile()), 0600u);
  EXPECT_FALSE(Exists(home_.path() + "/.config/wendry/cache.json"));

  std::string text = home_.ReadFile(".xdg/wendry/cache.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_EQ(text.back(), '}');
  auto first = json::Parse(text);
  ASSERT_TRUE(first.has_value());
  // Points into first, which must therefore live until the last comparison of this test.
  const json::Value* stamp = first->Find("updated_at");
  ASSERT_NE(stamp, nullptr);
  auto first_time = ParseRFC3339(stamp->as_string());
  ASSERT_TRUE(first_time.has_value()) << stamp->as_string();
  EXPECT_EQ(first_time->offset_seconds, Now().offset_seconds);
  EXPECT_FALSE(cache.UpdatedAt().IsZero());

  // A rewrite keeps the mode the file has, and moves the stamp on.
  ASSERT_EQ(::chmod(CacheFile().c_str(), 0640), 0);
  ASSERT_TRUE(cache.Save().has_value());
  EXPECT_EQ(ModeOf(CacheFile()), 0640u);
  auto second = json::Parse(home_.ReadFile(".xdg/wendry/cache.json"));
  ASSERT_TRUE(second.has_value());
  // Both saves normally fall within the same second, so the stamps differ by their fraction.
  EXPECT_NE(second->Find("updated_at")->as_string(), stamp->as_string());
}

// A save cut short (here by a file size limit, as by a kill or a full disk) leaves the cache
// saved before whole, and a link the user made to their cache is followed.
TEST_F(CacheTest, AnInterruptedSaveLeavesTheLastCacheWhole) {
  Cache cache = NewCache();
  for (int i = 0; i < 1000; ++i) {
    cache.AddRule("p1", Rule{.ID = "r" + std::to_string(i),
                                   .ProjectID = "p1",
                                   .Content = "rule " + std::to_string(i)});
  }
  ASSERT_TRUE(cache.Save().has_value());
  std::string saved = home_.ReadFile(".xdg/wendry/cache.json");
  // Makes sure that the 4096-byte limit below strikes in the middle of the write.
  ASSERT_GT(saved.size(), 8192u);

  cache.AddRule("p1", Rule{.ID = "r-new", .ProjectID = "p1", .Content = "one more"});
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets the
  // write fail with an error that Save can report, so this must come before the limit is set. Only
  // the soft limit is lowered, so it can be raised again without privilege.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // No check stands between this call and the two restores: a failed ASSERT would return with the
  // limit still in force.
  auto cut = cache.Save();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(home_.ReadFile(".xdg/wendry/cache.json"), saved);
  EXPECT_EQ(ListDir(home_.config_home() + "/wendry").value(),
            std::vector<std::string>{"cache.json"});
  auto loaded = LoadCache();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Rules()["p1"]->size(), 1000u);

  std::string elsewhere = home_.path() + "/dotfiles/cache.json";
  ASSERT_TRUE(MkdirAll(home_.path() + "/dotfiles", 0700).has_value());
  ASSERT_EQ(::rename(CacheFile().c_str(), elsewhere.c_str()), 0);
  // Were the link replaced by a new file, the target would keep the old text without "one more".
  // The failed save must not have dropped that rule from memory either.
  ASSERT_EQ(::symlink(elsewhere.c_str(), CacheFile().c_str()), 0);
  ASSERT_TRUE(cache.Save().has_value());
  EXPECT_NE(ReadFile(elsewhere).value().find("one more"), std::string::npos);
  EXPECT_EQ(ModeOf(elsewhere), 0600u);
}

TEST_F(CacheTest, SaveReportsAnUnusableDirectory) {
  home_.WriteFile(".xdg/wendry", "a file where the directory belongs");
  Cache cache = NewCache();
  EXPECT_FALSE(cache.Save().has_value());
  // The stamp is set although nothing was stored, so it does not prove that a save succeeded.
  EXPECT_FALSE(cache.UpdatedAt().IsZero());
}

}  // namespace
}  // namespace wendry
