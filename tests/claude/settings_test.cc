/*
 * Covers what is written into or read from a user's Claude Code setup: hooks merged into
 * settings.json, MCP servers handed to the claude command, and a warning worked out from the log
 * cleanup period. The tests work in a temporary home, so files are seeded there, the function is
 * run, and the files or recorded calls are compared. Repeated installs must give the same outcome,
 * and settings that cannot be used must be reported and left unchanged.
 */
#include "claude/settings.h"

#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::TempHome;

// GoogleTest builds a new fixture object for each test, so every test starts with its own home_
// and no settings left by another.
class InstallHooksTest : public ::testing::Test {
 protected:
  std::string Claude() const { return home_.path() + "/.claude"; }
  std::string Scripts() const { return Claude() + "/wendry-scripts"; }
  std::string Settings() const { return home_.ReadFile(".claude/settings.json"); }

  // Our two events as written inside the hooks object, for the two script commands.
  static std::string OurHooks(const std::string& start, const std::string& stop) {
    // The stop command comes first although it is the second parameter, because keys are written
    // in sorted order: SessionEnd before SessionStart, and "command" before "type".
    return "    \"SessionEnd\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"" + stop + "\",\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ]\n"
           "      }\n"
           "    ],\n"
           "    \"SessionStart\": [\n"
           "      {\n"
           "        \"hooks\": [\n"
           "          {\n"
           "            \"command\": \"" + start + "\",\n"
           "            \"type\": \"command\"\n"
           "          }\n"
           "        ]\n"
           "      }\n"
           "    ]";
  }

  TempHome home_;
};

TEST_F(InstallHooksTest, WritesBothHooksIntoTheSettingsThatAreThere) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    std::string want;
  };
  const std::string ours = OurHooks(Scripts() + "/wendry-start.sh", Scripts() + "/wendry-stop.sh");
  const std::vector<Case> cases = {
      {"no file", nullptr, "{\n  \"hooks\": {\n" + ours + "\n  }\n}"},
      {"null", "null", "{\n  \"hooks\": {\n" + ours + "\n  }\n}"},
      {"hooks not an object", R"({"hooks": [1, 2], "model": "opus"})",
       "{\n  \"hooks\": {\n" + ours + "\n  },\n  \"model\": \"opus\"\n}"},
      {"other keys and events kept, sorted, numbers as written by JavaScript",
       R"({"zeta": 1.0, "alpha": {"b": 2e0, "a": "<&>"}, "hooks": {"Stop": [{"hooks": []}]}})",
       "{\n  \"alpha\": {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": 2\n  },\n"
       "  \"hooks\": {\n" + ours + ",\n    \"Stop\": [\n      {\n        \"hooks\": []\n      }\n"
       "    ]\n  },\n  \"zeta\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous row produced; otherwise a row without a file would start from an
    // installed one. There is nothing to remove on the first pass, so the result is ignored.
    unlink((Claude() + "/settings.json").c_str());
    if (c.before != nullptr) {
      home_.WriteFile(".claude/settings.json", c.before);
    }
    ASSERT_TRUE(installHooks(Claude(), Scripts()));
    EXPECT_EQ(Settings(), c.want);
  }
}

TEST_F(InstallHooksTest, KeepsTheUsersHooksAndOursExactlyOnce) {
  const std::string start = Scripts() + "/wendry-start.sh";
  // The start command is present twice before the install: next to the user's own command in a
  // group with a matcher, and alone in a second group. Cleaning up must take out our entry without
  // losing the neighbour or its matcher. SessionEnd holds a string, which has to give way to a
  // proper list.
  home_.WriteFile(".claude/settings.json",
                  R"({"hooks": {"SessionStart": [
                        {"matcher": "startup", "hooks": [{"type": "command", "command": "echo mine"},
                                                         {"type": "command", "command": ")" +
                      start + R"("}]},
                        {"hooks": [{"type": "command", "command": ")" + start + R"("}]}],
                      "SessionEnd": "not a list"}})");
  // Later runs find the entries of the earlier ones and must not add to them.
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(installHooks(Claude(), Scripts()));
  }
  std::string settings = Settings();
  EXPECT_NE(settings.find("\"command\": \"echo mine\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"matcher\": \"startup\""), std::string::npos);
  size_t first = settings.find(start);
  ASSERT_NE(first, std::string::npos);
  // Searching on from just behind the first match finds any second copy.
  EXPECT_EQ(settings.find(start, first + 1), std::string::npos) << settings;
  EXPECT_NE(settings.find(Scripts() + "/wendry-stop.sh"), std::string::npos);
}

TEST_F(InstallHooksTest, QuotesScriptPathsTheShellWouldSplitOrExpand) {
  EXPECT_EQ(ShellQuote("/home/ann/.claude/wendry-scripts/wendry-start.sh"),
            "/home/ann/.claude/wendry-scripts/wendry-start.sh");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again: it's becomes it'\''s.
  EXPECT_EQ(ShellQuote("/home/a b/$x/it's.sh"), "'/home/a b/$x/it'\\''s.sh'");
  // Without quotes the shell would take a leading name=value word as a variable assignment, not as
  // a command.
  EXPECT_EQ(ShellQuote("x=y/s.sh"), "'x=y/s.sh'");

  // Run twice: the quoted entry is recognised as ours and not added again.
  const std::string scripts = home_.path() + "/my $HOME/scripts";
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(installHooks(Claude(), scripts));
  }
  // Inside single quotes $HOME stays literal and the space does not split the path, so the stored
  // command must hold the path exactly as given.
  std::string quoted = "'" + scripts + "/wendry-start.sh'";
  std::string settings = Settings();
  size_t first = settings.find(quoted);
  ASSERT_NE(first, std::string::npos) << settings;
  EXPECT_EQ(settings.find(quoted, first + 1), std::string::npos) << settings;
}

TEST_F(InstallHooksTest, ReplacesTheFileAtomicallyKeepingModeAndLinks) {
  home_.WriteFile("dotfiles/claude-settings.json", R"({"theme": "dark"})");
  // The link's target is relative, so it is resolved from .claude, where the link lies, and not
  // from the working directory.
  ASSERT_EQ(symlink("../dotfiles/claude-settings.json", (Claude() + "/settings.json").c_str()), 0);
  // An owner-only mode shows whether the rewritten file takes over the old permissions or gets
  // default ones.
  ASSERT_EQ(chmod((home_.path() + "/dotfiles/claude-settings.json").c_str(), 0600), 0);
  ASSERT_TRUE(installHooks(Claude(), Scripts()));

  struct stat link {}, target {};
  // lstat looks at the link itself, while the stat below follows the path of the real file.
  // Renaming a new file over the link would leave a regular file here and the real one without the
  // hooks.
  ASSERT_EQ(lstat((Claude() + "/settings.json").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
  ASSERT_EQ(stat((home_.path() + "/dotfiles/claude-settings.json").c_str(), &target), 0);
  // The mask drops the file type bits, so only the permission bits are compared.
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  std::string written = home_.ReadFile("dotfiles/claude-settings.json");
  EXPECT_NE(written.find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_NE(written.find("wendry-start.sh"), std::string::npos);
  // Nothing left beside either file.
  EXPECT_EQ(ListDir(Claude()).value(),
            (std::vector<std::string>{"settings.json", "wendry-plugin-version"}));
  EXPECT_EQ(ListDir(home_.path() + "/dotfiles").value(),
            std::vector<std::string>{"claude-settings.json"});
}

TEST_F(InstallHooksTest, BadSettingsAreReportedAndLeftAlone) {
  struct Case {
    const char* content;
    const char* want;
  };
  // An empty file is an error, although a missing file and a plain null both count as empty
  // settings above. Valid JSON of another type is refused with a message naming that type.
  const std::vector<Case> cases = {
      {"", "failed to parse settings: "},
      {"{\"hooks\": ", "failed to parse settings: "},
      {"[1, 2]", "failed to parse settings: a JSON array is not an object"},
      {"\"text\"", "failed to parse settings: a JSON string is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    home_.WriteFile(".claude/settings.json", c.content);
    auto r = installHooks(Claude(), Scripts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
    EXPECT_EQ(Settings(), c.content);
  }
  // A directory where the file should be can't be read.
  unlink((Claude() + "/settings.json").c_str());
  // The path exists but has no content to read, so the error must speak of reading, not of
  // parsing, and must not be mistaken for a missing file.
  ASSERT_EQ(mkdir((Claude() + "/settings.json").c_str(), 0755), 0);
  auto r = installHooks(Claude(), Scripts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("failed to read settings: ", 0), 0u) << r.error().message;
}

class InstallMCPConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteRecordingProgram(home_.bin_dir(), "claude", "added\n", 1); }
  std::string Calls() const { return home_.ReadFile("bin/claude.args"); }

  TempHome home_;
};

TEST_F(InstallMCPConfigTest, RunsClaudeMcpAddForEachUsableServer) {
  // A server needs a string as its command, so "numbered" and "text" are passed over. Among the
  // arguments those that are not strings, here 3 and null, are dropped, and an "args" value that
  // is no list counts as no arguments.
  std::string path = home_.WriteFile("plugin/.mcp.json", R"({"mcpServers": {
      "wendry": {"command": "wendry", "args": ["mcp", 3, "--quiet", null]},
      "numbered": {"command": 7},
      "bare": {"command": "/opt/bare server"},
      "listless": {"command": "x", "args": "mcp"},
      "text": "not an object"}})");
  // claude's failure (exit 1) is not ours.
  ASSERT_TRUE(installMCPConfig(path));
  // One argument stands on each line, which shows that "/opt/bare server" is passed as a single
  // word despite its space. The "--" after "user" keeps options such as --quiet for the server
  // from being read by claude itself.
  EXPECT_EQ(Calls(),
            "mcp\nadd\nwendry\n--scope\nuser\n--\nwendry\nmcp\n--quiet\n--\n"
            "mcp\nadd\nbare\n--scope\nuser\n--\n/opt/bare server\n--\n"
            "mcp\nadd\nlistless\n--scope\nuser\n--\nx\n--\n");
}

TEST_F(InstallMCPConfigTest, NothingToRegisterOrAReportedFailure) {
  EXPECT_TRUE(installMCPConfig(home_.path() + "/missing/.mcp.json"));
  // Valid configurations without servers succeed, and the empty record below proves that claude
  // was not started for them.
  for (const char* nothing : {"null", "{}", R"({"mcpServers": []})"}) {
    SCOPED_TRACE(nothing);
    EXPECT_TRUE(installMCPConfig(home_.WriteFile("p/.mcp.json", nothing)));
  }
  EXPECT_EQ(Calls(), "");
  // Unlike null, other values that are not objects are refused, as are an empty file and broken
  // JSON.
  for (const char* bad : {"{", "[]", "", "42"}) {
    SCOPED_TRACE(bad);
    auto r = installMCPConfig(home_.WriteFile("p/.mcp.json", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("invalid plugin MCP config: ", 0), 0u) << r.error().message;
  }
  // No claude on the search path at all is no failure either.
  unlink((home_.bin_dir() + "/claude").c_str());
  // Narrows the search to the directory just emptied, so a claude installed on the machine cannot
  // be found instead.
  setenv("PATH", home_.bin_dir().c_str(), 1);
  EXPECT_TRUE(installMCPConfig(home_.WriteFile("p/.mcp.json", R"({"mcpServers": {"w": {"command": "w"}}})")));
}

// Logs the service lacks are warned of when Claude Code's cleanup takes them within a week,
// by their modification time and the period settings.json gives (30 days when it gives none
// that is usable).
TEST(CleanupWarningTest, WarnsOfLogsDeletedWithinAWeek) {
  constexpr int64_t kDay = 24 * 60 * 60;
  // A fixed time keeps the ages exact and the test independent of the clock.
  const int64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings.json
    int64_t age_days;
    std::string want;  // "" for no warning, else the start of its first line
  };
  // What counts is the period minus the age: 30 - 25 leaves 5 days and 10 - 4 leaves 6, so both
  // warn, while 365 - 25 leaves 340 and stays silent. The string "7" is not used as a number, so
  // 30 days apply. An overdue log, at 10 - 40, is announced as going within a day instead of with
  // a negative count.
  const Case cases[] = {
      {"default period, young log", nullptr, 1, ""},
      {"default period, old log", nullptr, 25,
       "Warning: Claude Code deletes session logs 30 days after their last change, and 1 log "
       "not on the service yet goes within a week (the first in 5 days).\n"},
      {"short period", R"({"cleanupPeriodDays":10})", 4, "Warning: Claude Code deletes session logs 10 days"},
      {"long period", R"({"cleanupPeriodDays":365})", 25, ""},
      {"unusable setting", R"({"cleanupPeriodDays":"7"})", 25, "Warning: Claude Code deletes session logs 30 days"},
      {"overdue", R"({"cleanupPeriodDays":10})", 40, "Warning: Claude Code deletes session logs 10 days after their last change, and 1 log not on the service yet goes within a week (the first within a day)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.settings != nullptr) {
      home.WriteFile(".claude/settings.json", c.settings);
    }
    const std::vector<int64_t> mtimes = {now - c.age_days * kDay};
    std::string got = CleanupWarning(home.path() + "/.claude", mtimes, now);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // The closing advice names the settings path even in the rows where that file does not exist.
    EXPECT_TRUE(got.ends_with("To keep them longer, set a larger \"cleanupPeriodDays\" in " +
                              home.path() + "/.claude/settings.json.\n"))
        << got;
  }
}

}  // namespace
}  // namespace wendry
