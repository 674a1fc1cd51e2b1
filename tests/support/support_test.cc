/*
 * Tests the test helpers themselves: the temporary home with its environment, and the running of
 * fake programs. Each test makes its own TempHome, whose bin directory takes the scripts that
 * RunProgram then starts by path. What the scripts record is read back through the same TempHome,
 * so it has to outlive those checks.
 */
#include "support/cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace wendry::testing {
namespace {

TEST(SupportTest, TempHomeSetsAndRestoresEnvironment) {
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  std::string dir;
  {
    // The inner block ends the life of home before the last two checks; dir keeps the path for
    // them.
    TempHome home;
    dir = home.path();
    EXPECT_EQ(std::getenv("HOME"), dir);
    EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")), dir + "/.xdg");
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), dir + "/tmp");
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with(dir + "/bin:"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/tmp"));

    home.Login("key \"<1>\"", "http://127.0.0.1:9");
    EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
              "{\n  \"api_key\": \"key \\\"\\u003c1\\u003e\\\"\",\n"
              "  \"api_url\": \"http://127.0.0.1:9\"\n}");
    struct stat info {};
    ASSERT_EQ(stat((dir + "/.config/wendry/config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A directory the test locked must not keep the tree from being removed.
    home.WriteFile("locked/inner/f", "x");
    chmod((dir + "/locked").c_str(), 0);
  }
  EXPECT_EQ(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "", old_home);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SupportTest, RecordingProgramKeepsArgumentsInputAndOutputExact) {
  TempHome home;
  const std::string out = "it's 100%\n  {\"a\": \"$HOME\"}  ";
  std::string program = WriteRecordingProgram(home.bin_dir(), "claude", out, 3);
  CliOptions options;
  options.stdin_text = "first line\nno line feed";
  // The second run tells appending from overwriting: the .args file holds both argument lists,
  // each closed by "--", while .stdin holds the input once. The empty argument shows as an empty
  // line.
  for (int run = 0; run < 2; ++run) {
    CliResult result = RunProgram(program, {"-p", "two words", "", "--x=$y"}, options);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, out);
  }
  EXPECT_EQ(home.ReadFile("bin/claude.args"),
            "-p\ntwo words\n\n--x=$y\n--\n-p\ntwo words\n\n--x=$y\n--\n");
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), options.stdin_text);
}

TEST(SupportTest, RunProgramStreamsEnvironmentAndDirectory) {
  TempHome home;
  // The 300000 bytes on standard error exceed a default Linux pipe buffer of 64 KiB, so the script
  // can finish only if that stream is drained while it runs.
  std::string program = WriteFakeProgram(home.bin_dir(), "fake",
                                         "printf '%s|%s\\n' \"$WENDRY_X\" \"$(pwd)\"\n"
                                         "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                         "exit 0\n");
  CliOptions options;
  options.env = {{"WENDRY_X", "set"}};
  options.cwd = home.path() + "/tmp";
  // Input the program never reads: the unread rest must not break the run.
  options.stdin_text = std::string(1 << 20, 'i');
  CliResult result = RunProgram(program, {}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "set|" + home.path() + "/tmp\n");
  EXPECT_EQ(result.err, std::string(300000, 'e'));

  // The shell sends SIGTERM (15) to itself, so the expected status is 143.
  std::string killed = WriteFakeProgram(home.bin_dir(), "killed", "kill -TERM $$\n");
  EXPECT_EQ(RunProgram(killed, {}).status, 128 + 15);
}

}  // namespace
}  // namespace wendry::testing
