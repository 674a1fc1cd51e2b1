// The `usage` command, run as a user runs it on a small tree of logs: grouping, time zones,
// bounds, projects, prices and the output forms.
#include "base/json.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::RunWendry;
using testing::TempHome;

// One assistant line.
std::string reply(const std::string& time, const std::string& model, const std::string& id,
                  const std::string& usage) {
  // An empty id leaves out both the request id and the message id. With "m1" the line carries
  // "req-m1" and "m1", so two calls with the same id look like pieces of one reply.
  std::string ids = id.empty() ? "" : R"("requestId":"req-)" + id + R"(",)";
  std::string message_id = id.empty() ? "" : R"("id":")" + id + R"(",)";
  // The usage argument is inserted as raw JSON and must be a complete object. The closing newline
  // makes the result exactly one log line, so calls can be joined with +.
  return R"({"type":"assistant","timestamp":")" + time + R"(",)" + ids + R"("message":{)" +
         message_id + R"("model":")" + model + R"(","usage":)" + usage + "}}\n";
}

// The tree of logs every test reads, under ~/.claude/projects. Its replies, with their cost at
// list prices:
//   R1 2025-03-09T23:30Z (a Sunday) Sonnet 4.5, split over two lines with growing output:
//      1,000,000 in, 500,000 out, 2,000,000 cache write, 30,000,000 cache read = $27.00
//   R2 2025-03-10T12:00Z Opus 4.5 without a message id: 100,000 in, 200,000 out = $5.50
//   R3 2025-03-10T12:30Z Opus 4.5, top-level usage 7,000 in, 3,000 out = $0.11
//   R4 2025-03-10T03:00Z Haiku 4.5 in the session's sub-agent log: 50,000 / 60,000 = $0.35
//   R5 2025-03-17T10:00Z Haiku 4.5 in an older sub-agent log beside the sessions: 1,000 /
//      1,000 = $0.006
//   R6 2025-04-01T10:00Z an unpriced model in project beta: 10,000 / 20,000 = $0, and a
//      failed request ("<synthetic>") with no tokens.
struct Home : TempHome {
  Home() {
    // Both m1 lines repeat the same input and cache counts, and only the last output count is
    // final. R1 must come out as 500,000 output tokens, not 500,010, and its input must not
    // double. The user line between them carries no usage. In the m9 line the top-level usage wins
    // over the 999,999 inside the message.
    WriteFile(".claude/projects/-home-u-alpha/s1.jsonl",
              reply("2025-03-09T23:30:00.000Z", "claude-sonnet-4-5-20250929", "m1",
                    R"({"input_tokens":1000000,"output_tokens":10,)"
                    R"("cache_creation_input_tokens":2000000,"cache_read_input_tokens":30000000})") +
                  R"({"type":"user","timestamp":"2025-03-09T23:30:01.000Z","message":{"content":"ok"}})"
                  "\n" +
                  reply("2025-03-09T23:30:02.000Z", "claude-sonnet-4-5-20250929", "m1",
                        R"({"input_tokens":1000000,"output_tokens":500000,)"
                        R"("cache_creation_input_tokens":2000000,)"
                        R"("cache_read_input_tokens":30000000})") +
                  reply("2025-03-10T12:00:00.000Z", "claude-opus-4-5", "",
                        R"({"input_tokens":100000,"output_tokens":200000})") +
                  R"({"type":"assistant","timestamp":"2025-03-10T12:30:00.000Z",)"
                  R"("usage":{"input_tokens":7000,"output_tokens":3000},"message":{"id":"m9",)"
                  R"("model":"claude-opus-4-5","usage":{"input_tokens":999999}}})"
                  "\n");
    // Reuses the id m1 from s1.jsonl, yet the expected totals count both replies, so equal ids in
    // different logs must not be merged. The s1 directory in the path is what ties this log to its
    // session.
    WriteFile(".claude/projects/-home-u-alpha/s1/subagents/agent-abc.jsonl",
              reply("2025-03-10T03:00:00.000Z", "claude-haiku-4-5-20251001", "m1",
                    R"({"input_tokens":50000,"output_tokens":60000})"));
    // Lies directly in the project directory, with no session directory above it, so it forms a
    // session of its own named agent-1234.
    WriteFile(".claude/projects/-home-u-alpha/agent-1234.jsonl",
              reply("2025-03-17T10:00:00.000Z", "claude-haiku-4-5", "m5",
                    R"({"input_tokens":1000,"output_tokens":1000})"));
    // The "<synthetic>" reply must appear neither among a row's models nor among the unknown ones,
    // although it has no price either.
    WriteFile(".claude/projects/-home-u-beta/s2.jsonl",
              reply("2025-04-01T10:00:00.000Z", "claude-opus-4-7", "m6",
                    R"({"input_tokens":10000,"output_tokens":20000})") +
                  reply("2025-04-01T11:00:00.000Z", "<synthetic>", "m7",
                        R"({"input_tokens":0,"output_tokens":0})"));
  }
};

// Zones are given as POSIX TZ strings, which carry their own rules and need no zone database.
// Their sign is reversed: "JST-9" is nine hours ahead of UTC, and "EST5EDT" is five hours behind
// in winter.
CliOptions inZone(const std::string& tz) {
  CliOptions options;
  options.env = {{"TZ", tz}};
  return options;
}

// The JSON output as lines "key [project] in/out/cache write/cache read $cost [models]", the
// totals and the unknown models last, so a mismatch shows all of it.
std::string describe(const CliResult& r, const std::string& by) {
  // Output that does not parse is returned together with stderr, so the failed comparison shows
  // what the command really printed.
  auto doc = json::Parse(r.out);
  if (!doc || !doc->is_object()) {
    return "not JSON: " + r.out + r.err;
  }
  // Formats the four counts, their total and the cost of a row or of the totals object. Numbers
  // are taken as literals, so the way a cost is written is compared too. A field that is absent
  // shows as "?" and causes a mismatch.
  auto counts = [](const json::Value& v) {
    std::string text;
    for (const char* key :
         {"input_tokens", "output_tokens", "cache_creation_tokens", "cache_read_tokens"}) {
      const json::Value* n = v.Find(key);
      text += (text.empty() ? "" : "/") + (n ? n->number_literal() : "?");
    }
    const json::Value* total = v.Find("total_tokens");
    const json::Value* cost = v.Find("cost_usd");
    return text + " =" + (total ? total->number_literal() : "?") + " $" +
           (cost ? cost->number_literal() : "?");
  };
  // A null list gives an empty string, the same as an empty list, so "unknown []" covers both.
  auto names = [](const json::Value* list) {
    std::string text;
    for (const json::Value& m : list ? list->as_array() : json::Array{}) {
      text += (text.empty() ? "" : ",") + m.as_string();
    }
    return text;
  };
  std::string out;
  for (const json::Value& row : doc->Find("rows")->as_array()) {
    out += row.Find(by)->as_string();
    // When grouping by project the key already is the project, so it is not printed twice. In the
    // other groupings only the session rows are expected to have this field.
    if (const json::Value* project = by == "project" ? nullptr : row.Find("project")) {
      out += " " + project->as_string();
    }
    out += " " + counts(row);
    // Rows grouped by model are expected to have no models list, so those lines end after the
    // cost.
    if (const json::Value* models = row.Find("models")) {
      out += " [" + names(models) + "]";
    }
    out += "\n";
  }
  out += "total " + counts(*doc->Find("totals")) + "\n";
  out += "unknown [" + names(doc->Find("unknown_models")) + "]\n";
  return out;
}

const std::string kSonnet = "claude-sonnet-4-5-20250929";
// R1 as describe prints it, for the cases where it has a row to itself. The total is the sum of
// all four counts: 1,000,000 + 500,000 + 2,000,000 + 30,000,000 = 33,500,000.
const std::string kR1 = "1000000/500000/2000000/30000000 =33500000 $27";
// The sum of R1 to R6. Input is 1,000,000 + 100,000 + 7,000 + 50,000 + 1,000 + 10,000 = 1,168,000,
// and the cost is 27 + 5.50 + 0.11 + 0.35 + 0.006 + 0 = 32.966. Every case without bounds, a
// project or a path must end in this line, however the rows are split.
const std::string kTotal = "total 1168000/784000/2000000/30000000 =33952000 $32.966\n";
// The only model in the tree that the built-in table has no price for. Cases that filter out
// project beta expect an empty list instead.
const std::string kUnknown = "unknown [claude-opus-4-7]\n";

// Runs the same tree through each grouping and filter. Changing a reply in Home shifts the
// expected rows of many cases at once, as well as kR1 or kTotal.
TEST(UsageCmdTest, GroupsRepliesByPeriodSessionProjectAndModel) {
  Home home;
  // The by field names the JSON key that holds each row's label and must agree with --by in args.
  // It is "day" when args has no --by, since that is the default grouping.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tz;
    std::string by;
    std::string want;
  };
  // In UTC, 10 March holds R2, R3 and R4: 100,000 + 7,000 + 50,000 = 157,000 input tokens and 5.50
  // + 0.11 + 0.35 = $5.96. R1 at 23:30Z is 08:30 on Monday 10 March nine hours east, so it changes
  // both day and week there. R4 at 03:00Z is 23:00 on 9 March in New York. Weeks are labelled by
  // their Monday, so 1 April falls under 2025-03-31. A project must match by its whole name:
  // "-home-u" finds nothing, though both projects begin with it.
  const Case cases[] = {
      {"days in UTC",
       {},
       "UTC0",
       "day",
       "2025-03-09 " + kR1 + " [" + kSonnet + "]\n" +
           "2025-03-10 157000/263000/0/0 =420000 $5.96 "
           "[claude-haiku-4-5-20251001,claude-opus-4-5]\n"
           "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
           "2025-04-01 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"days nine hours east: the Sunday night reply falls on Monday",
       {},
       "JST-9",
       "day",
       "2025-03-10 1157000/763000/2000000/30000000 =33920000 $32.96 "
       "[claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" +
           "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
           "2025-04-01 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"days in New York, summer time begun: the sub-agent's early reply falls on Sunday",
       {},
       "EST5EDT,M3.2.0,M11.1.0",
       "day",
       "2025-03-09 1050000/560000/2000000/30000000 =33610000 $27.35 "
       "[claude-haiku-4-5-20251001," +
           kSonnet + "]\n" +
           "2025-03-10 107000/203000/0/0 =310000 $5.61 [claude-opus-4-5]\n"
           "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
           "2025-04-01 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"weeks start on Monday",
       {"--by", "week"},
       "UTC0",
       "week",
       "2025-03-03 " + kR1 + " [" + kSonnet + "]\n" +
           "2025-03-10 157000/263000/0/0 =420000 $5.96 "
           "[claude-haiku-4-5-20251001,claude-opus-4-5]\n"
           "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
           "2025-03-31 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"weeks nine hours east",
       {"--by", "week"},
       "JST-9",
       "week",
       "2025-03-10 1157000/763000/2000000/30000000 =33920000 $32.96 "
       "[claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" +
           "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
           "2025-03-31 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"months",
       {"--by", "month"},
       "UTC0",
       "month",
       "2025-03 1158000/764000/2000000/30000000 =33922000 $32.966 "
       "[claude-haiku-4-5,claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" + "2025-04 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"sessions: a sub-agent's log counts with its session, an older one stands alone",
       {"--by", "session"},
       "UTC0",
       "session",
       "agent-1234 -home-u-alpha 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
       "s1 -home-u-alpha 1157000/763000/2000000/30000000 =33920000 $32.96 "
       "[claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" +
           "s2 -home-u-beta 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" + kTotal + kUnknown},
      {"projects",
       {"--by", "project"},
       "UTC0",
       "project",
       "-home-u-alpha 1158000/764000/2000000/30000000 =33922000 $32.966 "
       "[claude-haiku-4-5,claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" + "-home-u-beta 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n" +
           kTotal + kUnknown},
      {"models, as named in the logs",
       {"--by", "model"},
       "UTC0",
       "model",
       "claude-haiku-4-5 1000/1000/0/0 =2000 $0.006\n"
       "claude-haiku-4-5-20251001 50000/60000/0/0 =110000 $0.35\n"
       "claude-opus-4-5 107000/203000/0/0 =310000 $5.61\n"
       "claude-opus-4-7 10000/20000/0/0 =30000 $0\n" +
           kSonnet + " " + kR1 + "\n" + kTotal + kUnknown},
      {"since and until are local days, until included",
       {"--since", "2025-03-10", "--until", "2025-03-17"},
       "UTC0",
       "day",
       "2025-03-10 157000/263000/0/0 =420000 $5.96 "
       "[claude-haiku-4-5-20251001,claude-opus-4-5]\n"
       "2025-03-17 1000/1000/0/0 =2000 $0.006 [claude-haiku-4-5]\n"
       "total 158000/264000/0/0 =422000 $5.966\nunknown []\n"},
      {"until the Sunday, nine hours east: nothing that day",
       {"--until", "2025-03-09"},
       "JST-9",
       "day",
       "total 0/0/0/0 =0 $0\nunknown []\n"},
      {"since a day with nothing on it",
       {"--by", "month", "--since", "2025-03-18"},
       "UTC0",
       "month",
       "2025-04 10000/20000/0/0 =30000 $0 [claude-opus-4-7]\n"
       "total 10000/20000/0/0 =30000 $0\n" +
           kUnknown},
      {"one project",
       {"--project", "-home-u-alpha", "--by", "project"},
       "UTC0",
       "project",
       "-home-u-alpha 1158000/764000/2000000/30000000 =33922000 $32.966 "
       "[claude-haiku-4-5,claude-haiku-4-5-20251001,claude-opus-4-5," +
           kSonnet + "]\n" +
           "total 1158000/764000/2000000/30000000 =33922000 $32.966\nunknown []\n"},
      {"a project of no log", {"--project", "-home-u"}, "UTC0", "day",
       "total 0/0/0/0 =0 $0\nunknown []\n"},
      {"one sub-agent log given as the path",
       {"--by", "session", home.path() + "/.claude/projects/-home-u-alpha/s1/subagents/agent-abc.jsonl"},
       "UTC0",
       "session",
       "s1 -home-u-alpha 50000/60000/0/0 =110000 $0.35 [claude-haiku-4-5-20251001]\n"
       "total 50000/60000/0/0 =110000 $0.35\nunknown []\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // --json goes ahead of the case's own arguments because one case ends in a path, and the
    // command refuses options that follow the path.
    std::vector<std::string> args = {"usage", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = RunWendry(args, inZone(c.tz));
    EXPECT_EQ(r.status, 0);
    // An empty stderr also shows that no log in the tree gave rise to a warning.
    EXPECT_EQ(r.err, "");
    // Comparing one block of text checks the rows, their order, the totals and the unknown models
    // together.
    EXPECT_EQ(describe(r, c.by), c.want);
  }
}

// Compares the plain-text form in full, spacing included. Columns are as wide as their widest cell
// or heading, so the numbers in Home decide the layout.
TEST(UsageCmdTest, PrintsAnAlignedTableWithTheTotalAndThePrices) {
  Home home;
  CliResult r = RunWendry({"usage", "--by", "month"}, inZone("UTC0"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The table rounds costs to cents, so 32.966 shows as $32.97, while the JSON form keeps the
  // exact value. April costs $0.00 because its model has no price, which the last line points out.
  EXPECT_EQ(r.out,
            "Month        Input   Output  Cache create  Cache read  Cost (USD)\n"
            "2025-03  1,158,000  764,000     2,000,000  30,000,000      $32.97\n"
            "2025-04     10,000   20,000             0           0       $0.00\n"
            "-----------------------------------------------------------------\n"
            "Total    1,168,000  784,000     2,000,000  30,000,000      $32.97\n"
            "Estimated cost in US dollars at the built-in prices of 2025-11-24.\n"
            "Models without a price, costed at $0: claude-opus-4-7\n");

  // Only session rows get the extra Project column. The total covers the selected project alone,
  // and its cell in that column stays blank.
  r = RunWendry({"usage", "--by", "session", "--project", "-home-u-beta"}, inZone("UTC0"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Session  Project        Input  Output  Cache create  Cache read  Cost (USD)\n"
            "s2       -home-u-beta  10,000  20,000             0           0       $0.00\n"
            "---------------------------------------------------------------------------\n"
            "Total                  10,000  20,000             0           0       $0.00\n"
            "Estimated cost in US dollars at the built-in prices of 2025-11-24.\n"
            "Models without a price, costed at $0: claude-opus-4-7\n");
}

// Covers a valid table that prices only one model, then an invalid one in the same place.
TEST(UsageCmdTest, TheUsersPriceTableReplacesTheBuiltInOne) {
  Home home;
  // The absolute path of the table written next. The command repeats this path in its JSON, in the
  // table's footer and in errors.
  std::string file = home.config_home() + "/wendry/prices.json";
  // Prices are in dollars per million tokens. R6 then costs 10,000 x 1 / 1,000,000 + 20,000 x 2 /
  // 1,000,000 = 0.01 + 0.04 = $0.05.
  home.WriteFile(".xdg/wendry/prices.json", R"({"date":"2026-01-02","models":{
      "claude-opus-4-7": {"input": 1, "output": 2, "cache_creation": 0, "cache_read": 0}}})");
  // Starting at 1 April leaves only R6 and the failed request, so a single priced row remains.
  CliResult r = RunWendry({"usage", "--json", "--by", "model", "--since", "2025-04-01"},
                          inZone("UTC0"));
  EXPECT_EQ(r.status, 0);
  // The raw text is compared here, not the describe form, which pins the key order and indentation
  // as well. "since" appears because it was given, and no "until" or project filter is listed. The
  // unknown models are empty because this table does price claude-opus-4-7.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"by\": \"model\",\n"
            "  \"since\": \"2025-04-01\",\n"
            "  \"prices_date\": \"2026-01-02\",\n"
            "  \"prices_file\": \"" + file + "\",\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"model\": \"claude-opus-4-7\",\n"
            "      \"input_tokens\": 10000,\n"
            "      \"output_tokens\": 20000,\n"
            "      \"cache_creation_tokens\": 0,\n"
            "      \"cache_read_tokens\": 0,\n"
            "      \"total_tokens\": 30000,\n"
            "      \"cost_usd\": 0.05\n"
            "    }\n"
            "  ],\n"
            "  \"totals\": {\n"
            "    \"input_tokens\": 10000,\n"
            "    \"output_tokens\": 20000,\n"
            "    \"cache_creation_tokens\": 0,\n"
            "    \"cache_read_tokens\": 0,\n"
            "    \"total_tokens\": 30000,\n"
            "    \"cost_usd\": 0.05\n"
            "  },\n"
            "  \"unknown_models\": []\n"
            "}\n");

  // Everything else is unknown to that table; a broken one stops the command.
  r = RunWendry({"usage", "--by", "month"}, inZone("UTC0"));
  // Only the footer line matters here: it must name the user's table and its date in place of the
  // built-in ones.
  EXPECT_NE(r.out.find("Estimated cost in US dollars at the prices from " + file +
                       " of 2026-01-02.\n"),
            std::string::npos)
      << r.out;
  // The entry for "m" has no prices at all, and the first absent field, input, is the one
  // reported. The command must not fall back to the built-in table, so it prints no usage.
  home.WriteFile(".xdg/wendry/prices.json", R"({"date":"2026-01-02","models":{"m":{}}})");
  r = RunWendry({"usage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: read " + file + ": models.m.input: missing\n");
}

TEST(UsageCmdTest, RefusesBadOptionsAndReportsUnreadableLogs) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for a wrong command line and 1 for a path that cannot be read. 2025 is not a
  // leap year, so 29 February is refused although it has the right form, while "2025-3-1" is a
  // real day refused for its missing zeros.
  const Case cases[] = {
      {{"--by", "hour"}, 2,
       "Error: invalid --by \"hour\": give day, week, month, session, project or model\n"},
      {{"--since", "2025-02-29"}, 2,
       "Error: invalid --since \"2025-02-29\": expected a date as YYYY-MM-DD\n"},
      {{"--until", "2025-3-1"}, 2,
       "Error: invalid --until \"2025-3-1\": expected a date as YYYY-MM-DD\n"},
      {{home.path(), "--json"}, 2,
       "wendry: option --json must come before the path: wendry usage --json PATH\n"},
      {{home.path() + "/missing"}, 1,
       "Error finding session files: stat " + home.path() + "/missing: no such file or directory\n"},
  };
  // The expected error serves as the trace label, as these cases have no names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"usage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = RunWendry(args);
    EXPECT_EQ(r.status, c.status);
    // A refused run must leave stdout empty, so that a script reading it never takes an error for
    // usage data.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // A log with a line over the reader's limit is reported; the others still count.
  std::string big = home.WriteFile(".claude/projects/-home-u-beta/big.jsonl",
                                   std::string(11 << 20, 'x') + "\n");
  // Adds a log whose single line is 11 MiB long to project beta, beside s2.jsonl, and runs over
  // the whole tree.
  CliResult r = RunWendry({"usage", "--json"}, inZone("UTC0"));
  // The exit status is 1 even though the report is printed, so a caller can tell that the figures
  // may be incomplete.
  EXPECT_EQ(r.status, 1);
  // Only the start of the warning is fixed; the reader's own reason after the path is left open.
  EXPECT_TRUE(r.err.starts_with("Warning: failed to read " + big + ": ")) << r.err;
  // Cuts the description from "total" onwards. It must equal the totals of the intact tree, which
  // shows that the long log adds nothing and that the readable log beside it is not dropped.
  EXPECT_EQ(describe(r, "day").substr(describe(r, "day").find("total")), kTotal + kUnknown);
}

}  // namespace
}  // namespace wendry
