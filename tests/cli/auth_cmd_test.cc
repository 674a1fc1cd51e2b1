// The `auth` and `login` commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/cli.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::CliOptions;
using testing::RunWendry;
using testing::TempHome;

std::string AuthOutput(const std::string& host, const std::string& page,
                       const std::string& config_path, bool browser_failed) {
  // A failed browser start adds one more line feed here and no message, since the error text goes
  // to standard error. The text after the first line then begins after two blank lines in place of
  // one.
  return "Opening " + host + " in your browser...\n\n" + (browser_failed ? "\n" : "") +
         "To authenticate:\n"
         "  1. Sign up or log in at " +
         host +
         "\n"
         "  2. Go to Dashboard > API Keys\n"
         "  3. Create a new API key and paste it below\n"
         "\n"
         "Or visit: " +
         page +
         "\n"
         "\n"
         "Enter your API key: \n"
         "Authenticated successfully! Config saved to " +
         config_path +
         "\n"
         "\n"
         "You can now use:\n"
         "  wendry sync    - Sync your Claude Code sessions\n"
         "  wendry mcp     - Run as MCP server for Claude Code integration\n";
}

// Login replaces the file as a whole instead of merging into it: the old key, the old URL and
// `last_update_check` must all be gone afterwards.
TEST(LoginTest, StoresTheTrimmedKeyAndTheDefaultURL) {
  TempHome home;
  home.WriteFile(".config/wendry/config.json",
                 R"({"api_key":"old","api_url":"http://old","last_update_check":99})");
  // The key is the first line with its outer blanks cut off, so ` \tkey-1 ` is stored as `key-1`
  // and `next line` plays no part.
  auto r = RunWendry({"login"}, CliOptions{.stdin_text = " \tkey-1 \nnext line\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string path = home.path() + "/.config/wendry/config.json";
  // The prompt ends in `> ` without a line feed, so with piped input the success message continues
  // on the same line.
  EXPECT_EQ(r.out, "Enter your API key (from wendry.dev/dashboard/keys):\n> Logged in successfully! "
                   "Config saved to " +
                       path + "\n");
  EXPECT_EQ(r.err, "");
  // The comparison is exact down to the bytes: two-space indent, `api_key` first and no line feed
  // after the closing brace.
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
            "{\n  \"api_key\": \"key-1\",\n  \"api_url\": \"https://wendry.dev\"\n}");
}

TEST(LoginTest, StoresTheGivenURLWithModes) {
  TempHome home;
  // The test starts no server at this address: login must store the URL without needing an answer
  // from it. The `--url=VALUE` form is covered here, the two-word form in the `auth` tests.
  auto r = RunWendry({"login", "--url=http://127.0.0.1:9"}, CliOptions{.stdin_text = "k\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
            "{\n  \"api_key\": \"k\",\n  \"api_url\": \"http://127.0.0.1:9\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.config/wendry/config.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file holds the key, so group
  // and others get no access to it or to its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/.config/wendry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LoginTest, BadInputChangesNothing) {
  struct Case {
    const char* name;
    const char* input;
    const char* err;
  };
  // The first two cases fail while reading: text that ends without a line feed is refused, even
  // though it could have been a key. The blank key is read as a full line and fails after
  // trimming, hence the other message.
  const Case cases[] = {
      {"no line feed", "key-without-newline", "Error reading input: EOF\n"},
      {"empty input", "", "Error reading input: EOF\n"},
      {"blank key", "  \t \n", "API key cannot be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and a stored key, so a case that overwrote the file would fail
    // by itself and not disturb the next.
    TempHome home;
    home.WriteFile(".config/wendry/config.json", R"({"api_key":"keep"})");
    auto r = RunWendry({"login"}, CliOptions{.stdin_text = c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), R"({"api_key":"keep"})");
  }
}

TEST(LoginTest, AFailedReadNamesStandardInput) {
  TempHome home;
  // The shell starts wendry with its standard input closed.
  auto r = testing::RunProgram("/bin/sh", {"-c", "exec \"$0\" login <&-", WENDRY_BIN});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error reading input: read /dev/stdin: bad file descriptor\n");
}

TEST(LoginTest, OptionErrorsAndHelp) {
  TempHome home;
  // The message names the option with one dash although two were typed. A wrong option gives
  // status 2, a request for help gives 0, and both print the usage on standard error.
  auto bad = RunWendry({"login", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -nope\n"
            "Usage of login:\n"
            "  -url string\n"
            "    \tAPI URL (default: https://wendry.dev)\n");
  auto help = RunWendry({"login", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err,
            "Usage of login:\n"
            "  -url string\n"
            "    \tAPI URL (default: https://wendry.dev)\n");
  EXPECT_EQ(help.out, "");
}

TEST(AuthTest, OpensTheDefaultKeysPageAndStoresTheGivenURL) {
  TempHome home;
  testing::WriteRecordingProgram(home.bin_dir(), "xdg-open", "");
  auto r = RunWendry({"auth", "--url", "http://custom:1"}, CliOptions{.stdin_text = "k2\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string path = home.path() + "/.config/wendry/config.json";
  // `--url` changes the stored URL and nothing else: the text and the opened page still name the
  // default host.
  EXPECT_EQ(r.out, AuthOutput("wendry.dev", "https://wendry.dev/dashboard/keys", path, false));
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
            "{\n  \"api_key\": \"k2\",\n  \"api_url\": \"http://custom:1\"\n}");
  // The opener runs detached; wait for its record.
  std::string args;
  // Polls up to 1000 times with 10 ms pauses, about ten seconds in all. The loop waits for the
  // `--` that ends a record, so a half-written file is not compared.
  for (int i = 0; i < 1000 && args.find("--") == std::string::npos; ++i) {
    args = home.ReadFile("bin/xdg-open.args");
    if (args.find("--") == std::string::npos) {
      ::usleep(10000);
    }
  }
  // One URL and one `--` mean the opener was started once, with a single argument.
  EXPECT_EQ(args, "https://wendry.dev/dashboard/keys\n--\n");
}

TEST(AuthTest, DevStoresLocalhostAndIgnoresURL) {
  TempHome home;
  testing::WriteFakeProgram(home.bin_dir(), "xdg-open", "exit 0\n");
  // Both options are given so that the test shows which one wins: `--dev` sets the shown host, the
  // page and the stored URL.
  auto r = RunWendry({"auth", "--dev", "--url", "http://ignored"}, CliOptions{.stdin_text = "k\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, AuthOutput("localhost:8080", "http://localhost:8080/dashboard/keys",
                              home.path() + "/.config/wendry/config.json", false));
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"),
            "{\n  \"api_key\": \"k\",\n  \"api_url\": \"http://localhost:8080\"\n}");
}

TEST(AuthTest, AMissingBrowserIsReportedAndTheKeyStillAsked) {
  TempHome home;
  // Only the temp bin directory and the system's own: no xdg-open anywhere.
  auto r = RunWendry({"auth"}, CliOptions{.stdin_text = "k\n",
                                          .env = {{"PATH", home.bin_dir() + ":/nonexistent"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The start of the message and the program's name are fixed; the wording of the reason between
  // or after them is left open.
  EXPECT_TRUE(r.err.starts_with("Could not open browser: ")) << r.err;
  EXPECT_NE(r.err.find("xdg-open"), std::string::npos);
  EXPECT_EQ(r.out, AuthOutput("wendry.dev", "https://wendry.dev/dashboard/keys",
                              home.path() + "/.config/wendry/config.json", true));
}

}  // namespace
}  // namespace wendry
