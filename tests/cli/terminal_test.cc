// The program at a terminal: secrets typed unseen, outside text shown without letting its
// control characters act on the screen, transcripts in colour, wrapped and paged, progress
// on long work. Piped output is pinned byte for byte by the other command tests.
#include "base/json.h"
#include "config/config.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/pty.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::LocalServer;
using testing::PtyOptions;
using testing::PtyProgram;
using testing::RunWendry;
using testing::TempHome;
using testing::WithoutCarriageReturns;

// The tests search the screen for "4711", the end of the key, so that a partly shown key is caught
// too.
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
    // A program of that name that does nothing keeps the run from opening a real browser.
    testing::WriteFakeProgram(home.bin_dir(), "xdg-open", "exit 0\n");
    PtyProgram p(WENDRY_BIN, c.args);
    if (c.answer != nullptr) {
      ASSERT_TRUE(p.WaitForOutput("[Y/n]: ")) << p.output();
      ASSERT_TRUE(p.EchoOn());
      p.Type(c.answer);
      // The answer must appear on the screen, which shows that echo is switched off for the key
      // and not for the whole run. The terminal turns the line feed into "\r\n".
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
    // LoadConfig() runs in the test's own process, on the file the program wrote, so the key has
    // made the full way from the terminal to the config and back.
    auto config = LoadConfig();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->APIKey, kKey);
  }
}

TEST(TerminalTest, InterruptingTheKeyPromptTurnsEchoBackOn) {
  TempHome home;
  // A key is already stored; the comparison at the end shows that a prompt broken off leaves the
  // file as it was.
  home.WriteFile(".config/wendry/config.json", R"({"api_key":"keep"})");
  PtyProgram p(WENDRY_BIN, {"login"});
  ASSERT_TRUE(p.WaitForOutput("> "));
  ASSERT_TRUE(p.WaitForEcho(false));
  // The terminal turns the byte 0x03 into SIGINT while the program waits for the rest of the line.
  // The ten characters typed before it must be neither shown nor stored.
  p.Type("half-a-key\x03");  // Ctrl-C
  // The shell's way to report an end by signal: 128 + 2 = 130.
  EXPECT_EQ(p.Wait(), 128 + SIGINT) << p.output();
  EXPECT_TRUE(p.EchoOn());
  EXPECT_EQ(p.output().find("half-a-key"), std::string::npos) << p.output();
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), R"({"api_key":"keep"})");
}

TEST(TerminalTest, CtrlZAtTheKeyPromptLeavesTheShellWithEcho) {
  TempHome home;
  testing::WriteFakeProgram(home.bin_dir(), "xdg-open", "exit 0\n");
  PtyProgram p(WENDRY_BIN, {"login"}, {.job_control = true});
  ASSERT_TRUE(p.WaitForOutput("> ")) << p.output();
  ASSERT_TRUE(p.WaitForEcho(false)) << p.output();
  p.Type("\x1a");  // Ctrl-Z: stopped, the shell's prompt wants echo
  // Echo must be on while the program is stopped, for whoever uses the terminal meanwhile, and off
  // again once it continues. Waiting for each state before the next step keeps the test from
  // typing into a change that is still under way.
  ASSERT_TRUE(p.WaitForEcho(true)) << p.output();
  p.Continue();  // fg: the key is still typed unseen
  ASSERT_TRUE(p.WaitForEcho(false)) << p.output();
  p.Type(std::string(kKey) + "\n");
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_TRUE(p.EchoOn());
  EXPECT_EQ(p.output().find("4711"), std::string::npos) << p.output();
  auto config = LoadConfig();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->APIKey, kKey);
}

// Raw text in a log or an answer, and how a terminal is shown it.
struct Shown {
  std::string raw;
  std::string shown;
};

// Control characters are shown as the text \xNN with the hex digits of the code point: the UTF-8
// pair C2 9B is U+009B and shows as \x9b, not as two bytes. The tab and the printable text beyond
// ASCII in the last row pass unchanged. The literal is split after \x9b because the hex escape
// would otherwise take in the digit 2 that follows.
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
  // Bytes are taken as unsigned. As signed values, those of UTF-8 sequences would be negative,
  // fall below 0x20 and be escaped like control characters; here they pass through as they are.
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

  // Piped output keeps the raw bytes even with a capable TERM set, so it serves as the base for
  // the expected screen: putting each `shown` in place of its `raw` must give what a terminal
  // gets.
  auto piped = RunWendry({"transcript", path}, CliOptions{.env = {{"TERM", "xterm"}}});
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string want = piped.out;
  for (const Shown& s : kHostile) {
    size_t at = want.find(s.raw);
    ASSERT_NE(at, std::string::npos) << "piped output lost the bytes of " << s.shown;
    want.replace(at, s.raw.size(), s.shown);
  }

  // Colour comes only where it is wanted, and only as our own SGR codes framing our own
  // labels: without them the text is exactly the inert text.
  struct Case {
    const char* name;
    PtyOptions options;
    bool color;
  };
  const Case cases[] = {
      {"colour", {.env = {"TERM=xterm-256color"}, .unset = {"NO_COLOR"}}, true},
      {"NO_COLOR", {.env = {"TERM=xterm", "NO_COLOR=1"}}, false},
      {"TERM=dumb", {.env = {"TERM=dumb"}, .unset = {"NO_COLOR"}}, false},
      {"no TERM", {.unset = {"TERM", "NO_COLOR"}}, false},
  };
  // Takes out SGR sequences alone, such as ESC[1;32m. An escape of another kind stays in the text
  // and fails the search for ESC below. A colour code let through from the log would be taken out
  // too, but then the text would lack the \x1b[31m that `want` spells out.
  const std::regex ours("\x1b\\[[0-9;]*m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProgram p(WENDRY_BIN, {"transcript", path}, c.options);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    std::string shown = WithoutCarriageReturns(p.output());
    std::string plain = std::regex_replace(shown, ours, "");
    EXPECT_EQ(plain, want);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown != plain, c.color);
    if (c.color) {
      EXPECT_NE(shown.find("\x1b[2m[10:30:00]\x1b[0m \x1b[1;32mUSER\x1b[0m:\n"), std::string::npos)
          << shown;
    }
  }
}

TEST(TerminalTest, SearchHighlightsMatchesAndShowsControlCharactersInert) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string log;
  for (const Shown& s : kHostile) {
    log += R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user",)"
           R"("content":"needle )" +
           JSONString(s.raw) + "\"}}\n";
  }
  std::string path = home.WriteFile("logs/hostile.jsonl", log);
  auto piped = RunWendry({"search", "needle", path}, CliOptions{.env = {{"TERM", "xterm"}}});
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string want = piped.out;
  for (const Shown& s : kHostile) {
    size_t at = want.find(s.raw);
    ASSERT_NE(at, std::string::npos) << "piped output lost the bytes of " << s.shown;
    want.replace(at, s.raw.size(), s.shown);
  }
  const std::regex ours("\x1b\\[[0-9;]*m");
  for (bool color : {true, false}) {
    SCOPED_TRACE(color ? "colour" : "NO_COLOR");
    // NO_COLOR may be set where the tests run, so it is removed here and added back for the run
    // that wants it.
    PtyOptions options{.env = {"TERM=xterm"}, .unset = {"NO_COLOR"}};
    if (!color) {
      options.env.push_back("NO_COLOR=1");
    }
    PtyProgram p(WENDRY_BIN, {"search", "needle", path}, options);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    std::string shown = WithoutCarriageReturns(p.output());
    std::string plain = std::regex_replace(shown, ours, "");
    EXPECT_EQ(plain, want);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // With colour the match is framed in bold red; with NO_COLOR that string must be missing, so
    // one comparison covers both runs.
    EXPECT_EQ(shown.find("\x1b[1;31mneedle\x1b[0m") != std::string::npos, color) << shown;
  }
}

// A log of `n` user messages with `text` each.
std::string UserMessages(int n, const std::string& text) {
  std::string log;
  for (int i = 0; i < n; ++i) {
    log += R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user",)"
           R"("content":)" +
           json::Quote(text) + "}}\n";
  }
  return log;
}

TEST(TerminalTest, ProseIsWrappedToTheTerminalWidthAndCodeIsNot) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  // Columns, not bytes: "café" takes 4 and "日本語" 6, so both fit beside "delta" in 20.
  std::string text =
      "alpha beta gamma delta caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e epsilon\n"
      "a-word-far-wider-than-the-screen x\n"
      "```\nint main() { return 0; }  // a long line of code\n```\n"
      "    indented lines stay whole however long\n"
      "short";
  std::string path = home.WriteFile("logs/wide.jsonl", UserMessages(1, text));
  PtyProgram p(WENDRY_BIN, {"transcript", path}, {.columns = 20, .env = {"NO_COLOR=1"}});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  // At 20 columns, "alpha beta gamma" takes 16 and " delta" would make 22, so the line breaks
  // there. The second line is 5+1+4+1+6 = 17 columns but 21 bytes, so counting bytes would break
  // it early. The 32-column word stays whole on a line of its own and pushes x to the next. Fenced
  // code and lines indented by four spaces are left as they are.
  EXPECT_EQ(WithoutCarriageReturns(p.output()),
            "\n[10:30:00] USER:\n"
            "alpha beta gamma\n"
            "delta caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n"
            "epsilon\n"
            "a-word-far-wider-than-the-screen\n"
            "x\n"
            "```\nint main() { return 0; }  // a long line of code\n```\n"
            "    indented lines stay whole however long\n"
            "short\n");
}

TEST(TerminalTest, ToolOutputKeepsItsLinesAndSpacesAtAnyWidth) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  // A numbered, indented listing with lines wider and narrower than the terminal: as a tool
  // result, as the output of a command the user ran from the prompt, and pasted with tabs.
  const std::string wide = "    if (argc > 1)    {  return run(argv[1]);   }  // wider than that";
  const std::string listing = "1\u2192int main() {\n2\u2192" + wide + "\n3\u2192}";
  const std::string shell =
      "<bash-stdout>1:int main() {\n2:" + wide + "\n3:}</bash-stdout><bash-stderr></bash-stderr>";
  const std::string pasted = "1\tint main() {\n2\t" + wide;
  // `time` is the last digit of the seconds, which gives the messages distinct times in the
  // headings; `content` is ready JSON, a string or an array.
  auto user = [](const std::string& time, const std::string& content) {
    return R"({"type":"user","timestamp":"2025-01-15T10:30:0)" + time +
           R"(Z","message":{"role":"user","content":)" + content + "}}\n";
  };
  std::string log =
      R"({"type":"assistant","timestamp":"2025-01-15T10:30:00Z","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"Reading the file now, then I will explain it."},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{}}]}})"
      "\n" +
      user("1", R"([{"type":"tool_result","tool_use_id":"t1","content":)" + json::Quote(listing) +
                    "}]") +
      user("2", json::Quote("<bash-input>grep -n . main.cc</bash-input>")) +
      user("3", json::Quote(shell)) + user("4", json::Quote(pasted));
  // Only the assistant's sentence is wrapped.
  std::string want = "\n[10:30:00] ASSISTANT:\nReading the file now, then I will\nexplain it.\n";
  // The result is shown under the tool call with the same id, t1, so the message at 10:30:01 that
  // carries it gets no heading of its own. The sentence above breaks after "will": it has 33
  // columns there, and " explain" would make it 41, one more than fits.
  want += "\n-> Read\n   Result: " + listing + "\n";
  want += "\n[10:30:02] USER:\n<bash-input>grep -n . main.cc</bash-input>\n";
  want += "\n[10:30:03] USER:\n" + shell + "\n";
  want += "\n[10:30:04] USER:\n" + pasted + "\n";
  std::string path = home.WriteFile("logs/listing.jsonl", log);
  // Sixty rows hold the whole transcript, so that it goes to the screen and not to a pager.
  PtyProgram p(WENDRY_BIN, {"transcript", path},
               {.rows = 60, .columns = 40, .env = {"NO_COLOR=1"}});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_EQ(WithoutCarriageReturns(p.output()), want);
}

TEST(TerminalTest, TheUsageTableIsColouredAndItsOutsideTextInertAtATerminal) {
  TempHome home;
  const Shown& hostile = kHostile[0];
  home.WriteFile(".claude/projects/-p/s.jsonl",
                 R"({"type":"assistant","timestamp":"2025-01-15T10:30:00Z","message":{"id":"m",)"
                 R"("model":")" + JSONString(hostile.raw) +
                     R"(","usage":{"input_tokens":1000,"output_tokens":20}}})"
                     "\n");
  auto piped = RunWendry({"usage", "--by", "model"}, CliOptions{.env = {{"TERM", "xterm"}}});
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_NE(piped.out.find(hostile.raw), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find("\x1b[1m"), std::string::npos);

  const std::regex ours("\x1b\\[[0-9;]*m");
  for (bool color : {true, false}) {
    SCOPED_TRACE(color);
    PtyOptions options{.env = {"TERM=xterm"}, .unset = {"NO_COLOR"}};
    if (!color) {
      options.env.push_back("NO_COLOR=1");
    }
    PtyProgram p(WENDRY_BIN, {"usage", "--by", "model"}, options);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    std::string shown = WithoutCarriageReturns(p.output());
    std::string plain = std::regex_replace(shown, ours, "");
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << shown;
    // The model's name is shown inert and the columns are laid out for what is shown.
    EXPECT_NE(plain.find("Model               Input  Output"), std::string::npos) << plain;
    // The name takes 18 columns as shown against 12 raw bytes. Two spaces follow, so Input starts
    // at column 20, counted from 0. Numbers are right-aligned: 1,000 fills the five columns of
    // Input, and 20 has a gap of two spaces and four of padding before it.
    EXPECT_NE(plain.find("\n" + hostile.shown + "  1,000      20"), std::string::npos) << plain;
    EXPECT_EQ(shown != plain, color);
    if (color) {
      EXPECT_TRUE(shown.starts_with("\x1b[1mModel ")) << shown;
      EXPECT_NE(shown.find("\x1b[1mTotal "), std::string::npos) << shown;
      EXPECT_NE(shown.find("\x1b[33mModels without a price, costed at $0: " + hostile.shown +
                           "\x1b[0m\n"),
                std::string::npos)
          << shown;
    }
  }
}


TEST(TerminalTest, LongOutputIsPagedAndShortOutputIsNot) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string paged = home.path() + "/paged";
  // The pager records what it is given; PAGER is a command line, as for git.
  std::string pager = testing::WriteFakeProgram(home.bin_dir(), "record", "cat > \"$1\"\n");
  // A message prints three lines, a blank one, the heading and the text, which makes 90 lines for
  // the long log and 9 for the short one.
  std::string long_log = home.WriteFile("logs/long.jsonl", UserMessages(30, "hello"));
  std::string short_log = home.WriteFile("logs/short.jsonl", UserMessages(3, "hello"));
  auto piped_long = RunWendry({"transcript", long_log});
  auto piped_short = RunWendry({"transcript", short_log});

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const std::string* want_paged;  // nullptr: the pager must not run
    const std::string* want_shown;
  };
  const std::string nothing;
  const Case cases[] = {
      {"long", {"transcript", long_log}, &piped_long.out, &nothing},
      {"short", {"transcript", short_log}, nullptr, &piped_short.out},
      {"--no-pager", {"transcript", "--no-pager", long_log}, nullptr, &piped_long.out},
  };
  // PAGER is the recording program plus the file it writes. Whether that file exists tells if the
  // pager ran, so it is deleted before a run; one left by the case before would count as a run.
  PtyOptions options{.env = {"PAGER=" + pager + " " + paged, "NO_COLOR=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(paged.c_str());
    PtyProgram p(WENDRY_BIN, c.args, options);
    EXPECT_EQ(p.Wait(), 0) << p.output();
    EXPECT_EQ(WithoutCarriageReturns(p.output()), *c.want_shown);
    if (c.want_paged != nullptr) {
      EXPECT_EQ(testing::ReadAll(paged), *c.want_paged);
    } else {
      EXPECT_NE(::access(paged.c_str(), F_OK), 0) << "the pager ran";
    }
  }

  // Piped, the pager never runs.
  ::unlink(paged.c_str());
  // PAGER is set here too, so it is the pipe and not a missing pager that keeps the file from
  // appearing.
  auto r = RunWendry({"transcript", long_log}, CliOptions{.env = {{"PAGER", pager + " " + paged}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, piped_long.out);
  EXPECT_NE(::access(paged.c_str(), F_OK), 0) << "the pager ran";
}

TEST(TerminalTest, APagerQuitAtOnceEndsTheCommandQuietly) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  // Far more than a pipe holds, so writes go on after the pager has gone.
  std::string log = home.WriteFile("logs/long.jsonl", UserMessages(5000, std::string(100, 'x')));
  // `true` exits without reading. The log holds 500,000 bytes of text and a Linux pipe 65,536 by
  // default, so the writer is bound to meet a closed pipe. Leaving a pager early is no error, so
  // the run must end with status 0 and print nothing.
  PtyProgram p(WENDRY_BIN, {"transcript", log}, {.env = {"PAGER=true"}});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_EQ(p.output(), "");
}

TEST(TerminalTest, ServiceTextIsShownInertAtATerminal) {
  TempHome home;
  LocalServer server;
  home.Login("key-1", server.url());
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string rules;
  std::string want =
      "Project: \\x1b]0;owned\\x07web\r\nRules (" + std::to_string(std::size(kHostile)) + "):\r\n";
  // Builds the answer and the expected screen side by side, so a row added to the table is covered
  // in both, as it is in the count of rules above.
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

TEST(TerminalTest, SyncShowsProgressOnATerminalOnly) {
  TempHome home;
  LocalServer server;
  home.Login("key-1", server.url());
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string a = home.WriteFile(".claude/projects/p/a.jsonl", UserMessages(1, "one"));
  std::string b = home.WriteFile(".claude/projects/p/b.jsonl", UserMessages(1, "two"));
  server.Respond("POST", "/api/sync", 200,
                 R"({"results":[{"path":)" + json::Quote(a) + R"(,"url":")" + server.url() +
                     R"(/up"},{"path":)" + json::Quote(b) + R"(,"skipped":true}]})");
  server.Respond("PUT", "/up", 200, "");
  // The two texts have the same length, so twice the first is the size of both logs. The total in
  // the progress line counts the skipped log as well.
  std::string bytes = std::to_string(UserMessages(1, "one").size() * 2) + " B";

  PtyProgram p(WENDRY_BIN, {"sync"}, {.env = {"WENDRY_DOWNLOAD_URL=" + server.url()}});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  const std::string& shown = p.output();
  EXPECT_NE(shown.find("\rScanning: "), std::string::npos) << shown;
  // The carriage return goes back to the start of the line, and ESC[K clears what a longer earlier
  // text left behind. This is the state right after registration, with nothing sent yet.
  EXPECT_NE(shown.find("\rSyncing: 2/2 registered, 0 uploaded, 0 B of " + bytes + "\x1b[K"),
            std::string::npos)
      << shown;
  // The line is cleared before the summary, which reads as it does in a pipe.
  EXPECT_NE(shown.find("\r\x1b[K\r\nDone: 1 uploaded, 1 skipped (already synced)\r\n"),
            std::string::npos)
      << shown;

  auto piped = RunWendry({"sync"}, CliOptions{.env = {{"WENDRY_DOWNLOAD_URL", server.url()}}});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

TEST(TerminalTest, LessonsShowThatClaudeIsWorking) {
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  std::string log = home.WriteFile("logs/s.jsonl", UserMessages(1, "hello"));
  // Claude's answer carries a sequence of its own; a terminal is shown it inert.
  testing::WriteFakeProgram(home.bin_dir(), "claude",
                            "cat > /dev/null\nsleep 0.3\nprintf '1. Test \\033[2Jfirst.\\n'\n");
  // The fake claude reads its input to the end, so the program can finish writing to it. Its pause
  // of 0.3 seconds leaves time for a progress line, which shows less than a second as 0s. The
  // shell's printf turns \033 into ESC.
  PtyProgram p(WENDRY_BIN, {"transcript", "--lessons", log});
  EXPECT_EQ(p.Wait(), 0) << p.output();
  EXPECT_NE(p.output().find("claude is working... (0s)\x1b[K"), std::string::npos) << p.output();
  // The progress line is wiped before the answer starts in its place, and ESC[2J, which would
  // clear the screen, is shown as text.
  EXPECT_NE(p.output().find("\r\x1b[K1. Test \\x1b[2Jfirst.\r\n"), std::string::npos) << p.output();

  // In a pipe the answer keeps its raw escape, and neither stream shows any progress.
  auto piped = RunWendry({"transcript", "--lessons", log});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "1. Test \x1b[2Jfirst.\n");
}

}  // namespace
}  // namespace wendry
