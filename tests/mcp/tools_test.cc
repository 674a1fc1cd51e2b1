// The MCP tools against a local service, in a temporary home.
#include "base/files.h"
#include "claude/skills.h"
#include "mcp/serve.h"
#include "mcp/server.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry {
namespace {

using testing::CallTool;

class MCPToolsTest : public ::testing::Test {
 protected:
  MCPServer NewServer() { return MCPServer(Config{"key-1", service_.url(), 0}, NewCache()); }
  std::string CachePathText() { return home_.config_home() + "/wendry/cache.json"; }

  testing::TempHome home_;
  testing::LocalServer service_;
};

TEST_F(MCPToolsTest, ListProjectsAnswersAndCachesTheList) {
  service_.Respond("GET", "/api/projects", 200,
                   "{\"projects\":[{\"id\":\"p2\",\"user_id\":\"u\",\"name\":\"<b>&\xe2\x80\xa8\","
                   "\"created_at\":\"2025-01-15T10:30:00.500+02:00\",\"extra\":1},"
                   "{\"id\":\"p1\",\"name\":\"a\",\"created_at\":\"2025-01-15T10:30:00Z\"}]}");
  MCPServer server = NewServer();
  EXPECT_EQ(CallTool(server, "list_projects", R"({"x":1})"),
            R"({"projects":[{"id":"p2","user_id":"u","name":"\u003cb\u003e\u0026\u2028",)"
            R"("created_at":"2025-01-15T10:30:00.5+02:00"},)"
            R"({"id":"p1","user_id":"","name":"a","created_at":"2025-01-15T10:30:00Z"}]})");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-1");

  auto cache = LoadCache();
  ASSERT_TRUE(cache.has_value());
  auto projects = cache->Projects();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects["p2"].CreatedAt.offset_seconds, 7200);
  EXPECT_EQ(projects["p1"].Name, "a");
}

TEST_F(MCPToolsTest, ListProjectsKeepsEmptyAndAbsentListsApart) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"projects":[]})", R"({"projects":[]})"},
      {R"({})", R"({"projects":null})"},
      {R"({"projects":null})", R"({"projects":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RemoveAll(CachePathText());
    service_.Respond("GET", "/api/projects", 200, c.body);
    MCPServer server = NewServer();
    EXPECT_EQ(CallTool(server, "list_projects", ""), c.want);
    // The cache is saved even when there was nothing to add.
    EXPECT_TRUE(Exists(CachePathText()));
  }
}

TEST_F(MCPToolsTest, ServiceErrorsReachTheClientUnchanged) {
  service_.Respond("GET", "/api/projects", 500, "boom\n", "text/plain");
  service_.Respond("POST", "/api/rules", 404, "");
  MCPServer server = NewServer();
  EXPECT_EQ(CallTool(server, "list_projects", ""), "error -32603: API error 500: boom\n");
  EXPECT_EQ(CallTool(server, "add_rule", R"({"project_id":"p","content":"c"})"),
            "error -32603: API error 404: ");
  EXPECT_EQ(CallTool(server, "link_project", R"({"name":"web"})"),
            "error -32603: API error 500: boom\n");
  EXPECT_FALSE(Exists(CachePathText()));
}

TEST_F(MCPToolsTest, AddRuleCachesUnderTheRequestedProject) {
  service_.Respond("POST", "/api/rules", 201,
                   R"({"id":"r1","project_id":"other","user_id":"u","content":"Use <T>",)"
                   R"("tag":"style","created_at":"2025-02-01T08:00:00.123456789Z"})");
  MCPServer server = NewServer();
  EXPECT_EQ(CallTool(server, "add_rule", R"({"project_id":"p1","content":"Use <T>"})"),
            R"({"id":"r1","project_id":"other","user_id":"u","content":"Use \u003cT\u003e",)"
            R"("tag":"style","created_at":"2025-02-01T08:00:00.123456789Z"})");
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].body, R"({"project_id":"p1","content":"Use \u003cT\u003e"})");

  auto cache = LoadCache();
  ASSERT_TRUE(cache.has_value());
  auto rules = cache->Rules();
  ASSERT_EQ(rules.count("p1"), 1u);
  ASSERT_TRUE(rules["p1"].has_value());
  ASSERT_EQ(rules["p1"]->size(), 1u);
  EXPECT_EQ((*rules["p1"])[0].ID, "r1");
  EXPECT_EQ(rules.count("other"), 0u);
}

TEST_F(MCPToolsTest, GetRulesAnswersNamesAndTextsOnly) {
  service_.Respond("GET", "/api/projects/p1/rules", 200,
                   R"({"project":{"id":"p1","name":"web"},"rules":[],"profiles":null})");
  service_.Respond("GET", "/api/projects/p2/rules", 200,
                   R"({"project":{"id":"p2","name":"api","created_at":"2025-01-01T00:00:00Z"},)"
                   R"("rules":[{"id":"r","content":"a<b"},{"content":"c"}],)"
                   R"("profiles":[{"name":"Global","is_global":true},{"name":"Team"}]})");
  MCPServer server = NewServer();
  EXPECT_EQ(CallTool(server, "get_rules", R"({"project_id":"p1"})"),
            R"({"profiles":null,"project":{"name":"web"},"rules":null})");
  EXPECT_EQ(CallTool(server, "get_rules", R"({"project_id":"p2"})"),
            R"({"profiles":["Global","Team"],"project":{"name":"api"},"rules":["a\u003cb","c"]})");
  EXPECT_FALSE(Exists(CachePathText()));
}

TEST_F(MCPToolsTest, CreateProjectAndAddGlobalRule) {
  service_.Respond("POST", "/api/projects", 200,
                   R"({"id":"p9","user_id":"u","name":"web","created_at":"2025-03-01T12:00:00Z"})");
  service_.Respond("POST", "/api/rules/global", 201, "not json");
  MCPServer server = NewServer();
  EXPECT_EQ(CallTool(server, "create_project", R"({"name":"web"})"),
            R"({"id":"p9","user_id":"u","name":"web","created_at":"2025-03-01T12:00:00Z"})");
  EXPECT_EQ(CallTool(server, "add_global_rule", R"({"rule":"Prefer <small> functions"})"),
            "Global rule added: Prefer <small> functions");

  auto cache = LoadCache();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->Projects()["p9"].Name, "web");
  auto global = service_.requests_for("/api/rules/global");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].method, "POST");
}

TEST_F(MCPToolsTest, SyncRegistersFilesAndAnswersTheResults) {
  service_.Respond("POST", "/api/sync", 201,
                   R"({"results":[{"path":"/p/a.jsonl","key":"k1","url":"https://s/u?a=1&b=2",)"
                   R"("expires_at":"soon"},{"path":"/p/b.jsonl","key":"k2","skipped":true,)"
                   R"("reason":"exists","other":1}]})");
  MCPServer server = NewServer();
  EXPECT_EQ(
      CallTool(server, "sync",
               R"({"files":[{"path":"/p/a.jsonl","size":12,"title":"T","message_count":3,)"
               R"("tool":"claude-code","tags":["x"],"unknown":true},)"
               R"({"path":"/p/b.jsonl","size":0,"title":"U","message_count":1}],"extra":1})"),
      R"([{"path":"/p/a.jsonl","key":"k1","url":"https://s/u?a=1\u0026b=2","expires_at":"soon"},)"
      R"({"path":"/p/b.jsonl","key":"k2","skipped":true,"reason":"exists"}])");
  auto requests = service_.requests_for("/api/sync");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"files":[{"path":"/p/a.jsonl","size":12,"title":"T","tool":"claude-code",)"
            R"("message_count":3,"tags":["x"]},)"
            R"({"path":"/p/b.jsonl","size":0,"title":"U","message_count":1}]})");
}

// A log the server can read goes redacted: registered at its redacted size and uploaded by the
// server itself, so no upload address for its raw bytes is handed out.
TEST_F(MCPToolsTest, SyncUploadsReadableLogsRedacted) {
  const std::string log =
      R"({"type":"user","message":{"role":"user","content":"id AKIAIOSFODNN7EXAMPLE"}})" "\n";
  const std::string redacted =
      R"({"type":"user","message":{"role":"user","content":"id [REDACTED:aws]"}})" "\n";
  const std::string path = home_.WriteFile("p/a.jsonl", log);
  service_.Respond("POST", "/api/sync", 200,
                   R"({"results":[{"path":")" + path + R"(","key":"k1","url":")" +
                       service_.url() + R"(/upload/k1","expires_at":"soon"}]})");
  service_.Respond("PUT", "/upload/k1", 200, "");
  MCPServer server = NewServer();
  std::string got = CallTool(
      server, "sync",
      R"({"files":[{"path":")" + path + R"(","size":1,"title":"T","message_count":1}]})");
  EXPECT_EQ(got, R"([{"path":")" + path +
                     R"(","key":"k1","reason":"uploaded with its secrets redacted"}])");
  auto registered = service_.requests_for("/api/sync");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].body.find(R"("size":)" + std::to_string(redacted.size()) + ","),
            std::string::npos)
      << registered[0].body;
  auto uploads = service_.requests_for("/upload/k1");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, redacted);
}

TEST_F(MCPToolsTest, SyncReportsUnusableAnswers) {
  const std::string args = R"({"files":[{"path":"a","size":1,"title":"t","message_count":1}]})";
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {200, "{}", "null"},
      {399, R"({"results":[]})", "[]"},
      {400, "no", "error -32603: API error 400: no"},
      {200, "not json", "error -32603: failed to parse sync results: "},
      {200, R"({"results":[{"skipped":"yes"}]})", "error -32603: failed to parse sync results: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service_.Respond("POST", "/api/sync", c.status, c.body);
    MCPServer server = NewServer();
    std::string got = CallTool(server, "sync", args);
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << got;
  }
}

TEST_F(MCPToolsTest, SyncSkillsWithNothingToSyncCreatesNothing) {
  for (const char* body : {"[]", "null"}) {
    SCOPED_TRACE(body);
    service_.Respond("GET", "/api/skills", 200, body);
    MCPServer server = NewServer();
    EXPECT_EQ(CallTool(server, "sync_skills", ""), "No skills to sync");
    EXPECT_FALSE(Exists(home_.path() + "/.claude/skills"));
  }
  service_.Respond("GET", "/api/agents", 401, "denied");
  MCPServer server = NewServer();
  std::string got = CallTool(server, "sync_agents", "");
  EXPECT_EQ(got.rfind("error -32603: failed to fetch agents: ", 0), 0u) << got;
}

TEST_F(MCPToolsTest, SyncSkillsWritesWhatItCanAndListsTheRest) {
  service_.Respond("GET", "/api/skills", 200,
                   R"([{"id":"1","name":"alpha","description":"First","content":"A body"},)"
                   R"({"id":"2","name":"..","content":"climbs out"},)"
                   R"({"id":"3","name":"broken","content":"B"},)"
                   R"({"id":"4","name":"team/beta","activation_triggers":"t","content":"C"}])");
  // A directory where broken's SKILL.md belongs makes that one write fail.
  std::string skills = home_.path() + "/.claude/skills";
  ASSERT_TRUE(MkdirAll(skills + "/broken/SKILL.md", 0755).has_value());
  home_.WriteFile(".claude/skills/mine/SKILL.md", "kept");

  MCPServer server = NewServer();
  std::string got = CallTool(server, "sync_skills", "");
  std::string head = "Synced 2/4 skills to " + skills + "\nErrors:\n..: ";
  EXPECT_EQ(got.substr(0, head.size()), head) << got;
  EXPECT_NE(got.find("\nbroken: "), std::string::npos) << got;
  EXPECT_EQ(got.find("\nbroken: ", got.find("\nbroken: ") + 1), std::string::npos) << got;

  Skill alpha{"1", "alpha", "First", std::nullopt, "A body", false};
  EXPECT_EQ(home_.ReadFile(".claude/skills/alpha/SKILL.md"), BuildSkillFile(alpha));
  Skill beta{"4", "team/beta", std::nullopt, "t", "C", false};
  EXPECT_EQ(home_.ReadFile(".claude/skills/team/beta/SKILL.md"), BuildSkillFile(beta));
  EXPECT_EQ(home_.ReadFile(".claude/skills/mine/SKILL.md"), "kept");
  EXPECT_FALSE(Exists(home_.path() + "/.claude/SKILL.md"));
}

TEST_F(MCPToolsTest, SyncAgentsRewritesItsFilesAndLeavesTheRest) {
  service_.Respond("GET", "/api/agents", 200,
                   R"([{"id":"1","name":"reviewer","model":"opus","content":"Review."}])");
  home_.WriteFile(".claude/agents/reviewer/notes.txt", "mine");
  home_.WriteFile(".claude/agents/reviewer/AGENT.md", "old text that is longer than the new one");
  home_.WriteFile(".claude/agents/orphan/AGENT.md", "orphan");
  std::string agents = home_.path() + "/.claude/agents";
  Agent reviewer{"1", "reviewer", std::nullopt, "opus", "Review.", false};

  MCPServer server = NewServer();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(CallTool(server, "sync_agents", ""), "Synced 1/1 agents to " + agents);
    EXPECT_EQ(home_.ReadFile(".claude/agents/reviewer/AGENT.md"), BuildAgentFile(reviewer));
  }
  EXPECT_EQ(home_.ReadFile(".claude/agents/reviewer/notes.txt"), "mine");
  EXPECT_EQ(home_.ReadFile(".claude/agents/orphan/AGENT.md"), "orphan");
}

TEST_F(MCPToolsTest, NewServerFallsBackToEmptyConfigurationAndCache) {
  home_.WriteFile(".xdg/wendry/cache.json", "oops");
  {
    MCPServer server = MCPServer::New();
    EXPECT_EQ(CallTool(server, "list_projects", ""),
              "error -32603: not logged in - run 'wendry login' first");
  }
  home_.Login("key-2", service_.url());
  service_.Respond("GET", "/api/projects", 200, R"({"projects":[{"id":"p1","name":"a"}]})");
  MCPServer server = MCPServer::New();
  EXPECT_EQ(CallTool(server, "list_projects", "").substr(0, 14), R"({"projects":[{)");
  EXPECT_EQ(service_.requests().back().Header("X-API-Key"), "key-2");
  // The unreadable cache was dropped and replaced by the first save.
  auto cache = LoadCache();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->Projects().count("p1"), 1u);
}

}  // namespace
}  // namespace wendry
