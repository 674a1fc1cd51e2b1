// `wendry mcp` as Claude Code runs it: requests on standard input, answers on standard output.
#include "base/json.h"
#include "config/config.h"
#include "config/local_config.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::RunWendry;

// Builds one tool call as a single line, since a line feed ends each message. `arguments` is
// inserted as it stands and must already be JSON; `tool` is not escaped either. `call(1,
// "list_projects", "{}")` gives a request with id 1 and an empty arguments object.
std::string call(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}\n";
}

// The expected answer to a successful tool call. `text` is quoted as a JSON string, which matters
// when it is itself JSON: its quotation marks arrive escaped. The answers are compared as text, so
// the order of the members here counts.
std::string textAnswer(int id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":)" + json::Quote(text) +
         R"(}],"isError":false}})" + "\n";
}

// GoogleTest makes a new fixture object for each test, so links, caches and recorded requests do
// not carry over from one test to another.
class MCPCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a login the command would ask for one and take the first request line as the answer.
    home_.Login("key-1", service_.url());
    // The installed plugin matches this build, so the start-up check has nothing to do.
    home_.WriteFile(".claude/wendry-plugin-version", kVersion);
  }

  // Runs one server process from start to end of input. `cwd` matters for the tools that look for
  // or write a project link.
  testing::CliResult Serve(const std::string& input, const std::string& cwd = "") {
    CliOptions options;
    options.stdin_text = input;
    options.cwd = cwd;
    return RunWendry({"mcp"}, options);
  }

  testing::TempHome home_;
  testing::LocalServer service_;
};

TEST_F(MCPCommandTest, AnswersUntilInputEnds) {
  service_.Respond("GET", "/api/projects", 200,
                   R"({"projects":[{"id":"p1","name":"a","created_at":"2025-01-15T10:30:00Z"}]})");
  // Four messages but three answers: the notification has no id and gets none. The last request
  // lacks its line feed and is answered all the same, unlike a key typed at `login`.
  auto result = Serve(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n" +
                      call(1, "list_projects", "{}") +
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            std::string(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05",)"
                        R"("capabilities":{"tools":{"listChanged":false}},)"
                        R"("serverInfo":{"name":"wendry","version":")") +
                kVersion + "\"}}}\n" +
                textAnswer(1, R"({"projects":[{"id":"p1","user_id":"","name":"a",)"
                              R"("created_at":"2025-01-15T10:30:00Z"}]})") +
                R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool: nope"}})"
                "\n");
  // Listing the projects also stores them in the local cache.
  EXPECT_NE(home_.ReadFile(".xdg/wendry/cache.json").find("\"p1\""), std::string::npos);
}

// Answers that cannot be written end the server: the client will never see them.
TEST_F(MCPCommandTest, EndsWhenAnAnswerCannotBeWritten) {
  // Two requests are sent, but one error line is expected: the server stops at the failed write
  // instead of reporting a second one.
  CliOptions options;
  options.stdin_text = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                       "\n";
  options.stdout_path = "/dev/full";
  auto r = RunWendry({"mcp"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "MCP server error: write /dev/stdout: no space left on device\n");
}

// Requests nested as deep as the reader takes are answered on a 2 MiB stack, the id sent back
// as it came; one level deeper is no JSON.
TEST_F(MCPCommandTest, DeeplyNestedRequestsAnsweredOnASmallStack) {
  // Wraps `inside` in `depth` lists: `nested(2, "1.5")` gives `[[1.5]]`.
  auto nested = [](int depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  std::string id = nested(9990, "1.5");
  CliOptions options;
  // The enclosing objects add to the depth. The first request has one around its 9990 lists, 9991
  // levels in all; the second has three (request, params, arguments), 9993 in all; the third
  // reaches 10002 and is refused.
  options.stdin_text =
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope"})" + "\n" +
      call(2, "add_rule", R"({"project_id":"p","content":)" + nested(9990, "") + "}") +
      R"({"jsonrpc":"2.0","id":)" + nested(10001, "") + R"(,"method":"nope"})" + "\n";
  // `ulimit -s` counts in KiB, so 2048 is 2 MiB. `&&` keeps wendry from running if the limit
  // cannot be set, and `exec` carries the limit over to it.
  auto r = testing::RunProgram("/bin/sh", {"-c", "ulimit -s 2048 && exec \"$0\" mcp", WENDRY_BIN},
                               options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The first answer must repeat the deep id unchanged. The second request parses and fails later,
  // at the type of `content`, so its id is known. The third cannot be parsed, which leaves `null`
  // as the id.
  EXPECT_EQ(r.out,
            R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"error":{"code":-32601,"message":"method not found"}})" + "\n" +
                R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"invalid arguments: )"
                R"(content: expected a string, got a list"}})" +
                "\n" +
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})" +
                "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MCPCommandTest, ImproveFollowsTheLinkAboveTheWorkingDirectory) {
  home_.WriteFile("work/.wendry", R"({"project_id":"p7"})");
  // The `keep` files serve to create their directories; their content is not used.
  home_.WriteFile("work/sub/keep", "");
  home_.WriteFile("other/keep", "");
  service_.Respond("POST", "/api/rules", 200, R"({"id":"r1","project_id":"p7","content":"r"})");
  service_.Respond("POST", "/api/suggestions", 200, "");

  auto linked = Serve(call(1, "improve", R"({"rule":"r"})"), home_.path() + "/work/sub");
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, textAnswer(1, "Rule added to project: r"));
  auto rules = service_.requests_for("/api/rules");
  ASSERT_EQ(rules.size(), 1u);
  auto body = json::Parse(rules[0].body);
  ASSERT_TRUE(body.has_value());
  // The call named no project, so `p7` can come just from the link file one directory up.
  EXPECT_EQ(body->Find("project_id")->as_string(), "p7");
  auto cache = json::Parse(home_.ReadFile(".xdg/wendry/cache.json"));
  ASSERT_TRUE(cache.has_value());
  // The new rule is also kept in the cache, under the id of its project.
  EXPECT_NE(cache->Find("rules")->Find("p7"), nullptr);

  // No link file was written in this directory or in the temp home above it, so the rule goes to
  // the suggestions instead. That is still a success, and the text tells the user how to link.
  auto unlinked = Serve(call(2, "improve", R"({"rule":"r"})"), home_.path() + "/other");
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out,
            textAnswer(2,
                       "Project not linked. Rule added to incoming suggestions: r\n\nUse /project "
                       "<name> to link this directory to a project."));
  EXPECT_EQ(service_.requests_for("/api/suggestions").size(), 1u);
}

TEST_F(MCPCommandTest, LinkProjectWritesTheLinkInTheWorkingDirectory) {
  service_.Respond("GET", "/api/projects", 200,
                   R"({"projects":[{"id":"p1","name":"a"},{"id":"p2","name":"b"}]})");
  service_.Respond("POST", "/api/projects", 201, R"({"id":"p3","name":"web"})");
  home_.WriteFile("work/.wendry", R"({"project_id":"p1"})");
  home_.WriteFile("work/sub/keep", "");
  const std::string sub = home_.path() + "/work/sub";

  const std::string not_found =
      "Project 'web' not found. Available projects: [a b]\n\nUse create_if_missing: 'true' to "
      "create it.";
  // Creating a project takes the exact string `true`; `yes` is treated like a missing option and
  // gets the same refusal.
  auto refused = Serve(call(1, "link_project", R"({"name":"web"})") +
                           call(2, "link_project", R"({"name":"web","create_if_missing":"yes"})"),
                       sub);
  EXPECT_EQ(refused.out, textAnswer(1, not_found) + textAnswer(2, not_found));
  EXPECT_FALSE(LoadLocalConfig(sub + "/.wendry").value_or(std::nullopt).has_value());
  // This counts every request to the path, whatever its method. Two calls make two listings, so
  // the number also shows that no project was created.
  EXPECT_EQ(service_.requests_for("/api/projects").size(), 2u);

  auto existing = Serve(call(3, "link_project", R"({"name":"b"})"), sub);
  EXPECT_EQ(existing.out, textAnswer(3, "Linked to project 'b' (ID: p2). Created .wendry file."));
  // The directory is linked to `p2` by now, so this call also shows that an existing link is
  // overwritten.
  auto created =
      Serve(call(4, "link_project", R"({"name":"web","create_if_missing":"true"})"), sub);
  EXPECT_EQ(created.out, textAnswer(4, "Linked to project 'web' (ID: p3). Created .wendry file."));

  auto link = LoadLocalConfig(sub + "/.wendry");
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_EQ((*link)->ProjectID, "p3");
  // The link in the parent directory stays at `p1`. Linking writes to the working directory
  // itself, whereas `improve` searches upwards for a link.
  auto parent = LoadLocalConfig(home_.path() + "/work/.wendry");
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  EXPECT_EQ((*parent)->ProjectID, "p1");

  // A link in the link file's place is replaced, never written through.
  const std::string target = home_.WriteFile("secret", "do not touch");
  // The link file from the calls above has to go first, because `symlink` fails when the name is
  // already in use.
  ASSERT_EQ(::unlink((sub + "/.wendry").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (sub + "/.wendry").c_str()), 0);
  auto relinked = Serve(call(5, "link_project", R"({"name":"b"})"), sub);
  EXPECT_EQ(relinked.out, textAnswer(5, "Linked to project 'b' (ID: p2). Created .wendry file."));
  EXPECT_EQ(home_.ReadFile("secret"), "do not touch");
  EXPECT_EQ(LoadLocalConfig(sub + "/.wendry").value().value().ProjectID, "p2");
}

TEST_F(MCPCommandTest, EndsWithAnErrorOnAnOverlongLine) {
  // The middle line is 10 << 20 = 10485760 spaces. Its length alone ends the server: the first
  // request has been answered by then, and the one after it gets no answer.
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n" +
                      std::string(10 << 20, ' ') + "\n" +
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                      "\n";
  auto result = Serve(input);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"
            "\n");
  // `rfind` with position 0 can match at the very start alone, so this tests for a prefix. The
  // reason after it is left open, but it must fit on one line.
  EXPECT_EQ(result.err.rfind("MCP server error: ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace wendry
