#include "session/summary_cache.h"

#include "base/files.h"
#include "session/find_files.h"
#include "support/cli.h"
#include "support/env.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wendry {
namespace {

// Every field of each summary, or the error.
std::string describe(const std::vector<Result<SessionMetadata>>& all) {
  std::string out;
  for (const auto& m : all) {
    if (!m) {
      out += "error " + m.error().message + "\n";
      continue;
    }
    out += m->Title + "|" + m->Excerpt + "|" + m->Tool + "|" + m->Model + "|" +
           std::to_string(m->SessionDate.unix_seconds) + "." +
           std::to_string(m->SessionDate.nanos) + "@" +
           std::to_string(m->SessionDate.offset_seconds);
    for (int64_t n : {m->DurationMinutes, m->MessageCount, m->InputTokens, m->OutputTokens,
                      m->TotalTokens, m->CacheCreationTokens, m->CacheReadTokens, m->Bytes,
                      m->RedactedBytes, m->Secrets.SizeChange}) {
      out += " " + std::to_string(n);
    }
    out += " secrets";
    for (int64_t n : m->Secrets.ByKind) {
      out += " " + std::to_string(n);
    }
    out += "\n";
  }
  return out;
}

// Every row, its sums exactly (both words).
std::string describe(const std::vector<Result<std::vector<UsageRow>>>& all) {
  std::string out;
  for (const auto& rows : all) {
    if (!rows) {
      out += "error " + rows.error().message + "\n";
      continue;
    }
    for (const UsageRow& row : *rows) {
      out += std::to_string(row.period) + " [" + row.model + "]";
      for (const SaturatingSum* s : {&row.tokens.input, &row.tokens.output,
                                     &row.tokens.cache_creation, &row.tokens.cache_read}) {
        out += " " + std::to_string(s->HighWord()) + ":" + std::to_string(s->LowWord());
      }
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// The cache must give back exactly what reading gave: each summary field, both ways of
// reading it, and usage rows down to sums past the int64 limit, slots before 1970 and replies
// without a time. The logs are then overwritten under the same keys, so what the second
// round gives can only come from the cache file.
TEST(SummaryCacheTest, GivesBackExactlyWhatTheLogsGave) {
  testing::TempHome home;
  std::string root = home.path() + "/projects";
  std::filesystem::copy(testing::FixturePath("real_logs"), root,
                        std::filesystem::copy_options::recursive);
  const std::string big = R"({"input_tokens":9223372036854775807,"output_tokens":-5})";
  home.WriteFile(
      "projects/edge/edge.jsonl",
      R"({"type":"user","timestamp":"1969-12-31T23:59:59.5+02:00","message":{"content":"token ghp_abcdefghijklmnopqrstuvwxyz0123456789 here"}})"
      "\n"
      R"({"type":"assistant","timestamp":"1969-12-31T23:50:00Z","message":{"model":"m","usage":)" +
          big +
          "}}\n"
          R"({"type":"assistant","timestamp":"1969-12-31T23:51:00Z","message":{"model":"m","usage":)" +
          big +
          "}}\n"
          R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":3}}})"
          "\n");
  auto files = findJSONLFiles(root);
  ASSERT_TRUE(files);
  std::vector<std::string> paths = *files;
  paths.push_back(root + "/missing.jsonl");
  const timespec old[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  for (const std::string& p : *files) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
  }

  std::vector<Result<std::vector<UsageRow>>> want_usage;
  auto slot_of = [](const Time& t) { return UsageSlotOf(t); };
  for (const std::string& p : paths) {
    want_usage.push_back(ReadLogUsage(p, slot_of));
  }
  std::string plain = describe(SummariseLogs(StatSessionLogs(paths)));
  std::string redacted =
      describe(SummariseLogs(StatSessionLogs(paths), nullptr, {.FindSecrets = true}));
  ASSERT_NE(plain, redacted);

  for (const std::string& p : *files) {
    auto size = std::filesystem::file_size(p);
    ASSERT_TRUE(WriteFile(p, std::string(size, '\n'), 0644));
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
  }
  std::vector<SessionLog> logs = StatSessionLogs(paths);
  EXPECT_EQ(describe(SummariseLogs(logs)), plain);
  EXPECT_EQ(describe(SummariseLogs(logs, nullptr, {.FindSecrets = true})), redacted);
  // The rows came with the summaries, read in the same pass.
  EXPECT_EQ(describe(ReadLogsUsageBySlot(logs)), describe(want_usage));
}

TEST(SummaryCacheTest, SlotsAreQuarterHoursOfUTC) {
  struct Case {
    int64_t unix_seconds;
    int64_t slot;
  };
  for (const Case& c :
       {Case{0, 0}, Case{899, 0}, Case{900, 1}, Case{-1, -1}, Case{-900, -1}, Case{-901, -2}}) {
    SCOPED_TRACE(c.unix_seconds);
    Time t;
    t.unix_seconds = c.unix_seconds;
    EXPECT_EQ(UsageSlotOf(t), c.slot);
    EXPECT_EQ(UsageSlotStart(c.slot).unix_seconds, c.slot * kUsageSlotSeconds);
  }
  EXPECT_EQ(UsageSlotOf(Time{}), kNoUsageSlot);
  EXPECT_TRUE(UsageSlotStart(kNoUsageSlot).IsZero());
}

TEST(SummaryCacheTest, TheCacheFileFollowsXDGAndCanBeTurnedOff) {
  testing::TempHome home;
  EXPECT_EQ(SummaryCachePath(), home.cache_home() + "/wendry/summaries.bin");
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> off;
    std::string want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, home.path() + "/.cache/wendry/summaries.bin"},
      {"relative", "rel", std::nullopt, home.path() + "/.cache/wendry/summaries.bin"},
      {"turned off", "/c", "1", ""},
      {"empty WENDRY_NO_CACHE", "/c", "", "/c/wendry/summaries.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    testing::ScopedEnv off("WENDRY_NO_CACHE", c.off);
    EXPECT_EQ(SummaryCachePath(), c.want);
  }
}

}  // namespace
}  // namespace wendry
