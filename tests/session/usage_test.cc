/*
 * Checks that the token usage read from JSONL logs agrees with the session summary's counts. Logs
 * built as text are written to a temporary directory and read back by ReadLogUsage, which sums
 * tokens by model and by the period a callback gives, or by ReadReplyUsage, which hands replies to
 * a callback. What they return is held against hand-written values and against ParseJSONLFile's
 * reading of the same log. Fixture logs and a missing path complete the checks.
 */
#include "session/usage.h"

#include "base/files.h"
#include "base/time.h"
#include "session/find_files.h"
#include "session/jsonl.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendry {
namespace {

// Periods of whole UTC days; -1 for a reply without a time.
const auto utcDay = [](const Time& t) -> int64_t {
  if (t.IsZero()) {
    return -1;
  }
  // Integer division rounds toward zero, so seconds before 1970 are first lowered by 86399 to get
  // the floor: -86401 becomes -172800 / 86400 = -2, where plain division would give -1.
  return t.unix_seconds >= 0 ? t.unix_seconds / 86400 : (t.unix_seconds - 86399) / 86400;
};

constexpr int64_t kJan15 = 20103;  // 2025-01-15 as days since 1970-01-01

// One text per row, so a mismatch shows the whole list.
std::string describe(const std::vector<UsageRow>& rows) {
  std::string out;
  for (const UsageRow& row : rows) {
    ScanTokens t = row.tokens.Value();
    // A row reads "20103 [claude-a] 5/3/0/0": input, output, cache creation, cache read. The
    // brackets keep an empty model visible.
    out += std::to_string(row.period) + " [" + row.model + "] " + std::to_string(t.input) + "/" +
           std::to_string(t.output) + "/" + std::to_string(t.cache_creation) + "/" +
           std::to_string(t.cache_read) + "\n";
  }
  return out;
}

// Builds one assistant record with its newline. An empty time, model or id leaves that member out.
// The request id is derived from the message id, so two calls with "m1" describe the same reply.
// `usage` is pasted in as raw JSON and must be a complete object.
std::string line(const std::string& time, const std::string& model, const std::string& id,
                 const std::string& usage) {
  std::string record = R"({"type":"assistant")";
  if (!time.empty()) {
    record += R"(,"timestamp":")" + time + "\"";
  }
  if (!id.empty()) {
    record += R"(,"requestId":"r-)" + id + "\"";
  }
  record += R"(,"message":{)";
  if (!id.empty()) {
    record += R"("id":")" + id + "\",";
  }
  if (!model.empty()) {
    record += R"("model":")" + model + "\",";
  }
  return record + R"("usage":)" + usage + "}}\n";
}

TEST(LogUsageTest, RepliesCountOnceAsTheSummaryCountsThem) {
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  };
  const std::string in5 = R"({"input_tokens":5,"output_tokens":3})";
  // In the first case m1 counts 278 output tokens, not 3 + 278, and stays on January 15 although
  // its last line is from the 16th. Under another request m1 adds up instead: 5 + 1 = 6 input. In
  // the timestamp case m2 and the reply without an id are both undated, so they share the row 10/6
  // under -1. In the last case 10:00+02:00 is 08:00 UTC, still January 15, and its row comes first
  // though its line is last.
  const Case cases[] = {
      {"a reply over lines: the last line's counts and model, the first line's time",
       line("2025-01-15T23:59:59Z", "claude-a", "m1", in5) +
           R"({"type":"user","timestamp":"2025-01-16T00:00:01Z","message":{"content":"x"}})"
           "\n" +
           line("2025-01-16T00:00:02Z", "claude-b", "m1",
                R"({"input_tokens":5,"output_tokens":278,"cache_creation_input_tokens":100,)"
                R"("cache_read_input_tokens":900})"),
       std::to_string(kJan15) + " [claude-b] 5/278/100/900\n"},
      {"the same message id under another request is another reply",
       line("2025-01-15T10:00:00Z", "claude-a", "m1", in5) +
           R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","requestId":"other",)"
           R"("message":{"id":"m1","model":"claude-a","usage":{"input_tokens":1}}})"
           "\n",
       std::to_string(kJan15) + " [claude-a] 6/3/0/0\n"},
      {"lines without an id count each",
       line("2025-01-15T10:00:00Z", "claude-a", "", in5) +
           line("2025-01-15T11:00:00Z", "claude-a", "", in5),
       std::to_string(kJan15) + " [claude-a] 10/6/0/0\n"},
      {"a top-level usage counts on every line, in place of the message's",
       R"({"type":"system","timestamp":"2025-01-15T10:00:00Z","usage":{"input_tokens":1}})"
       "\n"
       R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","usage":{"output_tokens":2},)"
       R"("message":{"id":"m","model":"claude-a","usage":{"input_tokens":100}}})"
       "\n",
       std::to_string(kJan15) + " [] 1/0/0/0\n" + std::to_string(kJan15) +
           " [claude-a] 0/2/0/0\n"},
      {"a reply's time is its first readable timestamp; none is the zero time",
       line("", "claude-a", "m1", in5) + line("2025-01-15T10:00:00Z", "claude-a", "m1", in5) +
           line("not a time", "claude-a", "m2", in5) + line("", "claude-a", "", in5),
       "-1 [claude-a] 10/6/0/0\n" + std::to_string(kJan15) + " [claude-a] 5/3/0/0\n"},
      {"replies without tokens add no row",
       line("2025-01-15T10:00:00Z", "<synthetic>", "m1",
            R"({"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0})") +
           line("2025-01-16T10:00:00Z", "claude-a", "m2", "{}"),
       ""},
      {"periods then models in order",
       line("2025-01-16T10:00:00Z", "claude-b", "m1", in5) +
           line("2025-01-16T10:00:00Z", "claude-a", "m2", in5) +
           line("2025-01-15T10:00:00+02:00", "claude-b", "m3", in5),
       std::to_string(kJan15) + " [claude-b] 5/3/0/0\n" + std::to_string(kJan15 + 1) +
           " [claude-a] 5/3/0/0\n" + std::to_string(kJan15 + 1) + " [claude-b] 5/3/0/0\n"},
  };
  auto dir = TempDir::Create("wendry-usage-*");
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir->path() + "/log.jsonl";
    // The cases share one path, so each relies on this write replacing the previous log.
    ASSERT_TRUE(WriteFile(path, c.log, 0644));
    auto rows = ReadLogUsage(path, utcDay);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(describe(*rows), c.want);
  }
}

// The usage reader passes over lines without a "usage" member unparsed; whatever the spelling
// of the member, it reports exactly what the summary's own reading reports.
TEST(LogUsageTest, TheFastReaderReportsWhatTheSummaryCounts) {
  struct Case {
    std::string name;
    std::string log;
    int64_t input;  // the input tokens counted
  };
  std::vector<Case> cases = {
      {"member name in capitals", R"({"type":"system","USAGE":{"input_tokens":3}})", 3},
      {"member name with an escaped letter",
       R"({"type":"system","\u0075sage":{"input_tokens":4}})", 4},
      {"member name with another escaped letter",
       R"({"type":"system","usa\u0067e":{"input_tokens":4}})", 4},
      {"white space before the colon",
       "{\"type\":\"system\",\"usage\" \t\r :{\"input_tokens\":5}}", 5},
      {"a longer name ending in usage", R"({"type":"system","misusage":{"input_tokens":6}})",
       0},
      {"a member named in a tool's output",
       R"({"type":"user","message":{"content":"say \"usage\": {\"input_tokens\":7}"}})", 0},
      {"the message's usage in mixed case",
       R"({"type":"assistant","message":{"id":"m","Usage":{"input_tokens":9}}})", 9},
      {"an invalid line naming usage is skipped by both",
       R"({"type":"system","usage":{"input_tokens":1}} trailing)", 0},
  };
  // The name at every offset from a sixteen-byte boundary, near the end of the line or not.
  for (size_t pad = 0; pad < 40; ++pad) {
    // The name's opening quote is at byte 1 + pad, so a pad of 15 puts it at byte 16, and 40 pads
    // run through the sixteen offsets more than twice.
    cases.push_back({"padded by " + std::to_string(pad),
                     "{" + std::string(pad, ' ') + R"("usage":{"input_tokens":1}})", 1});
    cases.push_back({"text after, padded by " + std::to_string(pad),
                     "{" + std::string(pad, ' ') + R"("usage":{"input_tokens":1},"x":")" +
                         std::string(pad, 'x') + "\"}",
                     1});
  }
  auto dir = TempDir::Create("wendry-usage-*");
  ASSERT_TRUE(dir);
  std::string path = dir->path() + "/log.jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.log + "\n", 0644));
    std::string summary_replies, fast_replies;
    // The returned callback keeps a reference to the string, which must therefore outlive the read
    // that fills it.
    auto describeInto = [](std::string& out) {
      return [&out](const ReplyUsage& r) {
        out += std::string(r.model) + " " + std::to_string(r.tokens.input) + "/" +
               std::to_string(r.tokens.output) + "\n";
      };
    };
    auto summary_reply = describeInto(summary_replies);
    auto meta = ParseJSONLFile(path, summary_reply);
    ASSERT_TRUE(meta);
    // The hand-written count anchors the summary itself; without it, two readers that missed the
    // same spelling would still agree.
    EXPECT_EQ(meta->InputTokens, c.input);
    auto fast_reply = describeInto(fast_replies);
    ASSERT_TRUE(ReadReplyUsage(path, fast_reply));
    // Comparing the joined text also checks the number and order of the replies.
    EXPECT_EQ(fast_replies, summary_replies);
  }
}

// On real logs, whatever their shape, the rows add up to the summary's token counts.
TEST(LogUsageTest, RowsAddUpToTheSummaryOnRealLogs) {
  auto logs = findJSONLFiles(testing::FixturePath("real_logs"));
  ASSERT_TRUE(logs);
  ASSERT_GT(logs->size(), 5u);
  // Stays true once a log has output tokens, so the test can't pass on logs where both sides are
  // merely zero.
  bool some_tokens = false;
  for (const std::string& log : *logs) {
    SCOPED_TRACE(log);
    auto meta = ParseJSONLFile(log);
    auto rows = ReadLogUsage(log, utcDay);
    ASSERT_TRUE(meta && rows);
    TokenSums sum;
    for (const UsageRow& row : *rows) {
      EXPECT_NE(row.period, -1);
      sum += row.tokens;
    }
    ScanTokens t = sum.Value();
    EXPECT_EQ(t.input, meta->InputTokens);
    EXPECT_EQ(t.output, meta->OutputTokens);
    EXPECT_EQ(t.cache_creation, meta->CacheCreationTokens);
    EXPECT_EQ(t.cache_read, meta->CacheReadTokens);
    some_tokens = some_tokens || t.output > 0;
  }
  EXPECT_TRUE(some_tokens);
}

TEST(LogUsageTest, AnUnreadableLogFails) {
  // A missing file must give an error, not a successful read with no rows, which is what a log
  // without tokens gives.
  auto rows = ReadLogUsage("/nonexistent/log.jsonl", utcDay);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace wendry
