// The `search` command on small trees of logs: what it prints, in which order, its filters and
// exit statuses, and `transcript --at` opening a hit it printed.
#include "base/json.h"
#include "config/config.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wendry {
namespace {

using testing::RunWendry;
using testing::TempHome;

// Builds one line of a log. The content is inserted as raw JSON, so callers pass a string with its
// quotes or an array of blocks, and type also serves as the message's role. All logs share the
// session id sess-1, so tests tell them apart by file. The doubled braces are fmt's way to write
// single ones.
std::string line(const std::string& type, const std::string& time, const std::string& content) {
  return fmt::format(
      R"({{"type":"{}","sessionId":"{}","timestamp":"{}","message":{{"role":"{}","content":{}}}}})"
      "\n",
      type, "sess-1", time, type, content);
}

// Three sessions of two projects and a sub-agent's log, at known modification times.
struct Tree : TempHome {
  Tree() {
    WriteFile(".claude/wendry-plugin-version", kVersion);
    old_log = Put("-home-me-src-app/old.jsonl", 1000,
                  line("user", "2025-05-01T09:00:00Z", R"("deploy the \"app\"")") +
                      line("assistant", "2025-05-01T09:00:03Z",
                           R"([{"type":"text","text":"Deploying now."}])"));
    // This log has four lines but three messages: "hello" is 0, the tool call is 1 and the last
    // answer is 2. The line that carries just the tool's result gets no number of its own.
    new_log = Put(
        "-home-me-src-app/new.jsonl", 3000,
        line("user", "2025-06-01T10:00:00Z", R"("hello")") +
            line(
                "assistant", "2025-06-01T10:00:02Z",
                R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make deploy"}}])") +
            line("user", "2025-06-01T10:00:04Z",
                 R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])") +
            line("assistant", "2025-06-01T10:00:05Z",
                 R"([{"type":"text","text":"Deployed.\u001b[2J"}])"));
    // The path places this log below the session named new, yet a search treats it as a file of
    // its own, with its own modification time and message numbers.
    agent_log = Put("-home-me-src-app/new/subagents/agent-a1.jsonl", 2000,
                    line("user", "2025-06-01T10:00:01Z", R"("check the deploy log")"));
    other_log = Put("-home-me-src-other/x.jsonl", 500,
                    line("user", "2025-04-01T08:00:00Z", R"("deploy elsewhere")"));
  }

  // Sets the modification time by hand, because files written one after another would get times in
  // the order of writing. Hits are expected by falling time: 3000, 2000, 1000, 500, that is new,
  // agent, old, other. Returns the full path, with which each printed hit begins.
  std::string Put(const std::string& relative, time_t mtime, const std::string& content) {
    std::string path = WriteFile(".claude/projects/" + relative, content);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  std::string old_log, new_log, agent_log, other_log;
};

TEST(SearchCmdTest, PrintsHitsNewestSessionFirst) {
  Tree t;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // Without -i the match depends on case, so "deploy" finds neither "Deploying now." nor
  // "Deployed.". With --role user the command "make deploy" drops out too, as its hit has the role
  // tool. In the case with --since, the old log's "Deploying now." matches the expression but
  // dates from May.
  const Case cases[] = {
      {"all projects, sub-agents included",
       {"search", "-i", "deploy"},
       t.new_log + ":1  2025-06-01T10:00:02Z  tool  make deploy\n" + t.new_log +
           ":2  2025-06-01T10:00:05Z  assistant  Deployed.\x1b[2J\n" + t.agent_log +
           ":0  2025-06-01T10:00:01Z  user  check the deploy log\n" + t.old_log +
           ":0  2025-05-01T09:00:00Z  user  deploy the \"app\"\n" + t.old_log +
           ":1  2025-05-01T09:00:03Z  assistant  Deploying now.\n" + t.other_log +
           ":0  2025-04-01T08:00:00Z  user  deploy elsewhere\n"},
      {"one project by its last part, one role",
       {"search", "--project", "app", "--role", "user", "deploy"},
       t.agent_log + ":0  2025-06-01T10:00:01Z  user  check the deploy log\n" + t.old_log +
           ":0  2025-05-01T09:00:00Z  user  deploy the \"app\"\n"},
      {"a project by its path, a time",
       {"search", "--project", "/home/me/src/other", "--since", "2025-01-01", "deploy"},
       t.other_log + ":0  2025-04-01T08:00:00Z  user  deploy elsewhere\n"},
      {"since a day",
       {"search", "--since", "2025-06-01", "-e", "Deploy(ed|ing)"},
       t.new_log + ":2  2025-06-01T10:00:05Z  assistant  Deployed.\x1b[2J\n"},
      {"a single file",
       {"search", "deploy", t.old_log},
       t.old_log + ":0  2025-05-01T09:00:00Z  user  deploy the \"app\"\n"},
      {"a single sub-agent log keeps its session's project",
       {"search", "--project", "-home-me-src-app", "deploy", t.agent_log},
       t.agent_log + ":0  2025-06-01T10:00:01Z  user  check the deploy log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWendry(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole output checks the order as well as the absence of further hits.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(SearchCmdTest, WritesHitsAsJSON) {
  Tree t;
  // The text contains a quote, which has to match the decoded message, not the escaped form in the
  // log.
  auto r = RunWendry({"search", "--json", "the \"app", t.path() + "/.claude/projects"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The positions count from 0 and the end is exclusive: "deploy " takes 7 characters and the text
  // searched for has 8, so the match runs from 7 to 15.
  EXPECT_EQ(r.out, fmt::format(R"([
  {{
    "file": {},
    "session_id": "sess-1",
    "message": 0,
    "time": "2025-05-01T09:00:00Z",
    "role": "user",
    "snippet": "deploy the \"app\"",
    "matches": [
      {{
        "start": 7,
        "end": 15
      }}
    ]
  }}
]
)",
                               json::Quote(t.old_log)));
  // Even without a hit the output stays valid JSON, an empty array, and the status tells the
  // caller that nothing was found.
  auto none = RunWendry({"search", "--json", "nowhere"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "[]\n");
}

TEST(SearchCmdTest, ExitStatuses) {
  Tree t;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  // Status 2 stands for a command line that cannot be run as given. Status 1 stands for a search
  // that found nothing or a path that does not exist.
  const Case cases[] = {
      {"no hit", {"search", "nowhere"}, 1, ""},
      {"no text", {"search"}, 2, "Usage: wendry search"},
      {"a text and a regular expression",
       {"search", "-e", "a", "b", "c"},
       2,
       "Usage: wendry search"},
      {"an unknown role", {"search", "--role", "system", "x"}, 2, "Error: --role must be"},
      {"a bad time", {"search", "--since", "yesterday", "x"}, 2, "Error: --since takes"},
      {"a bad regular expression", {"search", "-e", "a(b"}, 2, "Error: bad regular expression"},
      {"an option after the text", {"search", "x", "--json"}, 2, "wendry: option --json must"},
      {"a path that is not there", {"search", "x", t.path() + "/none"}, 1, "Error finding session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunWendry(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  // A log that can't be read is reported; the others are still searched.
  ASSERT_EQ(::chmod(t.old_log.c_str(), 0), 0);
  // Root can read a file whose mode is 0, so the check is left out when access still succeeds.
  if (::access(t.old_log.c_str(), R_OK) != 0) {
    auto r = RunWendry({"search", "elsewhere"});
    // A hit was printed, and still the status is 1, because the unread log leaves the search
    // incomplete.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, t.other_log + ":0  2025-04-01T08:00:00Z  user  deploy elsewhere\n");
    EXPECT_NE(r.err.find("Warning: failed to search " + t.old_log), std::string::npos) << r.err;
  }
}

TEST(SearchCmdTest, TranscriptOpensAHit) {
  Tree t;
  // The capitalised word occurs in one message of the tree, so exactly one hit comes back.
  auto found = RunWendry({"search", "--json", "Deployed"});
  ASSERT_EQ(found.status, 0) << found.err;
  auto hits = json::Parse(found.out);
  ASSERT_TRUE(hits && hits->is_array() && hits->as_array().size() == 1) << found.out;
  const json::Value& hit = hits->as_array()[0];
  std::string file, message;
  for (const auto& [key, v] : hit.as_object()) {
    if (key == "file") {
      file = v.as_string();
    } else if (key == "message") {
      message = std::to_string(v.as_int64());
    }
  }
  ASSERT_EQ(message, "2");
  // The number goes back exactly as `search` printed it, so this fails if the two commands count
  // messages differently.
  auto text = RunWendry({"transcript", "--at", message, file});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "\n[10:00:05] ASSISTANT:\nDeployed.\x1b[2J\n");
  auto as_json = RunWendry({"transcript", "--json", "--at", "1", file});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_NE(as_json.out.find(R"("input": {)"), std::string::npos) << as_json.out;
  // "hello" is message 0. Its absence shows that --at 1 writes the chosen message without those
  // before it.
  EXPECT_EQ(as_json.out.find("hello"), std::string::npos) << as_json.out;

  // The messages are 0 to 2, so 3 is the first number past the end.
  auto past = RunWendry({"transcript", "--at", "3", file});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err, "Error: no message 3: the session has 3 (numbered from 0)\n");
  // A message number means something within one session only, so a directory is refused as wrong
  // usage.
  auto dir = RunWendry({"transcript", "--at", "1", t.path() + "/.claude/projects"});
  EXPECT_EQ(dir.status, 2);
}

}  // namespace
}  // namespace wendry
