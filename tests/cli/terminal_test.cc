// The program at a terminal: an API key typed at the keyboard is neither shown nor lost.
#include "config/config.h"
#include "support/cli.h"
#include "support/pty.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::PtyProgram;
using testing::TempHome;

constexpr char kKey[] = "sk-secret-4711";

TEST(TerminalTest, AKeyTypedAtATerminalIsNotShownAndIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;  // typed, and shown, before the key is asked for
    const char* prompt;
  };
  const Case cases[] = {
      {"login", {"login"}, nullptr, "> "},
      {"auth", {"auth"}, nullptr, "Enter your API key: "},
      {"the gate's auth", {"projects"}, "y\n", "Enter your API key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    testing::WriteFakeProgram(home.bin_dir(), "xdg-open", "exit 0\n");
    PtyProgram p(WENDRY_BIN, c.args);
    if (c.answer != nullptr) {
      ASSERT_TRUE(p.WaitForOutput("[Y/n]: ")) << p.output();
      ASSERT_TRUE(p.EchoOn());
      p.Type(c.answer);
      ASSERT_TRUE(p.WaitForOutput("[Y/n]: y\r\n")) << p.output();
    }
    ASSERT_TRUE(p.WaitForOutput(c.prompt)) << p.output();
    // Echo goes off after the prompt is out; a key typed earlier would be echoed by the
    // terminal itself.
    ASSERT_TRUE(p.WaitForEcho(false)) << p.output();
    p.Type(std::string(kKey) + "\n");
    EXPECT_EQ(p.Wait(), 0) << p.output();
    EXPECT_TRUE(p.EchoOn());
    EXPECT_EQ(p.output().find("4711"), std::string::npos) << p.output();
    // The line feed typed still shows, so the next line starts on its own.
    std::string config_path = home.path() + "/.config/wendry/config.json";
    EXPECT_NE(p.output().find(std::string(c.prompt) + "\r\n"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("successfully! Config saved to " + config_path + "\r\n"),
              std::string::npos)
        << p.output();
    auto config = LoadConfig();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->APIKey, kKey);
  }
}

TEST(TerminalTest, InterruptingTheKeyPromptTurnsEchoBackOn) {
  TempHome home;
  home.WriteFile(".config/wendry/config.json", R"({"api_key":"keep"})");
  PtyProgram p(WENDRY_BIN, {"login"});
  ASSERT_TRUE(p.WaitForOutput("> "));
  ASSERT_TRUE(p.WaitForEcho(false));
  p.Type("half-a-key\x03");  // Ctrl-C
  EXPECT_EQ(p.Wait(), 128 + SIGINT) << p.output();
  EXPECT_TRUE(p.EchoOn());
  EXPECT_EQ(p.output().find("half-a-key"), std::string::npos) << p.output();
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), R"({"api_key":"keep"})");
}

}  // namespace
}  // namespace wendry
