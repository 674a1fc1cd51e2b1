// The `transcript` command: text and JSON output, directories, and the lessons and blog flows
// through a fake `claude`.
#include "base/json.h"
#include "claude/blog.h"
#include "claude/lessons.h"
#include "config/config.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::FixturePath;
using testing::LocalServer;
using testing::ReadAll;
using testing::RunWendry;
using testing::TempHome;
using testing::WriteRecordingProgram;

// Parentheses matter here: this is a count and a character, so 80 equals signs. It has to stay
// above kSessionHeader, because namespace-level strings in one file are built in the order they
// are written.
const std::string kRule(80, '=');

// Options that change only the working directory, for the runs where the project link is looked up
// from there.
CliOptions InDir(const std::string& cwd) {
  CliOptions options;
  options.cwd = cwd;
  return options;
}

// The fixture session as text, both switches off.
const std::string kSessionText =
    "\n[10:30:00] USER:\n"
    "Rename --name to --who <now>\n"
    "\n[10:30:04] ASSISTANT (claude-sonnet-4-5):\n"
    "[thinking...]\n"
    "\n-> Read"
    "\n   Result: print(1)"
    "\n"
    "\n[10:32:10] ASSISTANT (claude-sonnet-4-5):\n"
    "Done & renamed.\n";

// What a directory run prints above a session. The messages run from 10:30:00 to 10:32:10, which
// is 130 seconds and shown as 2 whole minutes. Single-file runs print no such header, so their
// tests compare with kSessionText alone.
const std::string kSessionHeader = "\n" + kRule + "\nSESSION: sess-1\n" +
                                   "DATE: 2025-01-15 10:30 - 10:32 (2 min)\n" + "MESSAGES: 3\n" +
                                   kRule + "\n";

const std::string kSessionJSON = R"json({
  "session_id": "sess-1",
  "messages": [
    {
      "role": "user",
      "timestamp": "2025-01-15T10:30:00Z",
      "content": [
        {
          "type": "text",
          "text": "Rename --name to --who \u003cnow\u003e"
        }
      ],
      "uuid": "u1"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T10:30:04.5Z",
      "content": [
        {
          "type": "thinking",
          "text": "Look first."
        },
        {
          "type": "tool_use",
          "name": "Read",
          "input": {
            "file_path": "hello.py"
          },
          "result": "print(1)",
          "id": "t1"
        }
      ],
      "model": "claude-sonnet-4-5",
      "uuid": "a1"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T10:32:10Z",
      "content": [
        {
          "type": "text",
          "text": "Done \u0026 renamed."
        }
      ],
      "model": "claude-sonnet-4-5",
      "uuid": "a2"
    }
  ]
}
)json";

// Compared byte for byte with standard error in the Refusals test, so a change to the help text
// has to be made here too.
const std::string kUsage =
    "Usage: wendry transcript [options] <file.jsonl|directory>\n"
    "\n"
    "Options:\n"
    "  --json         Output as JSON\n"
    "  --thinking     Show full thinking blocks\n"
    "  --tool-inputs  Show full tool inputs and results\n"
    "  --latest N     Only show the N most recent sessions\n"
    "  --at N         Start at message N of a session (the number search prints)\n"
    "  --lessons      Extract learning moments (errors, corrections, assumptions)\n"
    "  --push         Push suggestions to API (requires --lessons)\n"
    "  --blog         Generate a blog post template from the session\n";

// A home with a current plugin, the fixture logs copied into `logs/`.
struct Home : TempHome {
  // Both logs are written one after the other, so their modification times say nothing useful.
  // Tests that depend on the order of a directory call SetModTime first.
  Home() {
    WriteFile(".claude/wendry-plugin-version", kVersion);
    session = WriteFile("logs/session.jsonl", ReadAll(FixturePath("cli/session.jsonl")));
    empty = WriteFile("logs/empty.jsonl", ReadAll(FixturePath("cli/empty_messages.jsonl")));
  }
  // Sets access and modification time alike. The ASSERT makes a failure return from this function
  // only, so the calling test goes on, and it also requires the void return type.
  void SetModTime(const std::string& file, time_t seconds, long nanos = 0) const {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }
  // Paths as WriteFile returned them, ready to be passed as arguments.
  std::string session;
  std::string empty;
};

// Besides the output, each row checks that standard error stays empty: a single file gets neither
// the "Processing" line nor a session header.
TEST(TranscriptCmdTest, SingleFile) {
  Home home;
  // With both switches on, the thinking text replaces the "[thinking...]" mark and the tool input
  // appears as indented JSON. Its inner lines carry five spaces, three for the block and two for
  // the JSON level.
  const std::string shown =
      "\n[10:30:00] USER:\n"
      "Rename --name to --who <now>\n"
      "\n[10:30:04] ASSISTANT (claude-sonnet-4-5):\n"
      "\n<thinking>\nLook first.\n</thinking>\n"
      "\n-> Read"
      "\n   Input: {\n     \"file_path\": \"hello.py\"\n   }"
      "\n   Result: print(1)"
      "\n"
      "\n[10:32:10] ASSISTANT (claude-sonnet-4-5):\n"
      "Done & renamed.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // In the "--" row, "--json" comes after the path as a plain argument, and the output is still
  // the text of the first path. "--latest" takes the following "1" as its value, so the log
  // remains the path. A log without messages gives no text at all, but in JSON an object with an
  // empty list and no session_id.
  const Case cases[] = {
      {"text", {"transcript", home.session}, kSessionText},
      {"json", {"transcript", "--json", home.session}, kSessionJSON},
      {"nothing after a lone -- is an option",
       {"transcript", "--", home.session, "--json"},
       kSessionText},
      {"thinking and tool inputs",
       {"transcript", "--thinking", "--tool-inputs", home.session},
       shown},
      {"latest and push alone change nothing",
       {"transcript", "--latest", "1", "--push", home.session},
       kSessionText},
      {"empty transcript as text", {"transcript", home.empty}, ""},
      {"empty transcript as JSON",
       {"transcript", "--json", home.empty},
       "{\n  \"messages\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = RunWendry(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(TranscriptCmdTest, DirectoryShowsNewestFirstWithHeaders) {
  Home home;
  // Fixed times make the order certain: the session is newer than the empty log.
  home.SetModTime(home.session, 2000);
  home.SetModTime(home.empty, 1000);
  std::string logs = home.path() + "/logs";

  CliResult r = RunWendry({"transcript", logs});
  EXPECT_EQ(r.status, 0);
  // The empty log is counted in the "Processing 2" line below but leaves no trace in the output,
  // not even a header.
  EXPECT_EQ(r.out, kSessionHeader + kSessionText);
  EXPECT_EQ(r.err, "Processing 2 session(s)...\n");

  // The limit is applied before the count is reported, hence "Processing 1". With the two times
  // swapped the empty log would be picked and nothing would be shown.
  r = RunWendry({"transcript", "--latest", "1", logs});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSessionHeader + kSessionText);
  EXPECT_EQ(r.err, "Processing 1 session(s)...\n");

  r = RunWendry({"transcript", "--json", logs});
  EXPECT_EQ(r.status, 0);
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  ASSERT_TRUE(doc->is_array());
  // Two logs were processed but the array has one element, as the log without messages is left
  // out.
  ASSERT_EQ(doc->as_array().size(), 1u);
  EXPECT_EQ(doc->as_array()[0].Find("session_id")->as_string(), "sess-1");
  // Inside the array the session object is indented one level deeper than in kSessionJSON, so only
  // the start and end of the layout are compared here.
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"session_id\": \"sess-1\",\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  }\n]\n")) << r.out;

  // A log that cannot be read is reported and passed over.
  std::string gone = logs + "/gone.jsonl";
  // A dangling link is listed in the directory like any log, but opening it fails. This gives an
  // unreadable log that does not depend on permissions, which would not stop a run as root.
  ASSERT_EQ(symlink((home.path() + "/nowhere").c_str(), gone.c_str()), 0);
  r = RunWendry({"transcript", logs});
  // The failure is only a warning in a directory run, so the status stays 0 and the unreadable log
  // still counts towards the 3.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSessionHeader + kSessionText);
  EXPECT_EQ(r.err, "Processing 3 session(s)...\nWarning: failed to parse " + gone + ": open " +
                       gone + ": no such file or directory\n");
}

// A FIFO named like a log would block the open for ever: it is reported, not waited on.
TEST(TranscriptCmdTest, FIFOsAreReportedNotWaitedOn) {
  Home home;
  home.SetModTime(home.session, 2000);
  home.SetModTime(home.empty, 1000);
  std::string logs = home.path() + "/logs";
  std::string fifo = logs + "/fifo.jsonl";
  // Nothing ever opens the other end for writing, which is what would make an ordinary blocking
  // open for reading wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  CliOptions options;
  // Bounds the run, so that a return of the blocking open ends in a failed check and not in a
  // stuck suite.
  options.timeout_seconds = 10;

  CliResult r = RunWendry({"transcript", logs}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kSessionHeader + kSessionText);
  EXPECT_EQ(r.err, "Processing 3 session(s)...\nWarning: failed to parse " + fifo + ": open " +
                       fifo + ": not a regular file\n");

  // Named directly, the FIFO is the whole job, so the same condition that was a warning above is
  // now an error with status 1. Both the JSON and the text path are tried.
  for (const char* format : {"--json", "--thinking"}) {
    SCOPED_TRACE(format);
    r = RunWendry({"transcript", format, fifo}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error parsing transcript: open " + fifo + ": not a regular file\n");
  }
}

// A line the parser cannot get the memory for fails the transcript; it is not left out.
TEST(TranscriptCmdTest, ALineBeyondTheMemoryAtHandIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit allows";
#endif
  Home home;
  // The first line is short and valid, the second holds 6 << 20 = 6,291,456 bytes of text. The
  // good first line shows that messages already read are not printed when a later line fails.
  std::string log = home.WriteFile("long/a.jsonl", R"({"type":"user","message":{"content":"one"}})"
                                                   "\n"
                                                   R"({"type":"user","message":{"content":")" +
                                                       std::string(6 << 20, 'x') + "\"}}\n");
  for (const char* format : {"--json", "--thinking"}) {
    SCOPED_TRACE(format);
    // The limit is in KiB, so about 78 MiB of address space. The argument after the script becomes
    // $0, here the program itself. With "&&" nothing runs if the limit cannot be set, and "exec"
    // hands over the process, so the status seen is the program's own.
    CliResult r = testing::RunProgram(
        "/bin/sh",
        {"-c", "ulimit -v 80000 && exec \"$0\" transcript \"$1\" \"$2\"", WENDRY_BIN, format, log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error parsing transcript: read " + log + ": cannot allocate memory\n");
  }
}

// The transcript is the command's product: output that cannot be written fails the command.
TEST(TranscriptCmdTest, TextThatCannotBeWrittenIsReported) {
  Home home;
  CliOptions full;
  // Opening /dev/full works but each write to it fails with "no space left on device", so the
  // error can only show up when the output is written or flushed.
  full.stdout_path = "/dev/full";
  CliResult r = RunWendry({"transcript", home.session}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");

  // In a directory run the progress line still arrives, since it goes to standard error, which is
  // not redirected.
  r = RunWendry({"transcript", home.path() + "/logs"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Processing 2 session(s)...\nError: write /dev/stdout: no space left on device\n");
}

// A log with lines nested as deep as the reader takes is shown on a 2 MiB stack.
TEST(TranscriptCmdTest, DeeplyNestedLinesShownOnASmallStack) {
  Home home;
  // 9,990 brackets each way. In the result line below they sit inside four more levels (line
  // object, message, content list, block), which makes 9,994.
  std::string deep = std::string(9990, '[') + std::string(9990, ']');
  // The deep value is in the field "x", which is not part of the message, so this line exercises
  // reading alone. The tool call itself has an empty input.
  std::string use =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X",)"
      R"("input":{}}]},"x":)" +
      deep + "}\n";
  // Here the deep value is the content of the result. It is joined to the call above through the
  // shared id "t", so it must also be written out again.
  std::string result =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t",)"
      R"("content":)" +
      deep + "}]}}\n";
  std::string log = home.WriteFile("deep/a.jsonl", use + result);
  for (const char* format : {"--json", "--thinking"}) {
    SCOPED_TRACE(format);
    // The limit is in KiB and is set in the shell, so it binds the command but not this test,
    // which parses the same deep output on its own stack.
    CliResult r = testing::RunProgram(
        "/bin/sh",
        {"-c", "ulimit -s 2048 && exec \"$0\" transcript \"$1\" \"$2\"", WENDRY_BIN, format, log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The std::string is needed because comparing two char pointers would compare addresses, not
    // text.
    if (format == std::string("--json")) {
      auto doc = json::Parse(r.out);
      ASSERT_TRUE(doc.has_value()) << r.out.substr(0, 200);
      const json::Value& block =
          doc->Find("messages")->as_array()[0].Find("content")->as_array()[0];
      // Content that is not a string is shown as its JSON text, so the array comes back as one
      // string equal to what went in.
      EXPECT_EQ(block.Find("result")->as_string(), deep);
    } else {
      // The line has neither timestamp nor model, which gives 00:00:00 and no name in parentheses.
      // Only the start is compared.
      EXPECT_TRUE(r.out.starts_with("\n[00:00:00] ASSISTANT:\n\n-> X\n   Result: [[[")) << r.out;
    }
  }
}

// Pins the order of logs whose times share a second. Comparing whole seconds, a and c tie at 2.
// Swapping whenever a later entry is strictly newer turns a b c d into d b c a, then d c b a, then
// d c a b. A stable sort, or one that used the nanoseconds, would give d a c b, so neither can
// replace it without changing the output.
TEST(TranscriptCmdTest, ExchangeSortOnWholeSeconds) {
  // A plain TempHome, because the logs that Home copies into logs/ would join the four made here.
  TempHome home;
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  // Found in the order a, b, c, d; modified at 2.9, 1, 2.1 and 3 seconds.
  const struct {
    const char* name;
    time_t seconds;
    long nanos;
  } files[] = {{"a", 2, 900000000}, {"b", 1, 0}, {"c", 2, 100000000}, {"d", 3, 0}};
  // The file name doubles as the session id, which lets the order be read back from the SESSION
  // lines.
  for (const auto& f : files) {
    std::string path = home.WriteFile(std::string("logs/") + f.name + ".jsonl",
                                      std::string(R"({"type":"user","sessionId":")") + f.name +
                                          R"(","message":{"role":"user","content":"hi"}})"
                                          "\n");
    timespec times[2] = {{f.seconds, f.nanos}, {f.seconds, f.nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct Case {
    std::vector<std::string> options;
    std::string sessions;
  };
  // A limit above the number of logs, or a negative one, shows all four. The negative value is
  // attached with "=" to the option.
  const Case cases[] = {
      {{}, "dcab"},
      {{"--latest", "2"}, "dc"},
      {{"--latest", "9"}, "dcab"},
      {{"--latest=-1"}, "dcab"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transcript"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(home.path() + "/logs");
    // Names the option under test, or the directory in the row without options. The index is valid
    // because the path has already been added.
    SCOPED_TRACE(args[1]);
    CliResult r = RunWendry(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string sessions;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("SESSION: ")) {
        // Nine is the length of "SESSION: ". As the ids are one letter long, joining them gives a
        // string like "dcab".
        sessions += line.substr(9);
      }
    }
    EXPECT_EQ(sessions, c.sessions);
    // One letter per session, so the length of the expected string is also the expected count:
    // "dc" means 2.
    EXPECT_EQ(r.err, "Processing " + std::to_string(c.sessions.size()) + " session(s)...\n");
  }
}

TEST(TranscriptCmdTest, Refusals) {
  Home home;
  home.WriteFile("nologs/notes.txt", "x");
  // The extension is matched with case, so this file does not count as a log and the directory is
  // reported as having none.
  home.WriteFile("nologs/S.JSONL", "{}\n");
  // A file of zero bytes is a log by name but holds no messages, so it passes the search and then
  // gives nothing to show.
  home.WriteFile("blank/a.jsonl", "");
  std::string missing = home.path() + "/missing.jsonl";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The last two rows are not errors: a directory whose logs hold no messages ends with status 0.
  // In JSON it prints "null", unlike a directory with sessions, which prints an array. The blog
  // row has no "Processing" line, so the directory is refused before that point.
  const Case cases[] = {
      {"no path", {"transcript", "--json"}, 1, "", kUsage},
      {"no logs in the directory",
       {"transcript", home.path() + "/nologs"},
       1,
       "",
       "No session files found\n"},
      {"missing path",
       {"transcript", missing},
       1,
       "",
       "Error: stat " + missing + ": no such file or directory\n"},
      {"blog on a directory",
       {"transcript", "--blog", home.path() + "/logs"},
       1,
       "",
       "Error: --blog flag only works with single session files, not directories\n"},
      {"directory without messages as JSON",
       {"transcript", "--json", home.path() + "/blank"},
       0,
       "null\n",
       "Processing 1 session(s)...\n"},
      {"directory without messages as text",
       {"transcript", home.path() + "/blank"},
       0,
       "",
       "Processing 1 session(s)...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = RunWendry(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TranscriptCmdTest, JSONThatCannotBeWrittenIsReported) {
  Home home;
  // The shell starts wendry with its standard output closed.
  CliResult r = testing::RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" transcript --json \"$1\" >&-", WENDRY_BIN, home.session});
  EXPECT_EQ(r.status, 1);
  // JSON output has its own wording, "Error encoding JSON:", where text output says "Error:". The
  // descriptor is closed, so the write itself fails.
  EXPECT_EQ(r.err, "Error encoding JSON: write /dev/stdout: bad file descriptor\n");
}

// The output of `claude -p --output-format json` with `result` as its answer.
std::string ClaudeAnswer(const std::string& result) {
  // Quoting turns the answer into a JSON string, so it may itself contain JSON, quotes and line
  // breaks. The four token counts all differ, so mixing up two of them would show in LessonsDoc.
  return R"({"type":"result","result":)" + json::Quote(result) +
         R"(,"total_cost_usd":0.0123,"usage":{"input_tokens":10,"output_tokens":20,)"
         R"("cache_read_input_tokens":30,"cache_creation_input_tokens":40}})";
}

// The expected content of bin/claude.args: each argument followed by a line break, then a line
// "--". Line breaks inside a prompt are kept as they are, so one argument can span several lines.
std::string ClaudeArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    text += a + "\n";
  }
  return text + "--\n";
}

// The document printed for lessons in JSON. The transcript tokens are an estimate of a quarter of
// the bytes, rounded down: kSessionText has 192 bytes and gives 48. The usage and cost figures are
// those of ClaudeAnswer and must change together with it.
std::string LessonsDoc(const std::string& suggestions, size_t text_bytes, int sessions) {
  return "{\n  \"suggestions\": " + suggestions +
         ",\n  \"meta\": {\n    \"transcript_tokens\": " + std::to_string(text_bytes / 4) +
         ",\n    \"analysis_tokens\": {\n      \"input\": 10,\n      \"output\": 20,\n"
         "      \"cache_read\": 30,\n      \"cache_creation\": 40\n    },\n"
         "    \"cost_usd\": 0.0123,\n    \"sessions_analyzed\": " +
         std::to_string(sessions) + "\n  }\n}\n";
}

TEST(LessonsTest, JSONResultWithExistingRules) {
  Home home;
  LocalServer server;
  home.Login("key-1", server.url());
  // One rule contains < and >, which have to reach the prompt unescaped.
  server.Respond("GET", "/api/suggestions/context", 200,
                 R"({"existing_rules":["Use tabs","Never <guess>"]})");
  // The answer is wrapped in a ```json fence, which has to be removed before the suggestions can
  // be parsed.
  WriteRecordingProgram(
      home.bin_dir(), "claude",
      ClaudeAnswer("```json\n{\"suggestions\":[{\"scope\":\"global\",\"instruction\":\"Always run "
                   "tests\",\"reasoning\":\"Tests <broke>\"}]}\n```"));

  CliResult r = RunWendry({"transcript", "--lessons", "--json", home.session});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The suggestions are printed afresh, not copied, so they are indented anew and <broke> comes
  // out escaped.
  EXPECT_EQ(r.out, LessonsDoc("[\n    {\n      \"scope\": \"global\",\n      \"instruction\": "
                              "\"Always run tests\",\n      \"reasoning\": \"Tests "
                              "\\u003cbroke\\u003e\"\n    }\n  ]",
                              kSessionText.size(), 1));
  // The expected prompt is built by the same function the program offers, so this checks which
  // rules reach it and the argument order, not the wording of the prompt.
  EXPECT_EQ(home.ReadFile("bin/claude.args"),
            ClaudeArgs({"-p", "--no-session-persistence", "--output-format", "json",
                        buildLessonsPrompt({"Use tabs", "Never <guess>"})}));
  // The session goes to claude as text even with --json, which here governs only the form of the
  // answer.
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), kSessionText);
  auto context = server.requests_for("/api/suggestions/context");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_EQ(context[0].method, "GET");
  EXPECT_EQ(context[0].Header("X-API-Key"), "key-1");
  // A GET without a body should not announce a content type.
  EXPECT_FALSE(context[0].HasHeader("Content-Type"));
}

TEST(LessonsTest, SuggestionListShapes) {
  struct Case {
    const char* name;
    std::string result;
    std::string suggestions;
  };
  // An empty list and an absent one stay apart in the output: [] for the first, null for the
  // second.
  const Case cases[] = {
      {"empty list", "```\n{\"suggestions\": []}\n```", "[]"},
      {"no list", "{\"other\": 1}", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // Without a configuration the existing rules are simply not listed.
    WriteRecordingProgram(home.bin_dir(), "claude", ClaudeAnswer(c.result));
    CliResult r = RunWendry({"transcript", "--lessons", "--json", home.session});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, LessonsDoc(c.suggestions, kSessionText.size(), 1));
    EXPECT_EQ(home.ReadFile("bin/claude.args"),
              ClaudeArgs({"-p", "--no-session-persistence", "--output-format", "json",
                          buildLessonsPrompt({})}));
  }
}

TEST(LessonsTest, DirectoryCombinesSessions) {
  Home home;
  LocalServer server;
  home.Login("key-1", server.url());
  // A refused request for the existing rules does not stop the run or add a message: the prompt is
  // built with no rules, as the checks below expect.
  server.Respond("GET", "/api/suggestions/context", 401, R"({"error":"unauthorized"})");
  home.SetModTime(home.session, 2000);
  home.SetModTime(home.empty, 1000);
  WriteRecordingProgram(home.bin_dir(), "claude", ClaudeAnswer("{\"suggestions\": []}"));

  CliResult r = RunWendry({"transcript", "--lessons", "--json", home.path() + "/logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The header sent to claude is shorter than kSessionHeader, with no end time, duration or
  // message count. It adds 202 bytes to the 192 of the session, and 394 / 4 gives 98 tokens.
  std::string text =
      "\n" + kRule + "\nSESSION: sess-1\nDATE: 2025-01-15 10:30\n" + kRule + "\n" + kSessionText;
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), text);
  // One session analysed although two were processed, because the log without messages is not
  // counted.
  EXPECT_EQ(r.out, LessonsDoc("[]", text.size(), 1));
  EXPECT_EQ(r.err, "Processing 2 session(s)...\n");
  EXPECT_EQ(home.ReadFile("bin/claude.args"),
            ClaudeArgs({"-p", "--no-session-persistence", "--output-format", "json",
                        buildLessonsPrompt({})}));

  // Nothing to analyse still asks claude, with empty input.
  home.WriteFile("blank/a.jsonl", "");
  r = RunWendry({"transcript", "--lessons", "--json", home.path() + "/blank"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), "");
  EXPECT_EQ(r.out, LessonsDoc("[]", 0, 0));
}

TEST(LessonsTest, PlainOutputGoesStraightThrough) {
  Home home;
  WriteRecordingProgram(home.bin_dir(), "claude", "1. Always run tests.\n");
  CliResult r = RunWendry({"transcript", "--lessons", home.session});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1. Always run tests.\n");
  EXPECT_EQ(r.err, "");
  // Without --json there is no --output-format argument either, so claude answers in plain text
  // and that text is passed on without being parsed.
  EXPECT_EQ(home.ReadFile("bin/claude.args"),
            ClaudeArgs({"-p", "--no-session-persistence", buildLessonsPrompt({})}));
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), kSessionText);
}

TEST(LessonsTest, PushSendsEachSuggestion) {
  Home home;
  LocalServer server;
  home.Login("key-1", server.url());
  home.WriteFile("work/.wendry", R"({"project_id":"proj-1"})");
  // Written only to make the directory work/sub exist, one level below the link file.
  home.WriteFile("work/sub/keep", "");
  server.Respond("POST", "/api/suggestions", 201, R"({"id":"s"})");
  WriteRecordingProgram(
      home.bin_dir(), "claude",
      ClaudeAnswer(R"({"suggestions":[)"
                   R"({"scope":"project","instruction":"I1","reasoning":"R1"},)"
                   R"({"scope":"global","instruction":"I2 <&>","reasoning":"R2"},)"
                   R"({"scope":"Project","instruction":"I3","reasoning":"R3"}]})"));

  // --push turns JSON output on by itself; the link is found above the working directory.
  CliResult r = RunWendry({"transcript", "--lessons", "--push", home.session},
                          InDir(home.path() + "/work/sub"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Pushed 3 suggestion(s) to API\n");
  EXPECT_TRUE(r.out.starts_with("{\n  \"suggestions\": [\n    {\n      \"scope\": \"project\",\n"))
      << r.out;
  auto pushed = server.requests_for("/api/suggestions");
  ASSERT_EQ(pushed.size(), 3u);
  // Keys are in alphabetical order and the bodies are compared as text. The project id goes only
  // with a scope of exactly "project": "Project" is sent as it stands, without an id.
  const char* bodies[] = {
      R"({"instruction":"I1","project_id":"proj-1","reasoning":"R1","scope":"project"})",
      R"({"instruction":"I2 \u003c\u0026\u003e","reasoning":"R2","scope":"global"})",
      R"({"instruction":"I3","reasoning":"R3","scope":"Project"})",
  };
  for (size_t i = 0; i < pushed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pushed[i].method, "POST");
    EXPECT_EQ(pushed[i].body, bodies[i]);
    EXPECT_EQ(pushed[i].Header("X-API-Key"), "key-1");
    EXPECT_EQ(pushed[i].Header("Content-Type"), "application/json");
  }
}

TEST(LessonsTest, PushStopsAtTheFirstRefusal) {
  Home home;
  LocalServer server;
  home.Login("key-1", server.url());
  // Shared with the handler by reference, so it counts across requests.
  int calls = 0;
  server.Handle("POST", "/api/suggestions",
                [&calls](const httplib::Request&, httplib::Response& res) {
                  if (++calls == 2) {
                    res.status = 400;
                    res.set_content("bad scope", "text/plain");
                  } else {
                    // A 200 is accepted as well as the 201 used in the test above.
                    res.status = 200;
                  }
                });
  WriteRecordingProgram(
      home.bin_dir(), "claude",
      ClaudeAnswer(R"({"suggestions":[)"
                   R"({"scope":"project","instruction":"I1","reasoning":"R1"},)"
                   R"({"scope":"x","instruction":"I2","reasoning":"R2"},)"
                   R"({"scope":"global","instruction":"I3","reasoning":"R3"}]})"));

  // Outside any linked directory a project suggestion goes without a project id.
  CliResult r = RunWendry({"transcript", "--lessons", "--push", home.session}, InDir(home.path()));
  EXPECT_EQ(r.status, 1);
  // The suggestions are not printed when pushing fails, even though claude's answer was good.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error pushing suggestions: API returned status 400: bad scope\n");
  auto pushed = server.requests_for("/api/suggestions");
  // The accepted suggestion and the refused one; the third is not sent after the refusal.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].body, R"({"instruction":"I1","reasoning":"R1","scope":"project"})");

  // An empty list pushes nothing and says so.
  WriteRecordingProgram(home.bin_dir(), "claude", ClaudeAnswer(R"({"suggestions":[]})"));
  r = RunWendry({"transcript", "--lessons", "--push", home.session});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Pushed 0 suggestion(s) to API\n");
  // The server keeps its record across both runs, so 2 means that the second run sent nothing.
  EXPECT_EQ(server.requests_for("/api/suggestions").size(), 2u);
}

TEST(LessonsTest, ClaudeFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string claude_out;  // "" with status -1: no claude at all
    // A negative status selects the branch that installs no fake program; otherwise it is the exit
    // status of the fake.
    int claude_status;
    std::string out;
    // The whole message if it ends with a line break, else only its start, for messages whose tail
    // comes from the JSON parser.
    std::string err_prefix;
  };
  // With --json the output is collected first, so a failure prints nothing and the message gains
  // "claude command failed:". In plain mode "partial" has already gone through when the exit
  // status is known. The last two rows show that the answer must be bare JSON or fenced in lower
  // case.
  const Case cases[] = {
      {"missing, JSON",
       {"--json"},
       "",
       -1,
       "",
       "Error running claude: claude command failed: exec: \"claude\": executable file not "
       "found in $PATH\n"},
      {"missing, plain",
       {},
       "",
       -1,
       "",
       "Error running claude: exec: \"claude\": executable file not found in $PATH\n"},
      {"exit status, JSON",
       {"--json"},
       ClaudeAnswer("{}"),
       3,
       "",
       "Error running claude: claude command failed: exit status 3\n"},
      {"exit status, plain",
       {},
       "partial\n",
       3,
       "partial\n",
       "Error running claude: exit status 3\n"},
      {"not JSON",
       {"--json"},
       "Sorry, I can't.",
       0,
       "",
       "Error running claude: failed to parse claude response: "},
      {"prose around the answer",
       {"--json"},
       ClaudeAnswer("Here are the lessons:\n{\"suggestions\": []}"),
       0,
       "",
       "Error parsing suggestions JSON: "},
      {"capital JSON fence",
       {"--json"},
       ClaudeAnswer("```JSON\n{\"suggestions\": []}\n```"),
       0,
       "",
       "Error parsing suggestions JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    CliOptions options;
    if (c.claude_status < 0) {
      // The path holds nothing but an empty bin directory, so a claude installed on the machine
      // running the tests cannot be found.
      options.env = {{"PATH", home.bin_dir()}};
    } else {
      WriteRecordingProgram(home.bin_dir(), "claude", c.claude_out, c.claude_status);
    }
    std::vector<std::string> args = {"transcript", "--lessons"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(home.session);
    CliResult r = RunWendry(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.err_prefix.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
      // The only line break is the last character, so the parser's detail has not spread the
      // message over several lines.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
}

// The local date as YYYYMMDD, the form that ends the slug of a blog post. Eight digits and the
// terminator fit easily in 16 bytes.
std::string Today() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[16];
  strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// The title mixes capitals, a comma, a colon and an exclamation mark to exercise the slug: "Hello,
// World: Part 2!" has to become "hello-world-part-2".
const std::string kBlogAnswer = ClaudeAnswer(
    "```json\n{\"title\":\"Hello, World: Part 2!\",\"excerpt\":\"A flag.\",\"tags\":[\"cli\","
    "\"c++\"],\"content\":\"## Overview\\nRenamed <it>.\"}\n```");

TEST(BlogTest, CreatesADraftPost) {
  Home home;
  LocalServer server;
  home.Login("key-1", server.url());
  // The dots in the name matter: only the last extension is cut off, and the post carries
  // "my.session.v2" as its session id, not the "sess-1" found inside the log.
  std::string log = home.WriteFile("logs/my.session.v2.jsonl", ReadAll(home.session));
  server.Respond("POST", "/api/posts", 201, R"({"id":"p1"})");
  WriteRecordingProgram(home.bin_dir(), "claude", kBlogAnswer);

  // The date is taken on both sides of the run, since midnight may pass in between. Either one is
  // accepted below.
  std::string before = Today();
  CliResult r = RunWendry({"transcript", "--json", "--blog", log});
  std::string after = Today();
  EXPECT_EQ(r.status, 0) << r.err;
  // The same messages appear although --json was given, so --blog takes precedence over it.
  EXPECT_EQ(r.out,
            "Generating blog template from session...\nBlog template created: Hello, World: "
            "Part 2!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home.ReadFile("bin/claude.args"),
            ClaudeArgs({"-p", "--no-session-persistence", "--output-format", "json",
                        std::string(BlogPrompt())}));
  EXPECT_EQ(home.ReadFile("bin/claude.stdin"), kSessionText);

  auto posts = server.requests_for("/api/posts");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("X-API-Key"), "key-1");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  auto body_for = [](const std::string& date) {
    return R"({"content":"## Overview\nRenamed \u003cit\u003e.","duration_minutes":2,)"
           R"("excerpt":"A flag.","is_draft":true,"model":"claude-sonnet-4-5",)"
           R"("session_id":"my.session.v2",)"
           R"("slug":"hello-world-part-2-)" +
           date + R"(","tags":["cli","c++"],"title":"Hello, World: Part 2!","tool":"claude-code"})";
  };
  EXPECT_TRUE(posts[0].body == body_for(before) || posts[0].body == body_for(after))
      << posts[0].body;
}

TEST(BlogTest, Failures) {
  struct Case {
    const char* name;
    std::string claude_out;
    int post_status;
    std::string err_prefix;
  };
  // The first row ends in a line break and is compared whole, so a reply body of "{}" is not added
  // to the message, while "bad scope" was in the lessons test.
  const Case cases[] = {
      {"service refuses", kBlogAnswer, 409, "Error pushing blog to API: API returned status 409\n"},
      {"prose around the answer", ClaudeAnswer("Here it is: {\"title\":\"T\"}"), 201,
       "Error generating blog: failed to parse blog JSON: "},
      {"claude fails", "", 201, "Error generating blog: claude command failed: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    LocalServer server;
    home.Login("key-1", server.url());
    server.Respond("POST", "/api/posts", c.post_status, "{}");
    // An empty answer stands for a claude that fails, with exit status 1.
    WriteRecordingProgram(home.bin_dir(), "claude", c.claude_out, c.claude_out.empty() ? 1 : 0);
    CliResult r = RunWendry({"transcript", "--blog", home.session});
    EXPECT_EQ(r.status, 1);
    // The progress line is printed before claude is asked, so it appears in all three failures.
    EXPECT_EQ(r.out, "Generating blog template from session...\n");
    if (c.err_prefix.ends_with("\n")) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
    // Only the 409 row gets as far as posting; in the other two the failure comes before any
    // request for a post.
    EXPECT_EQ(server.requests_for("/api/posts").size(), c.post_status == 409 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace wendry
