// The cache of per-log summaries as the commands use it: `sync --dry-run`, `status` and
// `usage` answer for unchanged logs without reading them, and never from an entry that no
// longer fits the log, the redaction setting or the cache file's own state.
#include "base/json.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::LocalServer;
using testing::ReadAll;
using testing::RunProgram;
using testing::RunWendry;
using testing::TempHome;

const std::string kLogName = ".claude/projects/-home-me-app/s1.jsonl";

// A log of one prompt (holding a GitHub token) and one reply of 1,000 input and 20 output
// tokens at `time`.
std::string logAt(const std::string& time) {
  return R"({"type":"user","timestamp":")" + time +
         R"(","message":{"role":"user","content":"deploy with ghp_abcdefghijklmnopqrstuvwxyz0123456789"}})"
         "\n"
         R"({"type":"assistant","timestamp":")" +
         time +
         R"(","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-5",)"
         R"("usage":{"input_tokens":1000,"output_tokens":20}}})"
         "\n";
}

// Set the modification time of `path` as a user would, to a time long past, so that the log
// counts as settled.
void setTime(const std::string& path, const std::string& when = "2025-02-01 12:00:00") {
  CliResult r = RunProgram("/usr/bin/touch", {"-d", when, path});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Overwrite `path` with as many other bytes (no record a summary counts) and give it back
// its time: the key the cache goes by is unchanged, the content is not.
void replaceKeepingKey(const std::string& path, const std::string& when = "2025-02-01 12:00:00") {
  std::string bytes = ReadAll(path);
  std::string other(bytes.size() - 1, 'x');
  other += '\n';
  std::FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  std::fwrite(other.data(), 1, other.size(), f);
  std::fclose(f);
  setTime(path, when);
}

struct Home : TempHome {
  Home() {
    Login("k", service.url());
    service.Respond("GET", "/api/files", 200, R"({"files":[]})");
    log = WriteFile(kLogName, logAt("2025-01-15T10:30:00.000Z"));
    setTime(log);
  }
  std::string cache_file() const { return cache_home() + "/wendry/summaries.bin"; }
  LocalServer service;
  std::string log;
};

// What each command says of the tree, its status and standard error included.
std::string answers(const CliOptions& options = {}) {
  std::string out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync", "--dry-run"},
                                               {"sync", "--dry-run", "--no-redact"},
                                               {"status", "--json"},
                                               {"usage", "--json"}}) {
    CliResult r = RunWendry(args, options);
    out += "$ " + args[0] + (args.size() > 2 ? " " + args[2] : "") + " -> " +
           std::to_string(r.status) + "\n" + r.out + r.err;
  }
  return out;
}

TEST(SummaryCacheTest, UnchangedLogsAreAnsweredWithoutBeingRead) {
  Home home;
  std::string cold = answers();
  ASSERT_NE(cold.find("Would redact 1 secret (1 github) in 1 file"), std::string::npos) << cold;
  ASSERT_NE(cold.find("\"input_tokens\": 1000"), std::string::npos) << cold;
  ASSERT_TRUE(std::filesystem::exists(home.cache_file()));

  // The log is now other bytes under the same key: what the commands say can only come from
  // the cache. This is the trade-off of a cache keyed on stat: a log rewritten in place at
  // the same size with its time set back is not seen to change.
  replaceKeepingKey(home.log);
  EXPECT_EQ(answers(), cold);

  // With the cache turned off, the log is read: it has no messages now.
  CliResult r = RunWendry({"sync", "--dry-run"}, CliOptions{.env = {{"WENDRY_NO_CACHE", "1"}}});
  EXPECT_EQ(r.out, "Found 1 session file(s)\nNo valid sessions to sync\n");
}

TEST(SummaryCacheTest, AChangeOfAnyPartOfTheKeyIsReadAgain) {
  struct Case {
    const char* name;
    void (*change)(const std::string& log, const std::string& replacement);
  };
  // Each replacement is a log of the same size with its reply on another day.
  const Case cases[] = {
      {"size",
       [](const std::string& log, const std::string& replacement) {
         std::FILE* f = std::fopen(log.c_str(), "w");
         std::fputs((replacement + "\n").c_str(), f);
         std::fclose(f);
         setTime(log);
       }},
      {"modification time",
       [](const std::string& log, const std::string& replacement) {
         std::FILE* f = std::fopen(log.c_str(), "w");
         std::fputs(replacement.c_str(), f);
         std::fclose(f);
         setTime(log, "2025-02-01 12:00:01");
       }},
      {"inode, by a copy renamed over the log",
       [](const std::string& log, const std::string& replacement) {
         std::string copy = log + ".new";
         std::FILE* f = std::fopen(copy.c_str(), "w");
         std::fputs(replacement.c_str(), f);
         std::fclose(f);
         setTime(copy);
         std::filesystem::rename(copy, log);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    CliOptions utc{.env = {{"TZ", "UTC0"}}};
    CliResult r = RunWendry({"usage", "--json"}, utc);
    ASSERT_NE(r.out.find("\"day\": \"2025-01-15\""), std::string::npos) << r.out << r.err;
    std::string replacement = logAt("2025-01-16T10:30:00.000Z");
    ASSERT_EQ(replacement.size(), ReadAll(home.log).size());
    c.change(home.log, replacement);
    r = RunWendry({"usage", "--json"}, utc);
    EXPECT_NE(r.out.find("\"day\": \"2025-01-16\""), std::string::npos) << r.out << r.err;
    r = RunWendry({"sync", "--dry-run"}, utc);
    EXPECT_NE(r.out.find("s1.jsonl (2 messages, 1020 tokens)"), std::string::npos) << r.out;
  }
}

TEST(SummaryCacheTest, ABrokenCacheFileIsIgnoredAndWrittenAnew) {
  struct Case {
    const char* name;
    std::string (*damage)(const std::string& good);
  };
  const Case cases[] = {
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
      {"one byte changed",
       [](const std::string& good) {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x20;
         return bad;
       }},
      {"empty", [](const std::string&) { return std::string(); }},
      {"not a cache file", [](const std::string&) { return std::string("{\"files\":[]}\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    std::string cold = answers();
    std::string good = ReadAll(home.cache_file());
    ASSERT_FALSE(good.empty());
    home.WriteFile(".cache/wendry/summaries.bin", c.damage(good));
    EXPECT_EQ(answers(), cold);  // read from the log, nothing said of the cache
    // Written anew: it answers for the log again.
    replaceKeepingKey(home.log);
    EXPECT_EQ(answers(), cold);
  }
}

TEST(SummaryCacheTest, LocalDaysComeRightFromAWarmCacheInAnyZone) {
  Home home;
  // Replies of 1, 10, 100 and 1,000 input tokens near midnight in one zone or another.
  std::string log;
  int tokens = 1;
  for (const char* time : {"2025-03-09T23:30:00Z", "2025-03-10T00:10:00Z", "2025-03-10T18:10:00Z",
                           "2025-03-10T18:20:00Z"}) {
    log += std::string(R"({"type":"assistant","timestamp":")") + time +
           R"(","message":{"model":"claude-opus-4-5","usage":{"input_tokens":)" +
           std::to_string(tokens) + "}}}\n";
    tokens *= 10;
  }
  home.WriteFile(kLogName, log);
  setTime(home.log);
  // Each day of the report with its input tokens.
  auto days = [](const std::string& tz) {
    CliResult r = RunWendry({"usage", "--json"}, CliOptions{.env = {{"TZ", tz}}});
    auto doc = json::Parse(r.out);
    if (!doc || doc->Find("rows") == nullptr) {
      return "not JSON: " + r.out + r.err;
    }
    std::string out;
    for (const json::Value& row : doc->Find("rows")->as_array()) {
      out += row.Find("day")->as_string() + " " + row.Find("input_tokens")->number_literal() + "\n";
    }
    return out + r.err;
  };
  ASSERT_EQ(days("UTC0"), "2025-03-09 1\n2025-03-10 1110\n");
  replaceKeepingKey(home.log);
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zones: "ABC-5:45" is 5 hours 45 minutes east of UTC, "ABC3:30" 3 hours 30 west.
  const Case cases[] = {
      {"UTC0", "2025-03-09 1\n2025-03-10 1110\n"},
      {"ABC-5:45", "2025-03-10 111\n2025-03-11 1000\n"},
      {"ABC3:30", "2025-03-09 11\n2025-03-10 1100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(days(c.tz), c.want);
  }
}

TEST(SummaryCacheTest, ACacheThatCannotBeWrittenIsNoError) {
  Home home;
  std::string cold = answers();
  // A cache directory below a regular file can't be created, whoever runs the test.
  home.WriteFile("not-a-directory", "");
  CliOptions blocked{.env = {{"XDG_CACHE_HOME", home.path() + "/not-a-directory/cache"}}};
  EXPECT_EQ(answers(blocked), cold);
  EXPECT_EQ(answers(blocked), cold);
}

TEST(SummaryCacheTest, EntriesOfRemovedLogsAreDropped) {
  Home home;
  std::string other = home.WriteFile(".claude/projects/-home-me-app/gone-log.jsonl",
                                     logAt("2025-01-16T10:30:00.000Z"));
  setTime(other);
  answers();
  ASSERT_NE(ReadAll(home.cache_file()).find("gone-log.jsonl"), std::string::npos);
  std::filesystem::remove(other);
  // A change elsewhere makes the run write the cache.
  home.WriteFile(kLogName, logAt("2025-01-15T10:30:00.000Z") + "\n");
  setTime(home.log);
  answers();
  std::string cache = ReadAll(home.cache_file());
  EXPECT_EQ(cache.find("gone-log.jsonl"), std::string::npos);
  EXPECT_NE(cache.find("s1.jsonl"), std::string::npos);
}

// The warning of logs Claude Code is about to delete goes by the modification times the
// walk found, on a cold run and on a warm one alike, and follows a log whose time changes.
TEST(SummaryCacheTest, TheCleanupWarningGoesByTheTimesFound) {
  Home home;  // its log last changed long past Claude Code's 30 days
  std::string young =
      home.WriteFile(".claude/projects/-home-me-app/s2.jsonl", logAt("2025-01-16T10:30:00.000Z"));
  setTime(young, "2 days ago");
  // The warning each of `sync --dry-run` and `status` ends with.
  auto warnings = [] {
    std::string out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "--dry-run"}, {"status"}}) {
      CliResult r = RunWendry(args);
      EXPECT_EQ(r.status, 0) << r.err;
      size_t at = r.out.find("Warning: Claude Code");
      out += args[0] + ": " + (at == std::string::npos ? "none\n" : r.out.substr(at));
    }
    return out;
  };
  auto warning = [&](const std::string& logs) {
    return "Warning: Claude Code deletes session logs 30 days after their last change, and " +
           logs + " within a week (the first within a day).\n" +
           "To keep them longer, set a larger \"cleanupPeriodDays\" in " + home.path() +
           "/.claude/settings.json.\n";
  };
  const std::string one = warning("1 log not on the service yet goes");
  for (const char* run : {"cold", "warm"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(warnings(), "sync: " + one + "status: " + one);
  }
  setTime(young, "40 days ago");
  const std::string two = warning("2 logs not on the service yet go");
  for (const char* run : {"after the change", "warm"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(warnings(), "sync: " + two + "status: " + two);
  }
}

}  // namespace
}  // namespace wendry
