/*
 * Checks, byte for byte, the text a transcript prints as. Some tests parse a log file first and
 * others build the messages in memory with the small helpers, so that one block or timestamp can
 * be varied alone. The resulting string is compared with the wanted output, and the printers that
 * write to a FILE* are run against a memory stream and held to the same string. Most tests loop
 * over a table of cases and name the case in a trace, so a failure tells which row broke.
 */
#include "session/transcript_render.h"

#include "base/files.h"
#include "base/time.h"
#include "support/small_stack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace wendry {
namespace {

namespace fs = std::filesystem;

// A string that does not parse is recorded as a failure and gives the zero Time, so the calling
// test runs on instead of dereferencing an empty optional.
Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time{};
}

TranscriptBlock Block(const char* type, const char* text = "") {
  TranscriptBlock b;
  b.Type = type;
  b.Text = text;
  return b;
}

// Input stays unset here. A test that needs one assigns it to the block afterwards, which keeps
// "no input" apart from an input of JSON null.
TranscriptBlock ToolUse(const char* name, std::string result = "", bool error = false) {
  TranscriptBlock b = Block("tool_use");
  b.Name = name;
  b.Result = std::move(result);
  b.Error = error;
  return b;
}

// With the default empty model the heading is a bare "ASSISTANT:"; a model adds its name in
// parentheses, as in "ASSISTANT (m):".
TranscriptMessage Message(const char* role, Time at, std::vector<TranscriptBlock> blocks,
                          const char* model = "") {
  TranscriptMessage m;
  m.Role = role;
  m.Timestamp = at;
  m.Content = std::move(blocks);
  m.Model = model;
  return m;
}

// Capture what a printer writes to a FILE*.
template <class F>
std::string Captured(F&& print) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  print(f);
  // Closing flushes the stream and brings buf and size up to date, so it has to come before either
  // is read.
  std::fclose(f);
  // Copying by size keeps NUL bytes that a plain C string copy would stop at. The buffer was
  // allocated by open_memstream and is the caller's to free.
  std::string out(buf, size);
  std::free(buf);
  return out;
}

TEST(TranscriptRenderTest, RendersFixtureSession) {
  auto t = ParseTranscript(std::string(WENDRY_FIXTURES) + "/transcript/session.jsonl");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // With both flags off, thinking shrinks to a placeholder and tool inputs are left out, while
  // results and errors stay. Clock times are those of the timestamp's own offset with the fraction
  // dropped: 12:30:00.25+02:00 shows as 12:30:00.
  EXPECT_EQ(TranscriptToString(*t, false, false),
            "\n[12:30:00] USER:\n"
            "Why does <make> fail?\n"
            "\n[12:30:05] ASSISTANT (claude-sonnet-4):\n"
            "[thinking...]\n"
            "Let me check.\n"
            "\n[12:30:06] ASSISTANT (claude-sonnet-4):\n"
            "\n-> Bash"
            "\n   Result: make: *** No rule to make target 'all'.\n"
            "\n[12:31:00] ASSISTANT (claude-sonnet-4):\n"
            "\n-> Read"
            "\n   ERROR: File does not exist.\n"
            "\n[12:31:30] USER:\n"
            "Try the root Makefile.\n"
            "\n[12:32:10] ASSISTANT (claude-sonnet-4):\n"
            "Found it.\n");
  EXPECT_EQ(TranscriptToString(*t, true, true),
            "\n[12:30:00] USER:\n"
            "Why does <make> fail?\n"
            "\n[12:30:05] ASSISTANT (claude-sonnet-4):\n"
            "\n<thinking>\nLook at the Makefile.\n</thinking>\n"
            "Let me check.\n"
            "\n[12:30:06] ASSISTANT (claude-sonnet-4):\n"
            "\n-> Bash"
            "\n   Input: {\n"
            "     \"command\": \"make -j2\",\n"
            "     \"env\": {\n"
            "       \"A\": [],\n"
            "       \"B\": \"x\\u0026y\"\n"
            "     },\n"
            "     \"timeout\": 1.5\n"
            "   }"
            "\n   Result: make: *** No rule to make target 'all'.\n"
            "\n[12:31:00] ASSISTANT (claude-sonnet-4):\n"
            "\n-> Read"
            "\n   Input: {\n"
            "     \"file_path\": \"/src/Makefile\"\n"
            "   }"
            "\n   ERROR: File does not exist.\n"
            "\n[12:31:30] USER:\n"
            "Try the root Makefile.\n"
            "\n[12:32:10] ASSISTANT (claude-sonnet-4):\n"
            "Found it.\n");
  std::string body = TranscriptToString(*t, false, true);
  EXPECT_EQ(Captured([&](std::FILE* f) { PrintTranscript(f, *t, false, true); }), body);
  // The header goes before exactly the text of the plain printer. The fixture runs from
  // 12:30:00.25 to 12:32:10.5, which is 130.25 seconds and counts as 2 whole minutes.
  EXPECT_EQ(Captured([&](std::FILE* f) { PrintTranscriptWithHeader(f, *t, false, true); }),
            "\n" + std::string(80, '=') +
                "\nSESSION: sess-1\n"
                "DATE: 2025-01-15 12:30 - 12:32 (2 min)\n"
                "MESSAGES: 6\n" +
                std::string(80, '=') + "\n" + body);
}

TEST(TranscriptRenderTest, HeadingsAndBlocks) {
  Transcript t;
  // A user message shows its text but neither its thinking nor its tool use, and the zero time
  // prints as midnight.
  t.Messages.push_back(
      Message("user", Time{}, {Block("text", "hi"), Block("thinking", "no"), ToolUse("Nope")}));
  t.Messages.push_back(Message("system", At("2025-01-15T10:00:00Z"), {Block("text", "hidden")}));
  // The image block leaves no trace, and 23:59:59.9 is cut, not rounded up into the next day. Grep
  // is marked as an error but has an empty result, so no ERROR line follows its name.
  t.Messages.push_back(Message("assistant", At("2025-01-15T23:59:59.9-05:00"),
                               {Block("thinking", "deep"), Block("image", "x"), ToolUse("Bash"),
                                ToolUse("Grep", "", true)}));
  t.Messages.push_back(
      Message("assistant", At("2025-01-15T10:00:00Z"), {Block("text", "ok")}, "m"));
  EXPECT_EQ(TranscriptToString(t, false, false),
            "\n[00:00:00] USER:\nhi\n"
            "\n[23:59:59] ASSISTANT:\n[thinking...]\n\n-> Bash\n\n-> Grep\n"
            "\n[10:00:00] ASSISTANT (m):\nok\n");
  // Without messages there is no output at all, not even a line break.
  EXPECT_EQ(TranscriptToString(Transcript{}, true, true), "");
}

// At a width, prose is wrapped; the output of commands the user ran, between Claude Code's
// tags, and lines holding a tab are not.
TEST(TranscriptRenderTest, WrapsProseButNotCommandOutput) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The width is 17 and a line may fill it: "<bash-stdoutx> is" has exactly 17 characters, while
  // "no tag so it wraps" would have 18 and breaks before the last word. Lines that touch a command
  // block are kept whole, including prose before the opening tag or after the closing one. A block
  // without a closing tag reaches to the end of the text.
  const Case cases[] = {
      {"output block, then prose",
       "ran: <bash-stdout>one  two\nthree   four five six seven\n</bash-stdout>\n"
       "after the output prose wraps again",
       "ran: <bash-stdout>one  two\nthree   four five six seven\n</bash-stdout>\n"
       "after the output\nprose wraps again"},
      {"two blocks on one line",
       "<bash-stdout></bash-stdout><local-command-stderr>x    y    z    w\nv    u\n"
       "</local-command-stderr> and prose on that line",
       "<bash-stdout></bash-stdout><local-command-stderr>x    y    z    w\nv    u\n"
       "</local-command-stderr> and prose on that line"},
      {"unclosed block", "<local-command-stdout>a    b\nc    d    e    f    g",
       "<local-command-stdout>a    b\nc    d    e    f    g"},
      {"no tag", "<bash-stdoutx> is no tag so it wraps", "<bash-stdoutx> is\nno tag so it\nwraps"},
      {"tab", "1\tone   two   three   four", "1\tone   two   three   four"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    t.Messages.push_back(Message("user", Time{}, {Block("text", c.text.c_str())}));
    EXPECT_EQ(TranscriptToString(t, false, false, TextStyle{.width = 17}),
              "\n[00:00:00] USER:\n" + c.shown + "\n");
  }
}

// Two limits work together on a tool result, 500 bytes and ten lines. Errors are held to the byte
// limit alone, and showing inputs lifts the byte limit but not the line limit.
TEST(TranscriptRenderTest, CutsToolResults) {
  const std::string line600(600, 'a');
  std::string lines20;
  for (int i = 1; i <= 20; ++i) {
    // The twenty lines come to 131 bytes, far below the byte limit, so just the line limit can cut
    // them.
    lines20 += "line" + std::to_string(i) + "\n";
  }
  std::string first10;
  for (int i = 1; i <= 10; ++i) {
    first10 += (i > 1 ? "\n" : "") + ("line" + std::to_string(i));
  }
  // 30 lines of 40 bytes: only the first 500 bytes (12 full lines) are counted.
  std::string long_lines;
  for (int i = 0; i < 30; ++i) {
    long_lines += std::string(39, 'b') + "\n";
  }
  // Multi-byte characters: the cut falls inside one.
  std::string accents;
  for (int i = 0; i < 300; ++i) {
    accents += "\xC3\xA9";
  }
  struct Case {
    const char* name;
    std::string result;
    bool error;
    bool show_inputs;
    std::string want;
  };
  // It is the tenth line break that triggers the line cut, not an eleventh line: ten lines with
  // nine breaks pass unchanged, but the same ten with a break at the very end gain "...".
  const Case cases[] = {
      {"long line cut at 500 bytes", line600, false, false, std::string(500, 'a') + "..."},
      {"long line whole with inputs shown", line600, false, true, line600},
      {"long error cut at 500 bytes", line600, true, false, std::string(500, 'a') + "..."},
      {"20 lines show 10", lines20, false, false, first10 + "\n..."},
      {"20 lines show 10 with inputs shown", lines20, false, true, first10 + "\n..."},
      {"error not cut by lines", lines20, true, false, lines20},
      {"nine breaks unchanged", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", false, false,
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10"},
      {"tenth break at the very end", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", false, false,
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n..."},
      {"lines counted within the byte cut", long_lines, false, false,
       [&] {
         // Ten lines of 40 bytes make 400. The last break is dropped because "\n..." brings its
         // own, and the dots appear once although both limits were passed.
         std::string s = long_lines.substr(0, 400);  // the first 10 lines
         return s.substr(0, s.size() - 1) + "\n...";
       }()},
      {"cut inside a character", accents, false, false, accents.substr(0, 500) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    t.Messages.push_back(Message("assistant", Time{}, {ToolUse("T", c.result, c.error)}));
    // Just the first line of a result is indented, behind its label; the lines after it start at
    // the margin as they stand in the result.
    std::string want = std::string("\n[00:00:00] ASSISTANT:\n\n-> T\n   ") +
                       (c.error ? "ERROR: " : "Result: ") + c.want + "\n";
    EXPECT_EQ(TranscriptToString(t, c.show_inputs, false), want);
  }
}

// The text without full tool inputs needs only the start of each result and no inputs; a
// transcript read with just that detail must print the same.
TEST(TranscriptRenderTest, ShownDetailPrintsAsFullDetail) {
  std::vector<std::string> paths = {std::string(WENDRY_FIXTURES) + "/transcript/session.jsonl"};
  std::string log;
  // The lengths lie on both sides of the 500-byte cut. The last result is 499 bytes plus an escape
  // that decodes to two bytes, 501 in total, so the cut lands in the middle of that character.
  const std::string results[] = {std::string(499, 'a'),  std::string(500, 'a'),
                                 std::string(501, 'a'),  std::string(502, 'a'),
                                 std::string(250, '\n'), std::string(499, 'b') + "\\u00e9"};
  // Doubled braces come out of the format as single ones. The call is written ahead of its result
  // because a result attaches to a call already read, and odd indexes are errors so that both
  // labels are compared.
  for (size_t i = 0; i < std::size(results); ++i) {
    log += fmt::format(
        R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"t{0}","name":"T","input":{{"i":{0}}}}}]}}}})"
        "\n"
        R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"t{0}","content":[{{"type":"text","text":"{1}"}}],"is_error":{2}}}]}}}})"
        "\n",
        i, results[i], i % 2 == 1);
  }
  Result<TempDir> tmp = TempDir::Create("render-*");
  ASSERT_TRUE(tmp) << tmp.error().message;
  std::string path = tmp->path() + "/shown-detail.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is parsed.
  std::ofstream(path, std::ios::binary) << log;
  paths.push_back(path);
  std::error_code ec;
  // With an error code passed in, a corpus directory that cannot be opened gives an empty range
  // instead of an exception, and the test goes on with the fixture and the log written above.
  for (const auto& e : fs::recursive_directory_iterator(WENDRY_SHARED_CORPUS, ec)) {
    if (e.path().extension() == ".jsonl") {
      paths.push_back(e.path().string());
    }
  }
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    auto full = ParseTranscript(p);
    auto shown = ParseTranscript(p, kShownDetail);
    ASSERT_TRUE(full.has_value() && shown.has_value());
    for (bool thinking : {false, true}) {
      EXPECT_EQ(TranscriptToString(*shown, false, thinking),
                TranscriptToString(*full, false, thinking));
    }
  }
}

TEST(TranscriptRenderTest, IndentsToolInputs) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    const char* want;  // what follows "-> T"
  };
  // An absent input prints nothing, while a JSON null is an input and prints as "null". The
  // opening bracket follows "Input: " on a line indented by 3, and nested levels then stand at 5,
  // 7 and 9 spaces. Of a repeated key the last value counts, and 2e1 is written as 20.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"null", "null", "\n   Input: null"},
      {"empty object", " { } ", "\n   Input: {}"},
      {"scalar", "\"<x>\"", "\n   Input: \"\\u003cx\\u003e\""},
      {"nested, sorted, shortest numbers, last repeated key",
       R"({"b":[1.0,{"y":2e1,"x":null}],"a":{},"k":1,"k":true})",
       "\n   Input: {\n"
       "     \"a\": {},\n"
       "     \"b\": [\n"
       "       1,\n"
       "       {\n"
       "         \"x\": null,\n"
       "         \"y\": 20\n"
       "       }\n"
       "     ],\n"
       "     \"k\": true\n"
       "   }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    TranscriptBlock b = ToolUse("T");
    b.Input = c.input;
    t.Messages.push_back(Message("assistant", Time{}, {b}));
    EXPECT_EQ(TranscriptToString(t, true, false),
              std::string("\n[00:00:00] ASSISTANT:\n\n-> T") + c.want + "\n");
    // With inputs hidden, every case has to give the same text, whatever its input holds.
    EXPECT_EQ(TranscriptToString(t, false, false), "\n[00:00:00] ASSISTANT:\n\n-> T\n");
  }
}

// A deep tool input is shown without recursion as deep as it goes (the indented text itself
// grows with the square of the depth, so this one is less deep than the reader allows).
TEST(TranscriptRenderTest, DeepToolInputsTakeNoDeepStack) {
  // Lines at level n are indented by 3 + 2n spaces, once going in and once coming out, so 2000
  // levels already give about eight million spaces.
  constexpr size_t kDepth = 2000;
  Transcript t;
  TranscriptBlock b = ToolUse("T");
  b.Input = std::string(kDepth, '[') + std::string(kDepth, ']');
  t.Messages.push_back(Message("assistant", Time{}, {b}));
  // 64 KiB shared among 2000 levels is about 32 bytes a level, too little for a call frame each,
  // so a recursive printer would overflow here.
  testing::RunOnStack(64 << 10, [&] {
    std::string text = TranscriptToString(t, true, false);
    EXPECT_TRUE(text.starts_with("\n[00:00:00] ASSISTANT:\n\n-> T\n   Input: [\n     [\n"));
    EXPECT_TRUE(text.ends_with("\n     ]\n   ]\n"));
    // Counting starts at the input because the time in the heading has a "[" of its own.
    std::string_view input = std::string_view(text).substr(text.find("Input: "));
    EXPECT_EQ(static_cast<size_t>(std::count(input.begin(), input.end(), '[')), kDepth);
  });
}

TEST(TranscriptRenderTest, HeaderDates) {
  const std::string rule(80, '=');
  struct Case {
    const char* name;
    const char* first;  // "" for a missing timestamp
    const char* last;
    const char* date_line;  // "" when none is printed
  };
  // Minutes are cut toward zero: 89 minutes 54 seconds gives 89, and minus 90 seconds gives -1. A
  // missing last time lies too far back for 64-bit nanoseconds, so the span is held at the lowest
  // value, which divided by 60 billion is -153722867. The date line depends on the first time
  // alone and is left out when that is missing.
  const Case cases[] = {
      {"offset kept", "2025-01-15T10:30:00+02:00", "2025-01-15T12:00:00+02:00",
       "DATE: 2025-01-15 10:30 - 12:00 (90 min)\n"},
      {"minutes truncated", "2025-01-15T10:00:00Z", "2025-01-15T11:29:54Z",
       "DATE: 2025-01-15 10:00 - 11:29 (89 min)\n"},
      {"negative span", "2025-01-15T10:00:00Z", "2025-01-15T09:58:30Z",
       "DATE: 2025-01-15 10:00 - 09:58 (-1 min)\n"},
      {"last missing", "2025-01-15T10:00:00Z", "",
       "DATE: 2025-01-15 10:00 - 00:00 (-153722867 min)\n"},
      {"first missing", "", "2025-01-15T10:00:00Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    t.SessionID = "s";
    // The empty string must not reach At, which would record a failure for it.
    Time first = *c.first ? At(c.first) : Time{};
    Time last = *c.last ? At(c.last) : Time{};
    t.Messages.push_back(Message("user", first, {Block("text", "a")}));
    t.Messages.push_back(Message("user", last, {Block("text", "b")}));
    std::string body = TranscriptToString(t, false, false);
    EXPECT_EQ(Captured([&](std::FILE* f) { PrintTranscriptWithHeader(f, t, false, false); }),
              "\n" + rule + "\nSESSION: s\n" + c.date_line + "MESSAGES: 2\n" + rule + "\n" + body);
  }
  // An empty transcript still gets its SESSION line, with nothing after the colon, and a count of
  // 0, but no date line.
  EXPECT_EQ(
      Captured([&](std::FILE* f) { PrintTranscriptWithHeader(f, Transcript{}, false, false); }),
      "\n" + rule + "\nSESSION: \nMESSAGES: 0\n" + rule + "\n");
}

}  // namespace
}  // namespace wendry
