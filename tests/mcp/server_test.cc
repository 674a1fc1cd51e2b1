/*
 * Sends JSON-RPC lines to an in-process MCPServer and compares the answers, for the most part byte
 * for byte. HandleLine takes one line and returns its answer; Serve runs the whole read loop over
 * temporary files, for the tests about line ends and length; CallTool wraps a tool name and
 * arguments and reduces the answer to a short text. The server gets a default Config, so a service
 * tool whose arguments pass the checks stops at the missing login, and no service is needed.
 */
#include "mcp/server.h"

#include "mcp/serve.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry {
namespace {

using testing::Serve;

// Built around kVersion so that a new version needs no change here. The first literal is made a
// std::string because two character pointers cannot be added.
const std::string kInitializeResult =
    std::string(R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false}},)"
                R"("serverInfo":{"name":"wendry","version":")") +
    kVersion + R"("}})";

std::string parseError() {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
         "\n";
}

std::string notFound(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"error":{"code":-32601,"message":"method not found"}})" + "\n";
}

// The id is spliced in as raw JSON, so a text id must bring its own quotes: initialized("1")
// yields "id":1, while initialized(R"("a")") yields "id":"a". The line end is part of the answer.
std::string initialized(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + kInitializeResult +
         "}\n";
}

// gtest builds a new fixture, and so a new server, for each test. The rows of a table share one
// server, so their answers must not depend on the rows before.
class MCPServerTest : public ::testing::Test {
 protected:
  MCPServer server_{Config{}, NewCache()};
};

// An empty want means no answer at all, not even a line end. Several rows leave out "jsonrpc" and
// are still served, so the member is not required.
TEST_F(MCPServerTest, AnswersEachLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // Ids are decoded and written anew, not echoed as text. Numbers pass through a double: 7.0
  // becomes 7, 1e2 becomes 100, and 9007199254740993, which is 2^53 + 1 and has no double of its
  // own, becomes 9007199254740992. 1e400 is beyond the largest double, about 1.8e308, and spoils
  // the whole line. Object ids come back with sorted keys and the last of two equal keys. A null
  // line acts as a request without id or method, whereas a batch, a string or a second value on
  // the line is a parse error.
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       initialized("1")},
      {"text id", R"({"jsonrpc":"2.0","id":"a","method":"initialize"})", initialized(R"("a")")},
      {"id 7.0 as 7", R"({"id":7.0,"method":"initialize"})", initialized("7")},
      {"id beyond 2^53", R"({"id":9007199254740993,"method":"initialize"})",
       initialized("9007199254740992")},
      {"id in exponent form", R"({"id":1e2,"method":"initialize"})", initialized("100")},
      {"negative zero id", R"({"id":-0,"method":"initialize"})", initialized("-0")},
      {"object id sorted, last duplicate kept",
       R"({"id":{"b":1,"a":[true,null,1.50],"b":2},"method":"initialize"})",
       initialized(R"({"a":[true,null,1.5],"b":2})")},
      {"escaped id text", "{\"id\":\"<a&b>\xe2\x80\xa8\",\"method\":\"initialize\"}",
       initialized(R"("\u003ca\u0026b\u003e\u2028")")},
      {"keys match regardless of case", R"({"ID":4,"Method":"initialize"})", initialized("4")},
      {"later member wins", R"({"id":1,"id":null,"method":"x","method":"initialize"})",
       initialized("null")},
      {"method names are case-sensitive", R"({"id":2,"method":"Initialize"})", notFound("2")},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"other notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       notFound("null")},
      {"ping", R"({"jsonrpc":"2.0","id":3,"method":"ping"})", notFound("3")},
      {"JSON null line", "null", notFound("null")},
      {"bad json", "{bad json", parseError()},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", parseError()},
      {"text after the value", R"({"id":1,"method":"initialize"} {})", parseError()},
      {"numeric method", R"({"id":1,"method":5})", parseError()},
      {"number out of range", R"({"id":1e400,"method":"initialize"})", parseError()},
      {"one blank", " ", parseError()},
      {"string line", R"("initialize")", parseError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_.HandleLine(c.line), c.want);
  }
}

TEST_F(MCPServerTest, ServesLinesInOrderUntilEndOfInput) {
  // Covers the line ends: empty lines give no answer, although HandleLine answers a single blank
  // with a parse error; a line ending in \r\n is served; a bad line is answered without stopping
  // the loop; and the last request counts without its line end. The notification is silent too, so
  // three answers remain.
  std::string input =
      "\n"
      R"({"id":1,"method":"initialize"})"
      "\r\n"
      "\n"
      R"({"method":"notifications/initialized"})"
      "\n"
      "{bad json\n"
      R"({"id":2,"method":"ping"})";  // the last line lacks its line end
  auto served = Serve(server_, input);
  ASSERT_TRUE(served.status.has_value()) << served.status.error().message;
  EXPECT_EQ(served.out, initialized("1") + parseError() + notFound("2"));
}

TEST_F(MCPServerTest, EndsAtALineOfTenMebibytes) {
  // Pad an initialize request to exactly the longest line that is still served.
  std::string head = R"({"id":1,"method":"initialize","params":{"pad":")";
  std::string tail = R"("}})";
  // The head is 47 bytes and the tail 3, so the padding is kMCPMaxLine - 51 and the line, not
  // counting its line end, is kMCPMaxLine - 1 long.
  std::string longest = head + std::string(kMCPMaxLine - 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(longest.size(), kMCPMaxLine - 1);

  auto served = Serve(server_, longest + "\n" + R"({"id":2,"method":"initialize"})" + "\n");
  ASSERT_TRUE(served.status.has_value()) << served.status.error().message;
  EXPECT_EQ(served.out, initialized("1") + initialized("2"));

  // One byte more than the longest line served. It is not JSON either, yet the expected outcome is
  // kTooLong and not a parse error, so length is judged before content. The answer already given
  // stays, and request 2 behind the long line gets none because the loop has ended.
  std::string too_long(kMCPMaxLine, 'x');
  served = Serve(server_, R"({"id":1,"method":"initialize"})"
                          "\n" +
                              too_long + "\n" + R"({"id":2,"method":"initialize"})" + "\n");
  ASSERT_FALSE(served.status.has_value());
  EXPECT_EQ(served.status.error().kind, ErrorKind::kTooLong);
  EXPECT_EQ(served.out, initialized("1"));
}

// The whole list is compared as bytes, so tool order and wording are fixed as well. Properties are
// sorted by name, as content before project_id, while "required" keeps its own order with
// project_id first. Tools without arguments have empty properties and no "required". The cursor is
// ignored and everything comes in one answer. Texts containing )" need the R"j( delimiter, because
// those two characters would end a plain raw string.
TEST_F(MCPServerTest, ListsTheCatalogue) {
  // clang-format off
  const std::string want =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"add_rule","description":"Store a rule for a project. Use this when you learn a preference, notice a mistake, or want to remember something for future sessions.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"j("content":{"type":"string","description":"The rule content to store (e.g., 'Authentication uses JWT tokens stored in httpOnly cookies')"},)j"
      R"("project_id":{"type":"string","description":"The project UUID to store the rule for"}},)"
      R"("required":["project_id","content"]}},)"
      R"({"name":"get_rules","description":"Retrieve all stored rules for a project. Call this at the start of a session to load context about the project.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("project_id":{"type":"string","description":"The project UUID to retrieve rules for"}},)"
      R"("required":["project_id"]}},)"
      R"({"name":"create_project","description":"Create a new project or get an existing one by name. Returns the project with its UUID.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"j("name":{"type":"string","description":"The project name (e.g., 'wendry', 'my-app')"}},)j"
      R"("required":["name"]}},)"
      R"({"name":"list_projects","description":"List all projects for the authenticated user.",)"
      R"("inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"improve","description":"Add a rule to the current project. If the project is not linked, adds to incoming suggestions and tells the user. Use /project to link first.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("rule":{"type":"string","description":"The rule to add to the project"}},)"
      R"("required":["rule"]}},)"
      R"({"name":"link_project","description":"Link the current directory to a Wendry project. Creates a .wendry file. If the project doesn't exist, prompts to create it.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("create_if_missing":{"type":"string","description":"Set to 'true' to create the project if it doesn't exist"},)"
      R"("name":{"type":"string","description":"The project name to link to"}},)"
      R"("required":["name"]}},)"
      R"({"name":"add_global_rule","description":"Add a rule to the user's global profile. Global rules apply across all projects.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("rule":{"type":"string","description":"The rule to add to the global profile"}},)"
      R"("required":["rule"]}},)"
      R"({"name":"sync","description":"Get pre-signed URLs for uploading session files to storage. Returns URLs that can be used with curl to upload files directly. Files that already exist with the same size are skipped.",)"
      R"("inputSchema":{"type":"object","properties":{)"
      R"("files":{"type":"array","description":"List of files to sync. Each item should be an object with: 'path' (local file path), 'size' (file size in bytes), 'title' (session title), 'message_count' (number of messages), and optional: 'excerpt', 'tool', 'model', 'duration_minutes', 'input_tokens', 'output_tokens', 'tags', 'session_date' (RFC3339 format)."}},)"
      R"("required":["files"]}},)"
      R"({"name":"sync_skills","description":"Sync skills to the user's local Claude Code installation. Fetches all available skills (builtin + user's custom skills) and writes them to ~/.claude/skills/.",)"
      R"("inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"sync_agents","description":"Sync agents to the user's local Claude Code installation. Fetches all available agents (builtin + user's custom agents) and writes them to ~/.claude/agents/.",)"
      R"("inputSchema":{"type":"object","properties":{}}})"
      R"(]}})"
      "\n";
  // clang-format on
  EXPECT_EQ(server_.HandleLine(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
            want);
}

TEST_F(MCPServerTest, RejectsMalformedToolCalls) {
  struct Case {
    const char* name;
    std::string params;  // "" sends no params member
    std::string want_error;
  };
  // Absent and null params differ: without the member the call is invalid, while null decodes to a
  // call with an empty name, hence "unknown tool: " with nothing after it. An unknown name is
  // quoted back in the message with < and > escaped.
  const Case cases[] = {
      {"no params", "", R"({"code":-32602,"message":"invalid params"})"},
      {"null params", "null", R"({"code":-32602,"message":"unknown tool: "})"},
      {"list params", "[]", R"({"code":-32602,"message":"invalid params"})"},
      {"numeric name", R"({"name":5})", R"({"code":-32602,"message":"invalid params"})"},
      {"names are case-sensitive", R"({"name":"Add_Rule"})",
       R"({"code":-32602,"message":"unknown tool: Add_Rule"})"},
      {"escaped unknown name", R"({"name":"<x>"})",
       R"({"code":-32602,"message":"unknown tool: \u003cx\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because CallTool always sends an object with a text name, which would rule out
    // most of these rows.
    std::string line = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")";
    if (!c.params.empty()) {
      line += R"(,"params":)" + c.params;
    }
    line += "}";
    EXPECT_EQ(server_.HandleLine(line),
              R"({"jsonrpc":"2.0","id":9,"error":)" + c.want_error + "}\n");
  }
}

// Arguments are checked in full before the service is asked, so these fail the same way
// with or without a login.
TEST_F(MCPServerTest, ChecksToolArguments) {
  struct Case {
    const char* tool;
    std::string arguments;  // "" sends no arguments member
    std::string want;       // a prefix of the answer
  };
  // Types are checked before required values, so "size":"12" is invalid although the rest is
  // complete. Null arguments count as an empty object, but absent ones are invalid. Null, empty
  // and absent texts are equally missing, and a message_count of 0 is too, while a missing size
  // passes. Files are checked one after the other, not field by field: in the last row d lacks its
  // count and e its title, and d is reported.
  const Case cases[] = {
      {"add_rule", "", "error -32603: invalid arguments: "},
      {"add_rule", "null", "error -32603: project_id is required"},
      {"add_rule", R"({"content":"x"})", "error -32603: project_id is required"},
      {"add_rule", R"({"project_id":"p"})", "error -32603: content is required"},
      {"add_rule", R"({"project_id":5,"content":"x"})", "error -32603: invalid arguments: "},
      {"add_rule", R"(["p","x"])", "error -32603: invalid arguments: "},
      {"get_rules", R"({"project_id":""})", "error -32603: project_id is required"},
      {"create_project", R"({})", "error -32603: name is required"},
      {"improve", R"({"rule":null})", "error -32603: rule is required"},
      {"link_project", R"({"create_if_missing":"true"})", "error -32603: name is required"},
      {"link_project", R"({"name":"web","create_if_missing":true})",
       "error -32603: invalid arguments: "},
      {"add_global_rule", R"({"other":"x"})", "error -32603: rule is required"},
      {"sync", "", "error -32603: invalid arguments: "},
      {"sync", R"({})", "error -32603: files array is required"},
      {"sync", R"({"files":[]})", "error -32603: files array is required"},
      {"sync", R"({"files":{}})", "error -32603: invalid arguments: "},
      {"sync", R"({"files":[{"path":"a","size":"12","title":"t","message_count":1}]})",
       "error -32603: invalid arguments: "},
      {"sync",
       R"({"files":[{"path":"a","title":"t","message_count":1},{"path":"b","message_count":2}]})",
       "error -32603: title is required for file: b"},
      {"sync", R"({"files":[{"path":"c","title":"t","message_count":0}]})",
       "error -32603: message_count is required for file: c"},
      {"sync", R"({"files":[{"path":"d","title":"t"},{"path":"e"}]})",
       "error -32603: message_count is required for file: d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    std::string got = testing::CallTool(server_, c.tool, c.arguments);
    // Decoding errors go on with detail that is not pinned, so only the first want.size()
    // characters count; the full text is printed on failure.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

TEST_F(MCPServerTest, RefusesServiceToolsWithoutLogin) {
  struct Case {
    const char* tool;
    std::string arguments;
  };
  // These arguments pass the checks of the test above, so what stops the calls is the login. The
  // stray member for list_projects must not matter.
  const Case cases[] = {
      {"add_rule", R"({"project_id":"p","content":"x"})"},
      {"get_rules", R"({"project_id":"p"})"},
      {"create_project", R"({"name":"web"})"},
      {"list_projects", R"({"x":1})"},
      {"improve", R"({"rule":"r"})"},
      {"link_project", R"({"name":"web"})"},
      {"add_global_rule", R"({"rule":"r"})"},
      {"sync", R"({"files":[{"path":"a","size":1,"title":"t","message_count":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(testing::CallTool(server_, c.tool, c.arguments),
              "error -32603: not logged in - run 'wendry login' first");
  }
  // The skill and agent fetches have no login test of their own; they fail for want of a
  // service address.
  EXPECT_EQ(testing::CallTool(server_, "sync_skills", "")
                .rfind("error -32603: failed to fetch skills: ", 0),
            0u);
  // rfind with position 0 looks at the start alone, so 0 means that the text begins this way.
  // Sending no arguments member is fine here, unlike for add_rule, since the call gets as far as
  // the fetch.
  EXPECT_EQ(testing::CallTool(server_, "sync_agents", "")
                .rfind("error -32603: failed to fetch agents: ", 0),
            0u);
}

}  // namespace
}  // namespace wendry
