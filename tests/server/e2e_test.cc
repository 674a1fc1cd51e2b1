// The real wendry against the real wendry-server, each in its own throw-away place: the
// client logs in with a key from `user add` and runs its commands against the service.
#include "holding_relay.h"
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::TempHome;

// Log `home` in to `server` (at `url` when given) as a new user through `wendry login`; return
// the user's key.
std::string logIn(const TempHome& home, const ServerProcess& server, const std::string& user,
                  const std::string& url = "") {
  std::string key = server.AddUser(user);
  CliResult r = RunWendry({"login", "--url", url.empty() ? server.url() : url},
                          CliOptions{.stdin_text = key + "\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Logged in successfully!"), std::string::npos) << r.out;
  (void)home;
  return key;
}

TEST(ServerEndToEnd, SyncUploadsEachLogOnceThenSkipsThemAll) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  logIn(home, server, "alice");
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  home.WriteFile(".claude/projects/p/one.jsonl", log);
  home.WriteFile(".claude/projects/q/two.jsonl", log + log);

  CliResult first = RunWendry({"sync"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\nDone: 2 uploaded\n"), std::string::npos) << first.out;

  CliResult second = RunWendry({"sync"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Done: 0 uploaded, 2 skipped (already synced)\n"), std::string::npos)
      << second.out;

  // One more line in one log: only that one goes again.
  home.WriteFile(".claude/projects/q/two.jsonl", log + log + log);
  CliResult third = RunWendry({"sync"});
  EXPECT_NE(third.out.find("Done: 1 uploaded, 1 skipped (already synced)\n"), std::string::npos)
      << third.out;
}

// What sync sent comes back: `status` tells the uploaded from the refused and the changed,
// `sessions` lists and searches them, `show` renders one as `transcript` renders the local
// log, and `rm` deletes it.
TEST(ServerEndToEnd, SyncedSessionsComeBackAndGo) {
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  std::string big;
  while (big.size() <= 2000) {
    big += log;
  }
  TempHome home;
  ServerProcess server({"--max-upload-bytes", std::to_string(big.size() - 10)});
  ASSERT_TRUE(server.running());
  logIn(home, server, "alice");
  const std::string one = home.WriteFile(".claude/projects/p/one.jsonl", log);
  const std::string two = home.WriteFile(".claude/projects/q/two.jsonl", log + log);
  const std::string refused = home.WriteFile(".claude/projects/p/big.jsonl", big);
  CliResult synced = RunWendry({"sync"});
  ASSERT_EQ(synced.status, 1) << synced.out << synced.err;

  CliResult status = RunWendry({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            fmt::format("2 logs on the service, 0 not yet synced, 1 refused\n\nRefused:\n  {}: "
                        "file too large: {} bytes, the service accepts at most {} bytes\n",
                        refused, big.size(), big.size() - 10));
  home.WriteFile(".claude/projects/q/two.jsonl", log + log + log);
  status = RunWendry({"status"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')),
            "1 logs on the service, 1 not yet synced (1 changed since), 1 refused");
  EXPECT_NE(status.out.find("  " + two + " (changed since)\n"), std::string::npos) << status.out;

  // One line per session, its id first.
  CliResult list = RunWendry({"sessions"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> ids;
  for (size_t start = 0; start < list.out.size();) {
    size_t end = list.out.find('\n', start);
    ids.push_back(list.out.substr(start, list.out.find('\t', start) - start));
    EXPECT_NE(list.out.substr(start, end - start).find("\tRename a flag\t"), std::string::npos)
        << list.out;
    start = end + 1;
  }
  ASSERT_EQ(ids.size(), 2u) << list.out;

  CliResult found = RunWendry({"sessions", "renamed"});
  EXPECT_EQ(found.status, 0) << found.err;
  // Piped, the snippet reads as the session has it: without the service's marks.
  EXPECT_NE(found.out.find("\tassistant\t"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Done & renamed."), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("\u00ab"), std::string::npos) << found.out;

  CliResult local = RunWendry({"transcript", "--json", one});
  bool shown = false;
  for (const std::string& id : ids) {
    CliResult show = RunWendry({"sessions", "show", "--json", id});
    EXPECT_EQ(show.status, 0) << show.err;
    shown = shown || show.out == local.out;
  }
  EXPECT_TRUE(shown) << local.out;

  CliResult removed = RunWendry({"sessions", "rm", ids[0], ids[0]});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out, "Removed session " + ids[0] + "\n");
  EXPECT_NE(removed.err.find("Error: failed to remove session " + ids[0] + ": API error 404"),
            std::string::npos)
      << removed.err;
  list = RunWendry({"sessions", "--json"});
  EXPECT_EQ(list.out.find(ids[0]), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(ids[1]), std::string::npos) << list.out;
}

// A log over the service's limit is refused alone, with the reason, and is never counted as
// synced: the next run offers it again.
TEST(ServerEndToEnd, ALogOverTheLimitFailsAloneAndIsNeverCountedAsSynced) {
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  std::string big;
  while (big.size() <= 2000) {
    big += log;
  }
  // Sizes that read the same rounded are given in bytes.
  const int64_t limit = static_cast<int64_t>(big.size()) - 10;
  ASSERT_LT(static_cast<int64_t>(log.size()), limit);
  TempHome home;
  ServerProcess server({"--max-upload-bytes", std::to_string(limit)});
  ASSERT_TRUE(server.running());
  const std::string key = logIn(home, server, "alice");
  home.WriteFile(".claude/projects/p/small.jsonl", log);
  home.WriteFile(".claude/projects/p/big.jsonl", big);
  const std::string refused =
      fmt::format("Error: failed to upload {}/.claude/projects/p/big.jsonl: file too large: {} "
                  "bytes, the service accepts at most {} bytes\n",
                  home.path(), big.size(), limit);

  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    CliResult r = RunWendry({"sync"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, refused + "Error: 1 file(s) not synced\n");
    EXPECT_NE(r.out.find(std::string(run) == "first" ? "\nDone: 1 uploaded, 1 failed\n"
                                                     : "\nDone: 0 uploaded, 1 skipped (already "
                                                       "synced), 1 failed\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads").size(), 1u);

  // `wendry status` learns why from the service.
  Answer files = Call(server.port(), "GET", "/api/files", key);
  EXPECT_EQ(files.body,
            fmt::format(R"({{"files":[{{"path":"{0}/.claude/projects/p/big.jsonl","size":{1},)"
                        R"("state":"refused","reason":"file too large: {1} bytes, the service )"
                        R"(accepts at most {2} bytes"}},{{"path":"{0}/.claude/projects/p/)"
                        R"(small.jsonl","size":{3},"state":"uploaded"}}]}})",
                        home.path(), big.size(), limit, log.size()));
}

// A service without room for a log says so, and the client shows why: that upload fails
// alone with the service's reason, nothing of it is kept or counted as synced, and once there
// is room the next sync uploads it. The service may know before the upload begins, or find
// out partway; the log is far larger than what the service reads of a refused body, so the
// answer has to reach the client while it is still sending. The limit on the size of the
// files the service may write stands in for a full disk; a relay holds the upload partway
// while the limit is set.
TEST(ServerEndToEnd, ALogTheServiceHasNoRoomForFailsWithTheReasonAndGoesLater) {
  const std::string piece = ReadAll(FixturePath("cli/session.jsonl"));
  std::string log;
  while (log.size() < (size_t{40} << 20)) {
    log += piece;
  }
  const rlimit most{.rlim_cur = 8 << 20, .rlim_max = RLIM_INFINITY};
  const rlimit unlimited{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
  for (bool partway : {false, true}) {
    SCOPED_TRACE(partway ? "found partway" : "known before the upload");
    TempHome home;
    ServerProcess server;
    ASSERT_TRUE(server.running());
    HoldingRelay relay(server.port(), partway ? log.size() / 2 : SIZE_MAX);
    logIn(home, server, "alice", "http://127.0.0.1:" + std::to_string(relay.port()));
    home.WriteFile(".claude/projects/p/big.jsonl", log);
    const std::string uploads = server.data_dir() + "/uploads";

    CliResult full;
    if (partway) {
      std::thread sync([&full] { full = RunWendry({"sync"}); });
      const bool held = relay.WaitHeld();
      EXPECT_TRUE(held);
      EXPECT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &most, nullptr), 0) << strerror(errno);
      relay.Release();
      sync.join();
    } else {
      ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &most, nullptr), 0) << strerror(errno);
      full = RunWendry({"sync"});
    }
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_EQ(full.err, fmt::format("Error: failed to upload {}/.claude/projects/p/big.jsonl: "
                                    "upload failed with status 507: {{\"error\":\"insufficient "
                                    "storage: no space left on device\"}}\n"
                                    "Error: 1 file(s) not synced\n",
                                    home.path()));
    EXPECT_NE(full.out.find("\nDone: 0 uploaded, 1 failed\n"), std::string::npos) << full.out;
    EXPECT_EQ(FilesBelow(uploads), std::vector<std::string>{});

    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    CliResult later = RunWendry({"sync"});
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_NE(later.out.find("\nDone: 1 uploaded\n"), std::string::npos) << later.out;
    const std::vector<std::string> stored = FilesBelow(uploads);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadAll(uploads + "/" + stored[0]), log);
  }
}

// Every kind of secret planted in a log stays on the machine: none reaches the service's
// stored files or its database, and the redacted log, registered at its redacted size, is
// skipped by the next sync.
TEST(ServerEndToEnd, SyncLeavesEverySecretOnTheMachine) {
  const std::vector<std::string> secrets = {
      "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789",
      "sk-proj-Ab3dEf0123456789GhIjKlMnOpQrSt",
      "AKIAIOSFODNN7EXAMPLE",
      "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12",
      "ghp_0123456789abcdefghijABCDEFGHIJ0123456789",
      "glpat-xY3z_AbCdEfGhIjKlMnO",
      "xoxb-1234567890-0987654321-AbCdEfGhIj",
      "AIzaSyA-1234567890abcdefghijklmnopqrstu",
      "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
      "npm_abcdefghijklmnopqrstuvwxyz0123456789",
      "pypi-AgEIcHlwaS5vcmcCJGE4ZGRlYjc1LTQ3MjAtNDk3ZC04ZjQ3LWZmYzE4NjQwMzJlMAACKl",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6y",
      "MIIEowIBAAKCAQEA7bq98sUVmkBEq",
      "bearerTok3nAbCdEf0123",
      "hunter2pass",
      "Db-Passw0rd-42",
  };
  const std::vector<std::string> contents = {
      "export ANTHROPIC_API_KEY=" + secrets[0],
      "OPENAI " + secrets[1],
      "aws_access_key_id = " + secrets[2] + "\\naws_secret_access_key = " + secrets[3],
      "git push https://" + secrets[4] + "@github.com/x/y",
      "GITLAB " + secrets[5],
      "slack " + secrets[6],
      "google " + secrets[7],
      "stripe " + secrets[8],
      "npm " + secrets[9],
      "pypi " + secrets[10],
      "jwt " + secrets[11],
      "-----BEGIN RSA PRIVATE KEY-----\\n" + secrets[12] + "\\n-----END RSA PRIVATE KEY-----",
      "curl -H \\\"Authorization: Bearer " + secrets[13] + "\\\"",
      "psql postgres://admin:" + secrets[14] + "@db.example.com/app",
      "DB_PASSWORD=" + secrets[15],
  };
  // The first line's text is the session's title and excerpt too.
  std::string log;
  for (const std::string& text : contents) {
    log += R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})" "\n";
  }
  log += ReadAll(FixturePath("cli/session.jsonl"));
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  logIn(home, server, "alice");
  home.WriteFile(".claude/projects/p/secrets.jsonl", log);

  CliResult first = RunWendry({"sync"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("\nDone: 1 uploaded\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Redacted 16 secrets (2 aws, 1 anthropic, "), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(") in 1 file\n"), std::string::npos) << first.out;

  std::string stored;
  for (const std::string& file : FilesBelow(server.data_dir())) {
    stored += ReadAll(server.data_dir() + "/" + file);
  }
  EXPECT_NE(stored.find("[REDACTED:private-key]"), std::string::npos);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }

  CliResult second = RunWendry({"sync"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Done: 0 uploaded, 1 skipped (already synced)\n"), std::string::npos)
      << second.out;
}

TEST(ServerEndToEnd, ProjectsRulesImproveAndGlobal) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = logIn(home, server, "alice");
  const std::string work = home.path() + "/work";
  const std::string elsewhere = home.path() + "/elsewhere";
  mkdir(work.c_str(), 0755);
  mkdir(elsewhere.c_str(), 0755);
  const CliOptions in_work{.cwd = work};

  EXPECT_EQ(RunWendry({"projects"}).out, "No projects found.\n");
  CliResult created = RunWendry({"project", "--create", "app"}, in_work);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("Created project 'app'\n"), std::string::npos) << created.out;
  EXPECT_NE(ReadAll(work + "/.wendry").find("\"project_id\""), std::string::npos);

  CliResult listed = RunWendry({"projects"});
  EXPECT_NE(listed.out.find("- app ("), std::string::npos) << listed.out;

  EXPECT_EQ(RunWendry({"improve", "Use tabs"}, in_work).out, "Rule added to project: Use tabs\n");
  EXPECT_EQ(RunWendry({"global", "Be brief"}, in_work).out, "Global rule added: Be brief\n");
  CliResult rules = RunWendry({"rules"}, in_work);
  ASSERT_EQ(rules.status, 0) << rules.err;
  EXPECT_EQ(rules.out,
            "Project: app\n"
            "Profiles (1):\n"
            "  - Global (global)\n"
            "Rules (2):\n"
            "  - Use tabs\n"
            "  - Be brief\n");

  CliResult suggested = RunWendry({"improve", "Check errors"}, CliOptions{.cwd = elsewhere});
  EXPECT_EQ(suggested.status, 0) << suggested.err;
  EXPECT_NE(suggested.out.find("Rule added to incoming suggestions."), std::string::npos);
  Answer pending = Call(server.port(), "GET", "/api/suggestions", key);
  ASSERT_EQ(pending.json.Find("suggestions")->as_array().size(), 1u) << pending.body;
  EXPECT_EQ(Text(pending.json.Find("suggestions")->as_array()[0], "instruction"), "Check errors");

  // Linking an existing project by name from another directory.
  CliResult linked = RunWendry({"project", "app"}, CliOptions{.cwd = elsewhere});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_NE(linked.out.find("Linked to project 'app'"), std::string::npos) << linked.out;
}

TEST(ServerEndToEnd, SkillsAndAgentsSyncWhatTheServiceHolds) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = logIn(home, server, "alice");
  const std::string content = home.WriteFile("review.md", "Review the diff.\n");
  ASSERT_EQ(server
                .Admin({"skill", "add"},
                       {"--builtin", "--description", "Reviews code", "review", content})
                .status,
            0);
  ASSERT_EQ(Call(server.port(), "POST", "/api/skills", key,
                 R"({"name":"mine","activation_triggers":"on save","content":"Mine."})")
                .status,
            201);
  ASSERT_EQ(
      server.Admin({"agent", "add"}, {"--user", "alice", "--model", "sonnet", "helper", content})
          .status,
      0);

  CliResult skills = RunWendry({"skills", "sync"});
  ASSERT_EQ(skills.status, 0) << skills.err;
  EXPECT_NE(skills.out.find("Done: 2/2 skills synced"), std::string::npos) << skills.out;
  EXPECT_EQ(home.ReadFile(".claude/skills/review/SKILL.md"),
            "---\nname: review\ndescription: >\n  Reviews code\n---\n\nReview the diff.\n");
  EXPECT_EQ(home.ReadFile(".claude/skills/mine/SKILL.md"),
            "---\nname: mine\ndescription: >\n  Triggers: on save\n---\n\nMine.");

  CliResult agents = RunWendry({"agents", "sync"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  EXPECT_EQ(home.ReadFile(".claude/agents/helper/AGENT.md"),
            "---\nname: helper\nmodel: sonnet\n---\n\nReview the diff.\n");

  CliResult list = RunWendry({"agents", "list"});
  EXPECT_EQ(list.out, "Found 1 agent(s):\n\n  helper (custom) [sonnet]\n");
}

// The output of `claude -p --output-format json` answering `result`.
std::string claudeAnswer(const std::string& result) {
  return R"({"type":"result","result":)" + json::Quote(result) +
         R"(,"total_cost_usd":0.01,"usage":{"input_tokens":10,"output_tokens":20}})";
}

TEST(ServerEndToEnd, LessonsArePushedAsPendingSuggestionsAndBlogPostsAsDrafts) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = logIn(home, server, "alice");
  ASSERT_EQ(RunWendry({"global", "Be brief"}).status, 0);
  const std::string log = home.WriteFile("logs/s.jsonl", ReadAll(FixturePath("cli/session.jsonl")));

  wendry::testing::WriteRecordingProgram(
      home.bin_dir(), "claude",
      claudeAnswer(R"({"suggestions":[{"scope":"Project","instruction":"Run tests",)"
                   R"("reasoning":"r1"},{"scope":"global","instruction":"Read first",)"
                   R"("reasoning":"r2"}]})"));
  CliResult lessons = RunWendry({"transcript", "--lessons", "--push", log});
  ASSERT_EQ(lessons.status, 0) << lessons.err;
  EXPECT_EQ(lessons.err, "Pushed 2 suggestion(s) to API\n");
  // The prompt listed the rule the user has already, fetched from the context route.
  EXPECT_NE(ReadAll(home.bin_dir() + "/claude.args").find("Be brief"), std::string::npos);
  Answer pending = Call(server.port(), "GET", "/api/suggestions", key);
  const json::Array& s = pending.json.Find("suggestions")->as_array();
  ASSERT_EQ(s.size(), 2u) << pending.body;
  EXPECT_EQ(Text(s[0], "scope"), "project");
  EXPECT_EQ(Text(s[0], "reasoning"), "r1");
  EXPECT_EQ(Text(s[1], "instruction"), "Read first");

  wendry::testing::WriteRecordingProgram(
      home.bin_dir(), "claude",
      claudeAnswer(R"({"title":"Renaming a flag","excerpt":"e","tags":["cli"],)"
                   R"("content":"## Overview"})"));
  CliResult blog = RunWendry({"transcript", "--blog", log});
  ASSERT_EQ(blog.status, 0) << blog.err;
  EXPECT_NE(blog.out.find("Blog template created: Renaming a flag"), std::string::npos) << blog.out;
  // The same post again the same day: its slug is taken.
  CliResult again = RunWendry({"transcript", "--blog", log});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("409"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace wendry::server::testing
