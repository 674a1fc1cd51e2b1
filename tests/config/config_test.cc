/*
 * Checks how the user's config file and the per-directory project link are found, read and
 * written, working on real files. A test sets up a TempHome, places files by paths relative to it,
 * then calls functions that find the home through HOME or the project through the current
 * directory. Both belong to the whole process, as does the umask that the mode checks depend on,
 * so tests set them before the call under test.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "config/local_config.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::TempHome;

TEST(LoadConfigTest, ReportsEachKindOfBadFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* want;
  };
  // The 1.5 row is sound JSON, so it shows that the check time must be a whole number. An empty
  // key and an absent one give the same message, which differs from the one for a missing file.
  const Case cases[] = {
      {"missing", nullptr, "not logged in - run 'wendry login' first"},
      {"not json", "{oops", "invalid config file: "},
      {"wrong type", R"({"api_key": 5})", "invalid config file: "},
      {"update check not integer", R"({"api_key":"k","last_update_check":1.5})",
       "invalid config file: "},
      {"empty key", R"({"api_key":"","api_url":"http://x"})",
       "no API key configured - run 'wendry login' first"},
      {"absent key", R"({"api_url":"http://x"})",
       "no API key configured - run 'wendry login' first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content != nullptr) {
      home.WriteFile(".config/wendry/config.json", c.content);
    }
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().message.starts_with(c.want)) << cfg.error().message;
  }

  // A FIFO in the file's place is refused, not waited on.
  TempHome home;
  // WriteFile serves here to create the directories and return the path. mkfifo fails on a name
  // that exists, so the file goes first.
  std::string path = home.WriteFile(".config/wendry/config.json", "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open of a FIFO waits for a writer, and there is none, so a regression would
  // hang here instead of failing.
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "open " + path + ": not a regular file");
}

TEST(LoadConfigTest, FillsDefaultURLAndIgnoresUnknownKeys) {
  TempHome home;
  // Two spellings of the key are present. k1 has the exact spelling and also comes last, so this
  // test does not tell which of the two decides.
  home.WriteFile(".config/wendry/config.json",
                 R"({"API_KEY":"wrong-case","api_key":"k1","extra":[1,2],"last_update_check":7})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->APIKey, "k1");
  EXPECT_EQ(cfg->APIURL, "https://wendry.dev");
  EXPECT_EQ(cfg->LastUpdateCheck, 7);
  // The file itself is not rewritten by loading.
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json").find("api_url"), std::string::npos);
}

TEST(LoadConfigTest, MatchesKeysWithoutRegardToCase) {
  TempHome home;
  home.WriteFile(".config/wendry/config.json", R"({"Api_Key":"k","API_URL":"http://h"})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->APIKey, "k");
  EXPECT_EQ(cfg->APIURL, "http://h");
}

TEST(SaveConfigTest, WritesIndentedFileWithModesAndDropsZeroCheckTime) {
  TempHome home;
  ::umask(022);
  Config cfg{.APIKey = "k<&>", .APIURL = "", .LastUpdateCheck = 0};
  ASSERT_TRUE(SaveConfig(cfg).has_value());
  EXPECT_EQ(cfg.APIURL, "https://wendry.dev");
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
            "{\n  \"api_key\": \"k\\u003c\\u0026\\u003e\",\n  \"api_url\": \"https://wendry.dev\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.config/wendry/config.json").c_str(), &st), 0);
  // Under umask 022 the common creation modes 0666 and 0777 would end as 0644 and 0755, so these
  // checks hold the save to narrower ones.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/.config/wendry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  cfg.LastUpdateCheck = 1700000000;
  ASSERT_TRUE(SaveConfig(cfg).has_value());
  EXPECT_NE(home.ReadFile(".config/wendry/config.json").find("\"last_update_check\": 1700000000"),
            std::string::npos);
}

TEST(SaveConfigTest, KeepsTheModeOfAnExistingFileAndLeavesNoTempFiles) {
  TempHome home;
  std::string path = home.WriteFile(".config/wendry/config.json", R"({"api_key":"old"})");
  // What a save killed before its rename leaves: a copy of the key. The next save removes it.
  home.WriteFile(".config/wendry/.config.json.tmp-a1B2c3", R"({"api_key":"older"})");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Config cfg{.APIKey = "new", .APIURL = "http://h", .LastUpdateCheck = 0};
  ASSERT_TRUE(SaveConfig(cfg).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path() + "/.config/wendry")) {
    (void)e;
    ++entries;
  }
  // That is config.json alone. The planted temporary file, or one left by this save, would raise
  // the count to 2.
  EXPECT_EQ(entries, 1);
}

TEST(SaveConfigTest, FailsWhenTheConfigDirectoryCannotBeCreated) {
  TempHome home;
  home.WriteFile(".config", "a file where a directory belongs");
  Config cfg{.APIKey = "k", .APIURL = "", .LastUpdateCheck = 0};
  auto r = SaveConfig(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("failed to create config directory: "))
      << r.error().message;
}

TEST(ConfigPathTest, FailsWithoutHome) {
  TempHome home;
  ::unsetenv("HOME");
  EXPECT_FALSE(ConfigPath().has_value());
  EXPECT_FALSE(LoadConfig().has_value());
}

TEST(ConfigPathTest, JoinsOntoTheHomeDirectoryAsAPath) {
  TempHome home;
  ::setenv("HOME", (home.path() + "/./").c_str(), 1);
  // With HOME as /t/./ the result is /t/.config/wendry/config.json; joining the strings would keep
  // the extra parts. value_or turns a failure into a plain mismatch.
  EXPECT_EQ(ConfigPath().value_or(""), home.path() + "/.config/wendry/config.json");
  EXPECT_EQ(GetClaudeDir().value_or(""), home.path() + "/.claude");
}

// Puts the current directory back after each test. gtest calls TearDown before it destroys the
// members, also after a failed ASSERT, so the process has left the temporary tree when home_ goes.
class LocalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(saved_); }
  std::filesystem::path saved_;
  TempHome home_;
};

TEST_F(LocalConfigTest, NearestLinkWinsAndTheSearchReachesParents) {
  home_.WriteFile("work/.wendry", R"({"project_id":"outer"})");
  home_.WriteFile("work/app/sub/.keep", "");
  std::filesystem::current_path(home_.path() + "/work/app/sub");
  EXPECT_EQ(GetCurrentProjectID(), "outer");
  auto found = FindLocalConfig(".");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, home_.path() + "/work/.wendry");

  home_.WriteFile("work/app/.wendry", R"({"project_id":"inner"})");
  // Same process, same directory, new answer: the project found earlier must not be remembered.
  EXPECT_EQ(GetCurrentProjectID(), "inner");
}

TEST_F(LocalConfigTest, UnusableLinksGiveNoProject) {
  struct Case {
    const char* name;
    const char* content;  // "<dir>": a directory named .wendry; "<fifo>": a FIFO
  };
  const Case cases[] = {
      {"empty id", R"({"project_id": ""})"},
      {"empty object", "{}"},
      {"not json", "project"},
      {"directory", "<dir>"},
      {"fifo", "<fifo>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A usable link one level up would show as "outer" if the search went on past the bad one.
    home.WriteFile("outer/.wendry", R"({"project_id":"outer"})");
    std::string link = home.path() + "/outer/dir/.wendry";
    if (c.content == std::string_view("<dir>")) {
      home.WriteFile("outer/dir/.wendry/.keep", "");
    } else if (c.content == std::string_view("<fifo>")) {
      home.WriteFile("outer/dir/.keep", "");
      ASSERT_EQ(::mkfifo(link.c_str(), 0644), 0);
    } else {
      home.WriteFile("outer/dir/.wendry", c.content);
    }
    std::filesystem::current_path(home.path() + "/outer/dir");
    // The nearest entry ends the search, usable or not.
    EXPECT_EQ(GetCurrentProjectID(), "");
    // Step out before this round's home is destroyed.
    std::filesystem::current_path(saved_);
  }
}

TEST_F(LocalConfigTest, SaveWritesIndentedLinkWithMode0644) {
  ::umask(022);
  std::string path = home_.path() + "/.wendry";
  ASSERT_TRUE(SaveLocalConfig(path, LocalConfig{"p-1"}).has_value());
  EXPECT_EQ(home_.ReadFile(".wendry"), "{\n  \"project_id\": \"p-1\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto loaded = LoadLocalConfig(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->ProjectID, "p-1");
  // Two layers: the outer result tells whether loading failed, the inner one whether there was a
  // link. A missing file, here with its directory missing too, is a success without a link.
  auto missing = LoadLocalConfig(home_.path() + "/nope/.wendry");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace wendry
