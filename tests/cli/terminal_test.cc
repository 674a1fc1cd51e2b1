// The program at a terminal: secrets typed unseen, and outside text shown without letting its
// control characters act on the screen. Piped output is pinned byte for byte by the other
// command tests.
#include "config/config.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/pty.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::LocalServer;
using testing::PtyProgram;
using testing::RunWendry;
using testing::TempHome;
using testing::WithoutCarriageReturns;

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

// Raw text in a log or an answer, and how a terminal is shown it.
struct Shown {
  std::string raw;
  std::string shown;
};

const Shown kHostile[] = {
    {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},  // colour
    {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},      // window title
    {"bar\rfoo\b\x7f", "bar\\x0dfoo\\x08\\x7f"},     // overwriting
    {"\xc2\x9b"
     "2J \xc2\x85",
     "\\x9b2J \\x85"},  // C1 CSI and NEL as UTF-8
    {"caf\xc3\xa9 \xe2\x86\x92\t\xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x86\x92\t\xf0\x9f\x99\x82"},
};

// `text` as a JSON string body (the log and the service speak JSON).
std::string JSONString(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(TerminalTest, ATranscriptShowsControlCharactersInertOnlyAtATerminal) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string log;
  for (const Shown& s : kHostile) {
    log += R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user",)"
           R"("content":")" +
           JSONString(s.raw) + "\"}}\n";
  }
  std::string path = home.WriteFile("logs/hostile.jsonl", log);

  auto piped = RunWendry({"transcript", path});
  ASSERT_EQ(piped.status, 0) << piped.err;
  PtyProgram p(WENDRY_BIN, {"transcript", path});
  EXPECT_EQ(p.Wait(), 0) << p.output();

  std::string want = piped.out;
  for (const Shown& s : kHostile) {
    size_t at = want.find(s.raw);
    ASSERT_NE(at, std::string::npos) << "piped output lost the bytes of " << s.shown;
    want.replace(at, s.raw.size(), s.shown);
  }
  EXPECT_EQ(WithoutCarriageReturns(p.output()), want);
  EXPECT_EQ(p.output().find('\x1b'), std::string::npos);
}

TEST(TerminalTest, ServiceTextIsShownInertAtATerminal) {
  TempHome home;
  LocalServer server;
  home.Login("key-1", server.url());
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string rules;
  std::string want =
      "Project: \\x1b]0;owned\\x07web\r\nRules (" + std::to_string(std::size(kHostile)) + "):\r\n";
  for (const Shown& s : kHostile) {
    rules += std::string(rules.empty() ? "" : ",") + R"({"content":")" + JSONString(s.raw) + "\"}";
    want += "  - " + s.shown + "\r\n";
  }
  server.Respond(
      "GET", "/api/projects/p1/rules", 200,
      R"({"project":{"id":"p1","name":"\u001b]0;owned\u0007web"},"rules":[)" + rules + "]}");
  PtyProgram p(WENDRY_BIN, {"rules", "p1"});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_EQ(p.output(), want);

  auto piped = RunWendry({"rules", "p1"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("Project: \x1b]0;owned\x07web\n"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace wendry
