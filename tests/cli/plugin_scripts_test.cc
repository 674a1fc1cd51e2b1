// The Claude Code plugin: its hook scripts run by /bin/sh as Claude Code runs them (the
// hook's JSON on standard input, the built wendry on PATH, a local stand-in for the
// service), and the files that name the MCP server's tools.
#include "base/files.h"
#include "base/json.h"
#include "claude/plugin.h"
#include "config/config.h"
#include "mcp/tools.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::LocalServer;
using testing::RunProgram;
using testing::TempHome;

std::string PluginPath(const std::string& relative) {
  return std::string(WENDRY_SOURCE_DIR) + "/plugin/" + relative;
}

std::string Script(const std::string& name) {
  return PluginPath("scripts/" + name);
}

// The hook input as Claude Code writes it: one line of JSON in this order.
std::string StartInput(const std::string& cwd) {
  return R"({"session_id":"ec8e55ed-9a22-4300-9fc4-f5020b7c61e9","transcript_path":)"
         R"("/nowhere/ec8e55ed-9a22-4300-9fc4-f5020b7c61e9.jsonl","cwd":)" +
         json::Quote(cwd) + R"(,"hook_event_name":"SessionStart","source":"startup"})";
}

std::string StopInput(const std::string& transcript) {
  return R"({"session_id":"ec8e55ed-9a22-4300-9fc4-f5020b7c61e9","transcript_path":)" +
         json::Quote(transcript) +
         R"(,"cwd":"/","prompt_id":"87860f28-83bb-4d40-a3db-6bfda09a7a73",)"
         R"("hook_event_name":"SessionEnd","reason":"other"})";
}

std::string Link(const std::string& id) {
  return "{\n  \"project_id\": \"" + id + "\"\n}";
}

// A one-message session log.
constexpr char kLog[] =
    R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user","content":"hi"}})"
    "\n";

constexpr char kRulesAnswer[] =
    R"({"project":{"id":"p1","name":"web"},)"
    R"("rules":[{"content":"Use tabs"},{"content":"Say \"why\" in commits"}]})";

constexpr char kPrintedRules[] =
    "Coding rules of this directory's Wendry project (follow them in this session):\n"
    "Project: web\nRules (2):\n  - Use tabs\n  - Say \"why\" in commits\n";

// Poll `done` until it holds or `seconds` pass.
bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The programs the scripts find on PATH besides wendry: with jq and the coreutils helpers,
// or only what POSIX promises, so that both ways through each script are taken.
struct ToolSet {
  const char* name;
  std::vector<const char*> programs;
};

void PrintTo(const ToolSet& tools, std::ostream* os) {
  *os << tools.name;
}

const ToolSet kToolSets[] = {
    {"jq_coreutils", {"jq", "sed", "tr", "timeout", "setsid"}},
    {"posix", {"sed", "tr", "sleep", "nohup"}},
};

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

class PluginScriptsTest : public ::testing::TestWithParam<ToolSet> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools_dir());
    for (const char* program : GetParam().programs) {
      std::string path = FindProgram(program);
      if (path.empty()) {
        GTEST_SKIP() << program << " is not installed";
      }
      std::filesystem::create_symlink(path, tools_dir() + "/" + program);
    }
    std::filesystem::create_symlink(WENDRY_BIN, home_.bin_dir() + "/wendry");
    // The plugin counts as current, so wendry never tries to fetch it.
    home_.WriteFile(".claude/wendry-plugin-version", kVersion);
  }

  std::string tools_dir() const { return home_.path() + "/tools"; }

  // Store a key for `api_url`, the update check already done today.
  void LogIn(const std::string& api_url) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    home_.WriteFile(".config/wendry/config.json",
                    R"({"api_key":"key-1","api_url":)" + json::Quote(api_url) +
                        R"(,"last_update_check":)" + std::to_string(now) + "}");
  }

  // Run `script` with /bin/sh in `cwd` (below the home), nothing on PATH but wendry and the
  // tool set unless `extra_env` says otherwise.
  CliResult Run(const std::string& script, const std::string& input, const std::string& cwd = "",
                const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    std::map<std::string, std::string> env = {{"PATH", home_.bin_dir() + ":" + tools_dir()},
                                              {"WENDRY_DOWNLOAD_URL", server_.url()}};
    for (const auto& [name, value] : extra_env) {
      env[name] = value;
    }
    return RunProgram("/bin/sh", {Script(script)},
                      CliOptions{.stdin_text = input,
                                 .cwd = home_.path() + "/" + cwd,
                                 .env = {env.begin(), env.end()},
                                 .timeout_seconds = 20});
  }

  TempHome home_;
  LocalServer server_;
};

INSTANTIATE_TEST_SUITE_P(Tools, PluginScriptsTest, ::testing::ValuesIn(kToolSets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PluginScriptsTest, StartPrintsTheRulesOfTheSessionsDirectory) {
  LogIn(server_.url());
  // The session's directory, below the link, with every character a shell or JSON quotes.
  const std::string session_dir = "repo/it's a \"$HOME\" \\ `dir`";
  home_.WriteFile("repo/.wendry", Link("p1"));
  home_.WriteFile(session_dir + "/main.c", "");
  // The hook's own directory is linked elsewhere: only the input's cwd may count.
  home_.WriteFile("elsewhere/.wendry", Link("p2"));
  server_.Respond("GET", "/api/projects/p1/rules", 200, kRulesAnswer);
  server_.Respond("GET", "/api/projects/p2/rules", 200, R"({"project":{"name":"wrong"}})");

  const std::string cwd = home_.path() + "/" + session_dir;
  std::string escaped_slashes = json::Quote(cwd);
  for (size_t i = 0; (i = escaped_slashes.find('/', i)) != std::string::npos; i += 2) {
    escaped_slashes.insert(i, "\\");
  }
  struct Case {
    const char* name;
    std::string input;
    std::string hook_dir;
  } cases[] = {
      {"as Claude Code sends it", StartInput(cwd), "elsewhere"},
      {"spread over lines, escaped slashes, cwd first",
       "{\n  \"cwd\" : " + escaped_slashes +
           ",\n  \"session_id\": \"s\",\n  \"hook_event_name\": \"SessionStart\"\n}\n",
       "elsewhere"},
      {"no input: the hook's own directory", "", session_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = Run("wendry-start.sh", c.input, c.hook_dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPrintedRules);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().path, "/api/projects/p1/rules");
  }
  EXPECT_TRUE(server_.requests_for("/api/projects/p2/rules").empty());
}

TEST_P(PluginScriptsTest, StartIsSilentWithoutWendryLoginOrLink) {
  home_.WriteFile("repo/.wendry", Link("p1"));
  home_.WriteFile("plain/x", "");
  server_.Respond("GET", "/api/projects/p1/rules", 200, kRulesAnswer);
  const std::string linked = home_.path() + "/repo";

  auto expect_silent = [](const CliResult& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  };
  {
    SCOPED_TRACE("not logged in: wendry's question must not reach the context");
    expect_silent(Run("wendry-start.sh", StartInput(linked), "repo"));
  }
  LogIn(server_.url());
  {
    SCOPED_TRACE("no link above the session's directory");
    expect_silent(Run("wendry-start.sh", StartInput(home_.path() + "/plain"), "repo"));
  }
  {
    SCOPED_TRACE("the session's directory is gone");
    expect_silent(Run("wendry-start.sh", StartInput(home_.path() + "/gone"), "repo"));
  }
  {
    SCOPED_TRACE("wendry not on PATH");
    expect_silent(Run("wendry-start.sh", StartInput(linked), "repo", {{"PATH", tools_dir()}}));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_P(PluginScriptsTest, StartIsSilentWhenTheServiceFailsOrIsSlow) {
  home_.WriteFile("repo/.wendry", Link("p1"));
  const std::string input = StartInput(home_.path() + "/repo");
  auto expect_silent = [](const CliResult& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  };

  std::string closed_url;
  {
    LocalServer gone;
    closed_url = gone.url();
  }
  LogIn(closed_url);
  {
    SCOPED_TRACE("connection refused");
    expect_silent(Run("wendry-start.sh", input, "repo"));
  }

  LogIn(server_.url());
  server_.Respond("GET", "/api/projects/p1/rules", 500, "boom");
  {
    SCOPED_TRACE("service error");
    expect_silent(Run("wendry-start.sh", input, "repo"));
  }

  // An answer held back well past the hook's limit of one second.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server_.Handle("GET", "/api/projects/p1/rules",
                 [&](const httplib::Request&, httplib::Response& res) {
                   std::unique_lock<std::mutex> lock(mu);
                   cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
                   res.set_content(kRulesAnswer, "application/json");
                 });
  {
    SCOPED_TRACE("service too slow");
    auto start = std::chrono::steady_clock::now();
    expect_silent(Run("wendry-start.sh", input, "repo", {{"WENDRY_HOOK_TIMEOUT", "1"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(server_.requests_for("/api/projects/p1/rules").size(), 2u);
}

// The service side of a sync: every registered file gets an upload address on the server.
void ServeSync(LocalServer& server, const std::function<void()>& before_answer = {}) {
  std::string upload = server.url() + "/upload";
  server.Handle("POST", "/api/sync",
                [upload, before_answer](const httplib::Request& req, httplib::Response& res) {
                  if (before_answer) {
                    before_answer();
                  }
                  auto body = json::Parse(req.body);
                  std::string out = R"({"results":[)";
                  for (const json::Value& f : body->Find("files")->as_array()) {
                    out += (out.back() == '[' ? "" : ",") + std::string(R"({"path":)") +
                           json::Quote(f.Find("path")->as_string()) + R"(,"key":"k","url":)" +
                           json::Quote(upload) + "}";
                  }
                  res.set_content(out + "]}", "application/json");
                });
  server.Respond("PUT", "/upload", 200, "");
}

// The paths named by the registrations the server received, in order.
std::vector<std::string> RegisteredPaths(const LocalServer& server) {
  std::vector<std::string> paths;
  for (const auto& req : server.requests_for("/api/sync")) {
    auto body = json::Parse(req.body);
    if (!body || body->Find("files") == nullptr) {
      paths.push_back("(unreadable registration)");
      continue;
    }
    for (const json::Value& f : body->Find("files")->as_array()) {
      paths.push_back(f.Find("path")->as_string());
    }
  }
  return paths;
}

TEST_P(PluginScriptsTest, StopSyncsTheTranscriptInTheBackground) {
  LogIn(server_.url());
  const std::string transcript =
      home_.WriteFile(".claude/projects/-repo/it's \"quoted\" $x \\ y.jsonl", kLog);
  // The registration is answered only once the test says so: the hook must be done before.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool held_to_the_end = false;
  ServeSync(server_, [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) {
      held_to_the_end = true;
    }
  });

  // Claude Code reads the hook's output to its end: a background program that kept the
  // pipes open would hold it up as much as waiting for it would.
  CliResult r = RunProgram(
      "/bin/sh",
      {"-c", R"({ /bin/sh "$0"; echo "exit $?"; } 2>&1 | /bin/cat)", Script("wendry-stop.sh")},
      CliOptions{.stdin_text = StopInput(transcript),
                 .cwd = home_.path(),
                 .env = {{"PATH", home_.bin_dir() + ":" + tools_dir()},
                         {"WENDRY_DOWNLOAD_URL", server_.url()}},
                 .timeout_seconds = 20});
  EXPECT_EQ(r.out, "exit 0\n");
  EXPECT_EQ(r.err, "");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(held_to_the_end) << "the hook waited for the sync";
    released = true;
  }
  cv.notify_all();

  ASSERT_TRUE(WaitFor([&] { return !server_.requests_for("/upload").empty(); }))
      << "no upload arrived";
  EXPECT_EQ(RegisteredPaths(server_), std::vector<std::string>{transcript});
  EXPECT_EQ(server_.requests_for("/upload")[0].body, kLog);
}

TEST_P(PluginScriptsTest, StopStartsNothingWithoutLoginOrUsableTranscript) {
  ServeSync(server_);
  // A stray `wendry sync` without a path would upload this one.
  home_.WriteFile(".claude/projects/-repo/older.jsonl", kLog);
  const std::string transcript = home_.WriteFile("logs/this.jsonl", kLog);
  const std::string notes = home_.WriteFile("logs/notes.txt", kLog);
  std::filesystem::create_directories(home_.path() + "/logs/dir.jsonl");

  auto expect_silent = [](const CliResult& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  };
  {
    SCOPED_TRACE("not logged in");
    expect_silent(Run("wendry-stop.sh", StopInput(transcript)));
  }
  LogIn(server_.url());
  const std::string inputs[] = {
      "",
      "not json {",
      "[]",
      "{}",
      R"({"transcript_path":42})",
      StopInput(""),
      StopInput(home_.path() + "/logs/missing.jsonl"),
      StopInput(home_.path() + "/logs/dir.jsonl"),
      StopInput(notes),
      // A key that only ends like the one wanted.
      R"({"old_transcript_path":)" + json::Quote(transcript) + "}",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    expect_silent(Run("wendry-stop.sh", input));
  }
  {
    SCOPED_TRACE("wendry not on PATH");
    expect_silent(Run("wendry-stop.sh", StopInput(transcript), "", {{"PATH", tools_dir()}}));
  }

  // A real hook last: once its upload is in, any sync started above would have shown.
  expect_silent(Run("wendry-stop.sh", StopInput(transcript)));
  ASSERT_TRUE(WaitFor([&] { return !server_.requests_for("/upload").empty(); }))
      << "no upload arrived";
  EXPECT_EQ(RegisteredPaths(server_), std::vector<std::string>{transcript});
}

// The front matter of a Markdown file as its "key: value" lines; empty when there is none.
std::vector<std::pair<std::string, std::string>> FrontMatter(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (!text.starts_with("---\n")) {
    return fields;
  }
  size_t end = text.find("\n---\n", 3);
  if (end == std::string::npos) {
    return fields;
  }
  std::string block = text.substr(4, end - 3);
  for (size_t start = 0, nl; (nl = block.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = block.substr(start, nl - start);
    size_t colon = line.find(": ");
    fields.emplace_back(line.substr(0, colon),
                        colon == std::string::npos ? "" : line.substr(colon + 2));
  }
  return fields;
}

// Whether YAML reads `value` as that text (a plain scalar) or as the text between its
// double quotes, rather than as a list, a map, a comment or an error.
bool ReadsAsText(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return value.find_first_of("\"\\", 1) == value.size() - 1;
  }
  if (value.empty() ||
      std::string_view("-?:,[]{}#&*!|>'\"%@`").find(value[0]) != std::string::npos) {
    return false;
  }
  return value.find(": ") == std::string::npos && value.find(" #") == std::string::npos &&
         value.back() != ':';
}

// What Claude Code reads from the plugin: the MCP server entry the installer registers, and
// commands and a skill whose front matter parses as plain YAML and whose allowed tools are
// tools the server really has.
TEST(PluginContentTest, FilesParseAndNameOnlyRealTools) {
  auto mcp = json::Parse(ReadFile(PluginPath(".mcp.json")).value_or(""));
  ASSERT_TRUE(mcp.has_value()) << mcp.error().message;
  const json::Value* server = mcp->Find("mcpServers");
  ASSERT_NE(server, nullptr);
  server = server->Find("wendry");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Find("command")->as_string(), "wendry");
  ASSERT_EQ(server->Find("args")->as_array().size(), 1u);
  EXPECT_EQ(server->Find("args")->as_array()[0].as_string(), "mcp");

  std::vector<std::string> files = {PluginPath("skills/wendry/SKILL.md")};
  for (const auto& entry : std::filesystem::directory_iterator(PluginPath("commands"))) {
    files.push_back(entry.path().string());
  }
  ASSERT_GE(files.size(), 5u);
  const std::regex tool_name(R"(mcp__wendry__(\w+))");
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string text = ReadFile(file).value_or("");
    auto fields = FrontMatter(text);
    ASSERT_FALSE(fields.empty()) << "no front matter";
    bool described = false;
    bool hinted = false;
    for (const auto& [key, value] : fields) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(std::regex_match(key, std::regex("[a-z-]+"))) << "not a key: value line";
      EXPECT_TRUE(ReadsAsText(value)) << value;
      described |= key == "description";
      hinted |= key == "argument-hint";
    }
    EXPECT_TRUE(described);
    if (file.ends_with("SKILL.md")) {
      EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"name", "wendry"}));
    } else {
      EXPECT_EQ(hinted, text.find("$ARGUMENTS") != std::string::npos);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), tool_name), end; it != end; ++it) {
      std::string name = (*it)[1];
      bool known = false;
      for (const Tool& tool : ToolCatalogue()) {
        known |= tool.Name == name;
      }
      EXPECT_TRUE(known) << name;
    }
  }
}

// `skills sync` leaves alone what the plugin installs; it knows those items by name, so a
// skill or agent added to the plugin must be known to it too.
TEST(PluginContentTest, EveryItemThePluginInstallsIsKnownAsItsOwn) {
  size_t items = 0;
  for (const char* kind : {"skills", "agents"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PluginPath(kind), ec)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_TRUE(IsPluginItem(kind, entry.path().filename().string()));
      ++items;
    }
  }
  EXPECT_GE(items, 1u);
  EXPECT_FALSE(IsPluginItem("agents", "wendry"));
  EXPECT_FALSE(IsPluginItem("skills", "lint"));
}

}  // namespace
}  // namespace wendry
