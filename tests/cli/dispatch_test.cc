// The entry point: usage, routing, the authentication gate.
#include <gtest/gtest.h>

#include <string>

#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::CliOptions;
using testing::LocalServer;
using testing::RunWendry;
using testing::TempHome;

// The complete usage text, compared as a whole. A command added, renamed or described differently
// in the program needs the same change here.
const std::string kUsage =
    "wendry - CLI for syncing Claude Code sessions\n"
    "\n"
    "Usage:\n"
    "  wendry <command> [options]\n"
    "\n"
    "Commands:\n"
    "  auth        Authenticate with wendry.dev (opens browser)\n"
    "  login       Configure API key manually\n"
    "  logout      Remove the stored API key\n"
    "  sync        Sync session files (directory or single file)\n"
    "  status      Show which local sessions are synced, not yet synced or refused\n"
    "  redact      Show the secrets sync removes from the logs\n"
    "  transcript  Parse and display a session transcript\n"
    "  search      Find messages in local session logs\n"
    "  usage       Show token use and estimated cost of sessions\n"
    "  sessions    List, search, show or delete your synced sessions\n"
    "  projects    List all your projects\n"
    "  project     Link current directory to a project\n"
    "  rules       Show rules for current (or specified) project\n"
    "  improve     Add a rule to the current project\n"
    "  global      Add a rule to your global profile\n"
    "  skills      Manage and sync skills to Claude Code\n"
    "  agents      Manage and sync agents to Claude Code\n"
    "  mcp         Run as MCP server (stdio transport)\n"
    "  plugin      Install or update the Claude plugin\n"
    "  update      Update to the latest version\n"
    "  version     Print version (use --check to check for updates)\n"
    "  help        Show this help\n"
    "\n"
    "Options:\n"
    "  --url       Override API URL (default: https://wendry.dev)\n"
    "\n"
    "Examples:\n"
    "  wendry auth\n"
    "  wendry sync\n"
    "  wendry usage --by month\n"
    "  wendry projects\n"
    "  wendry project --create my-app\n"
    "  wendry rules\n"
    "  wendry improve \"Always use early returns\"\n"
    "  wendry global \"Prefer composition over inheritance\"\n"
    "  wendry update\n";

// The prompt has no line feed at its end, so whatever is printed after the answer follows directly
// behind it. The test of accepted answers depends on this when it joins the prompt to the first
// line of `auth`.
const std::string kGatePrompt =
    "You need to authenticate to use this command.\n"
    "\n"
    "Options:\n"
    "  1. Run 'wendry auth' to authenticate\n"
    "  2. Create an account at wendry.dev\n"
    "\n"
    "Would you like to authenticate now? [Y/n]: ";

TEST(DispatchTest, UsageAndHelpWords) {
  TempHome home;
  // The same text goes to standard output either way, but a call without a command counts as a
  // failure with status 1, while asking for help gives 0. Words after a help word are ignored,
  // even those that look like options.
  auto none = RunWendry({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, kUsage);
  EXPECT_EQ(none.err, "");
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto r = RunWendry({word, "ignored", "--words"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(DispatchTest, UnknownWordsPrintTheirNameAndUsage) {
  TempHome home;
  // The hidden entry points with another number of arguments are unknown words too.
  const std::vector<std::vector<std::string>> cases = {
      {"Sync"}, {"syncs"}, {"--install-plugin", "extra"}, {"--finish-update"}, {"--url"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    auto r = RunWendry(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown command: " + args[0] + "\n\n");
    EXPECT_EQ(r.out, kUsage);
  }
}

TEST(DispatchTest, VersionPrintsTheBuildVersion) {
  TempHome home;
  auto r = RunWendry({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wendry v0.1.0\n");
  EXPECT_EQ(r.err, "");

  // Writes to `/dev/full` fail with "no space left on device", so the command has to notice that
  // its output was lost and must not end with status 0.
  auto full = RunWendry({"version"}, CliOptions{.stdout_path = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: write /dev/stdout: no space left on device\n");
}

// Options are read before the positional arguments, so one written later would otherwise be taken
// for another argument. For `sync DIR --dry-run` that would mean a real sync where the user asked
// for a trial, which is why the command must stop first.
TEST(DispatchTest, AnOptionWrittenAfterTheArgumentsStopsTheCommandBeforeItDoesAnything) {
  TempHome home;
  LocalServer server;
  // The login is valid and the server is running, so the authentication prompt cannot be what
  // stops these commands.
  home.Login("key-1", server.url());
  const std::string logs = home.WriteFile("logs/a/s.jsonl", "{\"type\":\"user\"}\n");
  // Cuts the path before `/a/`: from `.../logs/a/s.jsonl` it leaves `.../logs`, the directory that
  // is given to sync.
  const std::string dir = logs.substr(0, logs.rfind("/a/"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The option is repeated as typed, with one dash or two and with `=value` if present. A value in
  // a separate word appears in the suggested command but not in the option's name, as `--latest 2`
  // shows. The closing word depends on the command: a path, a name or just "the arguments", and in
  // the last form the suggestion ends with the option.
  const Case cases[] = {
      {{"sync", dir, "--dry-run"},
       "wendry: option --dry-run must come before the path: wendry sync --dry-run PATH\n"},
      {{"sync", dir, "x", "-url=" + server.url()},
       "wendry: option -url=" + server.url() +
           " must come before the path: wendry sync -url=" + server.url() + " PATH\n"},
      {{"transcript", logs, "--json"},
       "wendry: option --json must come before the path: wendry transcript --json PATH\n"},
      {{"transcript", logs, "--latest", "2"},
       "wendry: option --latest must come before the path: wendry transcript --latest 2 PATH\n"},
      {{"transcript", logs, "--no-pager"},
       "wendry: option --no-pager must come before the path: wendry transcript --no-pager "
       "PATH\n"},
      {{"project", "my-app", "--create"},
       "wendry: option --create must come before the name: wendry project --create NAME\n"},
      {{"project", "my-app", "-create=true"},
       "wendry: option -create=true must come before the name: wendry project -create=true "
       "NAME\n"},
      {{"skills", "sync", "x", "--dry-run"},
       "wendry: option --dry-run must come before the arguments: wendry skills sync "
       "--dry-run\n"},
      {{"agents", "list", "x", "--json"},
       "wendry: option --json must come before the arguments: wendry agents list --json\n"},
      {{"update", "now", "--check"},
       "wendry: option --check must come before the arguments: wendry update --check\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The working directory is the temp home, so a link file made by `project` would land where
    // the check after the loop looks for it.
    auto r = RunWendry(c.args, CliOptions{.cwd = home.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all cases: a request from any of them would be counted here.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(home.ReadFile(".wendry"), "");
  EXPECT_EQ(home.ReadFile(".claude/skills"), "");
}

TEST(GateTest, AnswersThatDeclineEndWithStatusOneAndNothingElse) {
  // Declining is the outcome for everything that is not a clear yes. `yep` is not accepted as a
  // longer yes, and `y` without a line feed is refused because the input ended before the line
  // did.
  for (const char* answer : {"n\n", "no\n", "yep\n", "y", ""}) {
    SCOPED_TRACE(answer);
    TempHome home;
    auto r = RunWendry({"projects"}, CliOptions{.stdin_text = answer});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kGatePrompt);
    EXPECT_EQ(r.err, "");
  }
}

TEST(GateTest, YesRunsAuthWithTheGatedCommandsArguments) {
  // An empty line means yes, as the capital in `[Y/n]` says. Blanks around the answer, a carriage
  // return and upper case make no difference.
  for (const char* answer : {"\n", "Y\n", "  yes \n", "YES\r\n"}) {
    SCOPED_TRACE(answer);
    TempHome home;
    // The key is the line after the answer: the gate must not read past its own line.
    auto r = RunWendry({"sync", "/some/dir"},
                       CliOptions{.stdin_text = std::string(answer) + "key-123\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing just the beginning keeps the test independent of whether a browser can be opened,
    // since a failure changes the text after this line.
    EXPECT_TRUE(r.out.starts_with(kGatePrompt + "Opening wendry.dev in your browser...\n"))
        << r.out;
    EXPECT_NE(r.out.find("Authenticated successfully!"), std::string::npos);
    EXPECT_EQ(r.out.find("Found"), std::string::npos);  // the sync itself did not run
    EXPECT_NE(home.ReadFile(".config/wendry/config.json").find("key-123"), std::string::npos);
  }
}

TEST(GateTest, YesHandsOptionsToAuthWhichRejectsThem) {
  TempHome home;
  // `--dry-run` is valid for sync but unknown to `auth`, which therefore ends with its own usage
  // and status 2 before it reads a key.
  auto r = RunWendry({"sync", "--dry-run"}, CliOptions{.stdin_text = "y\n"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -dry-run\nUsage of auth:\n"))
      << r.err;
}

TEST(GateTest, EveryGatedCommandAsksAndUngatedOnesDoNot) {
  // One home serves all the words, because a declined prompt stores nothing and the next command
  // starts logged out again.
  TempHome home;
  for (const char* word : {"sync", "status", "sessions", "projects", "project", "rules", "improve",
                           "global", "mcp"}) {
    SCOPED_TRACE(word);
    auto r = RunWendry({word}, CliOptions{.stdin_text = "n\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kGatePrompt);
  }
  // Without a path this command fails with its own usage text, and the empty standard output shows
  // that no prompt came first.
  auto transcript = RunWendry({"transcript"});
  EXPECT_EQ(transcript.status, 1);
  EXPECT_TRUE(transcript.err.starts_with("Usage: wendry transcript")) << transcript.err;
  EXPECT_EQ(transcript.out, "");
  // Logging out with no key stored is a success, not an error, and must not ask the user to log
  // in.
  auto logout = RunWendry({"logout"});
  EXPECT_EQ(logout.status, 0);
  EXPECT_EQ(logout.out, "Not logged in: no API key is stored.\n");
}

TEST(GateTest, ABadConfigurationAlsoAsks) {
  // Three ways to have a file without a usable key: text that is no JSON, an empty key and a key
  // of the wrong type. Each leads to the same prompt as a missing login, with status 1 after the
  // answer no.
  for (const char* content : {"not json", R"({"api_key":""})", R"({"api_key":7})"}) {
    SCOPED_TRACE(content);
    TempHome home;
    home.WriteFile(".config/wendry/config.json", content);
    auto r = RunWendry({"rules", "p1"}, CliOptions{.stdin_text = "n\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kGatePrompt);
  }
}

}  // namespace
}  // namespace wendry
