// Token use and cost read back from the real wendry-server after the real `wendry sync`
// uploaded real logs: the service's sums agree with `wendry usage` on the same logs, follow
// deletions, keep to their user, and are costed at the price table the service was given.
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

namespace fs = std::filesystem;

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunProgram;
using wendry::testing::RunWendry;
using wendry::testing::TempHome;

std::string logIn(const ServerProcess& server, const std::string& user) {
  std::string key = server.AddUser(user);
  CliResult r = RunWendry({"login", "--url", server.url()}, CliOptions{.stdin_text = key + "\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  return key;
}

std::string numberText(const json::Value* v) {
  return v != nullptr && v->is_number() ? std::string(v->number_literal()) : "?";
}

// The counts and cost of a row or of the totals, as one line.
std::string countsOf(const json::Value& row) {
  std::string out;
  for (const char* key : {"input_tokens", "output_tokens", "cache_creation_tokens",
                          "cache_read_tokens", "total_tokens", "cost_usd"}) {
    out += " " + numberText(row.Find(key));
  }
  return out;
}

std::string namesOf(const json::Value* list, const char* member) {
  std::string out;
  if (list != nullptr && list->is_array()) {
    for (const json::Value& v : list->as_array()) {
      out += " " + (member != nullptr ? Text(v, member) : std::string(v.as_string()));
    }
  }
  return out;
}

// A usage report as lines: one per row (its key, counts, cost and, grouped by time or
// project, its models), then the totals, the models without a price and the prices' date.
// `key` names the row's key member, `models` the member of a model's name in its list
// (nullptr: the list holds names). Usage without a day is keyed "(no date)", as the client
// shows it.
std::vector<std::string> reportLines(const json::Value& report, const std::string& group,
                                     const std::string& key, const char* models) {
  std::vector<std::string> out;
  const json::Value* rows = report.Find("rows");
  if (rows == nullptr || !rows->is_array()) {
    return {"no rows: " + std::string(report.is_object() ? "" : "not an object")};
  }
  for (const json::Value& row : rows->as_array()) {
    std::string label = Text(row, key);
    if (label.empty() && group != "project" && group != "model") {
      label = "(no date)";
    }
    std::string line = label + countsOf(row);
    if (group != "model") {
      line += " models:" + namesOf(row.Find("models"), models);
    }
    out.push_back(line);
  }
  out.push_back("totals" + countsOf(*report.Find("totals")));
  out.push_back("unknown:" + namesOf(report.Find("unknown_models"), nullptr));
  out.push_back("prices " + Text(report, "prices_date"));
  return out;
}

// `wendry usage --json` on the home's logs, days in UTC as the service's.
json::Value clientUsage(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"usage", "--json"};
  args.insert(args.end(), options.begin(), options.end());
  CliResult r = RunWendry(args, CliOptions{.env = {{"TZ", "UTC"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto parsed = json::Parse(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? *parsed : json::Value();
}

Answer serviceUsage(const ServerProcess& server, const std::string& key, const std::string& query) {
  return Call(server.port(), "GET", "/api/usage" + query, key);
}

// Register `log` at `path` for the user of `key` and upload it, as sync does.
void upload(const ServerProcess& server, const std::string& key, const std::string& path,
            const std::string& log) {
  Answer reg =
      Call(server.port(), "POST", "/api/sync", key,
           R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(log.size()) + "}]}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  ASSERT_EQ(Put(Text(reg.json.Find("results")->as_array()[0], "url"), log).status, 200);
}

// The service and the client agree on every grouping, with and without bounds.
void expectSameAsClient(const ServerProcess& server, const std::string& key) {
  struct Bounds {
    std::string since, until;
  };
  for (const std::string group : {"day", "week", "month", "project", "model"}) {
    for (const Bounds& b : {Bounds{}, Bounds{"2025-10-01", ""}, Bounds{"2025-09-15", "2026-02-10"},
                            Bounds{"", "2026-01-31"}}) {
      SCOPED_TRACE(group + " since " + b.since + " until " + b.until);
      std::vector<std::string> options = {"--by", group};
      std::string query = "?group=" + group;
      if (!b.since.empty()) {
        options.insert(options.end(), {"--since", b.since});
        query += "&since=" + b.since;
      }
      if (!b.until.empty()) {
        options.insert(options.end(), {"--until", b.until});
        query += "&until=" + b.until;
      }
      Answer answer = serviceUsage(server, key, query);
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(Text(answer.json, "group"), group);
      EXPECT_EQ(reportLines(answer.json, group, "key", "model"),
                reportLines(clientUsage(options), group, group, nullptr));
    }
  }
}

TEST(UsageRoutes, SyncedLogsSumAsTheClientCountsThemUntilDeleted) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string alice = logIn(server, "alice");
  const std::string projects = home.path() + "/.claude/projects";
  std::error_code ec;
  fs::create_directories(projects, ec);
  fs::copy(FixturePath("real_logs"), projects, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;

  // The logs hold replies of several days, months and models, a sub-agent's among them.
  Answer days = serviceUsage(server, alice, "");
  ASSERT_EQ(days.status, 200) << days.body;
  EXPECT_EQ(Text(days.json, "group"), "day");
  ASSERT_GE(days.json.Find("rows")->as_array().size(), 5u) << days.body;
  expectSameAsClient(server, alice);

  // A session deleted on the service takes its usage with it: the sums are those of the
  // logs left.
  CliResult listed = RunWendry({"sessions", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto sessions = json::Parse(listed.out);
  ASSERT_TRUE(sessions && sessions->is_array()) << listed.out;
  std::string id, path;
  for (const json::Value& s : sessions->as_array()) {
    if (Text(s, "path").ends_with("/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl")) {
      id = Text(s, "id");
      path = Text(s, "path");
    }
  }
  ASSERT_FALSE(id.empty()) << listed.out;
  CliResult removed = RunWendry({"sessions", "rm", id});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  ASSERT_TRUE(fs::remove(path, ec)) << path;
  Answer after = serviceUsage(server, alice, "?group=model");
  EXPECT_NE(after.body, serviceUsage(server, alice, "?group=model&until=2000-01-01").body);
  EXPECT_EQ(reportLines(after.json, "model", "key", "model"),
            reportLines(clientUsage({"--by", "model"}), "model", "model", nullptr));
}

// Another user sees none of the first's usage, and adds nothing to it.
TEST(UsageRoutes, EachUserSeesTheirOwnUsageOnly) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string alice = server.AddUser("alice");
  const std::string bob = server.AddUser("bob");
  const std::string log = ReadAll(FixturePath("server/hostile.jsonl"));
  upload(server, alice, "-home-alice-proj/s1.jsonl", log);
  const std::string alice_before = serviceUsage(server, alice, "?group=project").body;

  Answer empty = serviceUsage(server, bob, "?group=project");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json.Find("rows")->as_array().size(), 0u) << empty.body;
  EXPECT_EQ(countsOf(*empty.json.Find("totals")), " 0 0 0 0 0 0");

  upload(server, bob, "-home-bob-proj/s1.jsonl", log);
  Answer bobs = serviceUsage(server, bob, "?group=project");
  EXPECT_EQ(
      reportLines(bobs.json, "project", "key", "model"),
      (std::vector<std::string>{"-home-bob-proj 2500 500 0 0 3000 0 models: claude-<b>opus</b>",
                                "totals 2500 500 0 0 3000 0", "unknown: claude-<b>opus</b>",
                                "prices " + Text(bobs.json, "prices_date")}));
  EXPECT_EQ(serviceUsage(server, alice, "?group=project").body, alice_before);
}

TEST(UsageRoutes, BadQueriesAreRefusedAndAKeyIsNeeded) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  for (const std::string query :
       {"?group=hour", "?group=Day", "?since=2026-13-01", "?until=2026-02-30", "?since=20260101",
        "?since=2026-1-01", "?until=2026-01-01T00:00:00Z", "?since=x"}) {
    SCOPED_TRACE(query);
    Answer answer = serviceUsage(server, key, query);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_FALSE(Text(answer.json, "error").empty()) << answer.body;
  }
  EXPECT_EQ(serviceUsage(server, "", "").status, 401);
  EXPECT_EQ(serviceUsage(server, "wdy_not_a_key", "").status, 401);
}

// `serve --prices` replaces the built-in table; a file that is not one stops the service
// before it listens, with the reason.
TEST(UsageRoutes, TheServiceCostsUsageAtThePriceFileItWasGiven) {
  wendry::testing::TempHome home;
  const std::string prices = home.WriteFile(
      "prices.json", R"({"date":"2030-01-02","models":{"claude-<b>opus</b>":)"
                     R"({"input":1,"output":2.5,"cache_creation":0,"cache_read":0}}})");
  ServerProcess server({"--prices", prices});
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string log = ReadAll(FixturePath("server/hostile.jsonl"));
  upload(server, key, "p/s.jsonl", log);
  Answer answer = serviceUsage(server, key, "?group=model");
  // 2,500 input tokens at $1 and 500 output tokens at $2.50 per million.
  EXPECT_EQ(reportLines(answer.json, "model", "key", "model"),
            (std::vector<std::string>{"claude-<b>opus</b> 2500 500 0 0 3000 0.00375",
                                      "totals 2500 500 0 0 3000 0.00375",
                                      "unknown:", "prices 2030-01-02"}));

  const std::string bad = home.WriteFile(
      "bad.json", R"({"date":"2030-01-02","models":{"m":{"input":-1,"output":1,"cache_creation":1,)"
                  R"("cache_read":1}}})");
  CliResult refused = RunProgram(
      WENDRY_SERVER_BIN,
      {"serve", "--listen", "127.0.0.1:0", "--data", home.path() + "/data", "--prices", bad},
      CliOptions{.timeout_seconds = 20});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "wendry-server: read " + bad +
                             ": models.m.input: expected a price in dollars with at most six "
                             "decimal places, got -1\n");
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace wendry::server::testing
