// The commands that read back what was synced: `sessions` (list, search, show, rm) and
// `status`, against a local service; and `logout`.
#include "support/cli.h"
#include "support/local_server.h"
#include "support/pty.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::LocalServer;
using testing::PtyOptions;
using testing::PtyProgram;
using testing::RunWendry;
using testing::TempHome;
using testing::WithoutCarriageReturns;

// Builds one session as the service lists it. The title goes into the JSON unescaped, so callers
// write JSON escapes themselves. The numbers return in the expected output: 1200 input and 300
// output tokens make 1500, without the cache tokens, and the size 2048 becomes 2.0 KiB at a
// terminal.
std::string Record(const std::string& id, const std::string& date, const std::string& title) {
  return R"({"id":")" + id + R"(","path":"-home-me-web/)" + id +
         R"(.jsonl","project":"-home-me-web","title":")" + title +
         R"(","model":"claude-opus-4","date":")" + date +
         R"(","duration_minutes":5,"message_count":4,"input_tokens":1200,"output_tokens":300,)"
         R"("cache_creation_tokens":10,"cache_read_tokens":90000,"size":2048})";
}

// The cursor c1 leads to the last page. The title of s2 decodes to one with a real tab, which
// would add a column to tab-separated output, and its date has an offset, to show that dates are
// printed as received.
const std::string kFirstPage =
    R"({"sessions":[)" + Record("s3", "2025-03-02T09:15:00Z", "Fix login") + "," +
    Record("s2", "2025-03-01T18:00:00+02:00", "Tab\\there") + R"(],"next":"c1"})";
// There is no next field here, which ends the listing. The title decodes to one with a real escape
// character.
const std::string kLastPage =
    R"({"sessions":[)" + Record("s1", "2025-02-01T08:00:00Z", "Esc \\u001b[31mred") + "]}";

// The service marks the match with guillemets and the snippet contains a line break. Both are JSON
// escapes here, since a raw string leaves the backslashes alone.
constexpr char kHits[] =
    R"({"hits":[{"session_id":"s3","path":"-home-me-web/s3.jsonl","message_index":2,)"
    R"("role":"assistant","time":"2025-03-02T09:16:00Z","snippet":"the \u00abrace\u00bb in\nlogin"}]})";

// A log of one user message: what `transcript` and `sessions show` render.
constexpr char kLog[] =
    R"({"type":"user","sessionId":"s3","timestamp":"2025-03-02T09:15:00Z","message":{"role":"user","content":"hello \u001b[2J there"}})"
    "\n";

class SessionsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Login("key-1", server_.url());
    // Chooses the page by the cursor alone and ignores the limit, so a test can see whether the
    // command itself cuts a page that is too long.
    server_.Handle("GET", "/api/sessions", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("cursor") == "c1" ? kLastPage : kFirstPage,
                      "application/json");
    });
    server_.Respond("GET", "/api/search", 200, kHits);
    server_.Respond("GET", "/api/sessions/s3/raw", 200, kLog, "application/x-ndjson");
  }
  // The files in TMPDIR: a download must leave none behind.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempHome home_;
  LocalServer server_;
};

TEST_F(SessionsCmdTest, ListFollowsTheCursorsAndPrintsOneLinePerSession) {
  auto r = RunWendry({"sessions", "--project", "-home-me-web", "--since", "2025-01-01"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The seven columns are id, date, project, title, model, tokens and size. The tab in the second
  // title has become a space, while the escape character passes through unchanged because the
  // output is not a terminal.
  EXPECT_EQ(r.out,
            "s3\t2025-03-02T09:15:00Z\t-home-me-web\tFix login\tclaude-opus-4\t1500\t2048\n"
            "s2\t2025-03-01T18:00:00+02:00\t-home-me-web\tTab here\tclaude-opus-4\t1500\t2048\n"
            "s1\t2025-02-01T08:00:00Z\t-home-me-web\tEsc \x1b[31mred\tclaude-opus-4\t1500\t2048\n");
  EXPECT_EQ(r.err, "");
  auto requests = server_.requests_for("/api/sessions");
  ASSERT_EQ(requests.size(), 2u);
  // Without --limit the command asks for pages of 500. The second request has to repeat the
  // filters next to the cursor.
  EXPECT_EQ(requests[0].path, "/api/sessions?project=-home-me-web&since=2025-01-01&limit=500");
  EXPECT_EQ(requests[1].path,
            "/api/sessions?project=-home-me-web&since=2025-01-01&limit=500&cursor=c1");
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-1");
}

TEST_F(SessionsCmdTest, LimitStopsPagingOnceEnoughHaveCome) {
  // The first page already holds two sessions, so its cursor must not be followed.
  auto r = RunWendry({"sessions", "--limit", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("s1"), std::string::npos) << r.out;
  auto requests = server_.requests_for("/api/sessions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/sessions?limit=2");

  // The service sends two sessions although one was asked for, so the command has to drop s2
  // itself.
  r = RunWendry({"sessions", "--json", "--limit", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"id\": \"s3\",\n")) << r.out;
  EXPECT_EQ(r.out.find("\"s2\""), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n]\n")) << r.out;
}

TEST_F(SessionsCmdTest, ListJSONAndEmptyAnswers) {
  auto r = RunWendry({"sessions", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The session s1 is on the second page, so JSON output follows the cursors too.
  EXPECT_NE(r.out.find("\"id\": \"s1\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.front(), '[');

  for (const char* body : {R"({"sessions":[]})", R"({"sessions":null})", "{}"}) {
    SCOPED_TRACE(body);
    server_.Respond("GET", "/api/sessions", 200, body);
    r = RunWendry({"sessions"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No sessions found.\n");
    r = RunWendry({"sessions", "--json"});
    // The sentence for an empty list is for readers; with --json an empty array takes its place,
    // so a program can still parse the output.
    EXPECT_EQ(r.out, "[]\n");
  }
}

TEST_F(SessionsCmdTest, ACursorThatRepeatsEndsTheListing) {
  // The first request has no cursor and receives "same"; the second sends it and receives "same"
  // again. Without the check this would go on for ever, so two requests are expected and then an
  // error.
  server_.Respond("GET", "/api/sessions", 200, R"({"sessions":[],"next":"same"})");
  auto r = RunWendry({"sessions"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the service returned the same page cursor twice\n");
  EXPECT_EQ(server_.requests_for("/api/sessions").size(), 2u);
}

TEST_F(SessionsCmdTest, SearchPrintsHitsWithTheMarksRemoved) {
  auto r = RunWendry({"sessions", "--project", "web", "race", "&", "login"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The marks are gone and the line break is a space, which keeps each hit on one line.
  EXPECT_EQ(r.out, "s3\t2025-03-02T09:16:00Z\tassistant\tthe race in login\n");
  auto requests = server_.requests_for("/api/search");
  ASSERT_EQ(requests.size(), 1u);
  // The words are joined with spaces and then escaped. A bare & would end the q parameter and cut
  // the query down to its first word.
  EXPECT_EQ(requests[0].path, "/api/search?q=race%20%26%20login&project=web");

  r = RunWendry({"sessions", "--json", "--limit", "900", "race"});
  EXPECT_EQ(r.status, 0) << r.err;
  // JSON output keeps what the line above removes: the marks come out as characters and the line
  // break as an escape.
  EXPECT_NE(r.out.find("\"snippet\": \"the \u00abrace\u00bb in\\nlogin\""), std::string::npos)
      << r.out;
  // The requested 900 is lowered to 200 for a search, without an error.
  EXPECT_EQ(server_.requests_for("/api/search").back().path, "/api/search?q=race&limit=200");

  server_.Respond("GET", "/api/search", 200, R"({"hits":[]})");
  r = RunWendry({"sessions", "nothing"});
  EXPECT_EQ(r.out, "No matches found.\n");
}

TEST_F(SessionsCmdTest, OptionsAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The date is refused because month and day need two digits each. The last case shows that
  // options have to stand before the query.
  const Case cases[] = {
      {{"sessions", "--since", "2025-1-1"},
       "Error: --since takes a date as YYYY-MM-DD, not \"2025-1-1\"\n"},
      {{"sessions", "--limit", "-1"}, "Error: --limit must not be negative\n"},
      {{"sessions", "--since", "2025-01-01", "race"},
       "Error: --since applies to the list, not to a search\n"},
      {{"sessions", "race", "--json"},
       "wendry: option --json must come before the query: wendry sessions --json QUERY\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = RunWendry(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // One check after the loop covers all the cases, as they share the service.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SessionsCmdTest, ServiceFailuresAreReported) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* err;
  };
  // The last case has status 200 but a string where an integer belongs. The message gives the path
  // to the value, sessions[0].size, so the fault can be found in a long answer.
  const Case cases[] = {
      {"unauthorized", 401, R"({"error":"invalid API key"})",
       "Error: API error 401: {\"error\":\"invalid API key\"}\n"},
      {"server error", 500, R"({"error":"database is locked"})",
       "Error: API error 500: {\"error\":\"database is locked\"}\n"},
      {"bad answer", 200, R"({"sessions":[{"size":"big"}]})",
       "Error: failed to parse sessions: sessions[0].size: expected an integer, got a string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Respond("GET", "/api/sessions", c.status, c.body);
    auto r = RunWendry({"sessions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SessionsCmdTest, ConnectionRefusedIsReported) {
  std::string url;
  {
    // The server lives just long enough to supply a URL. Once the block ends nothing listens
    // there, so a connection is refused at once.
    LocalServer gone;
    url = gone.url();
  }
  // Replaces the login from SetUp, which points at the server that still runs.
  home_.Login("key-1", url);
  // Gives `status` a local log to ask the service about.
  home_.WriteFile(".claude/projects/p/a.jsonl", kLog);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"sessions"}, {"sessions", "show", "s3"}, {"status"}}) {
    SCOPED_TRACE(args.back());
    auto r = RunWendry(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
  }
}

TEST_F(SessionsCmdTest, ShowRendersTheLogAsTranscriptDoesAndLeavesNoFile) {
  std::string log = home_.WriteFile("s3.jsonl", kLog);
  for (const char* option : {"--json", "--thinking", "--tool-inputs"}) {
    SCOPED_TRACE(option);
    auto shown = RunWendry({"sessions", "show", option, "s3"});
    // The file holds the same bytes that the service sends, so the two outputs must be equal
    // whichever option is used.
    auto local = RunWendry({"transcript", option, log});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, local.out);
    EXPECT_NE(shown.out.find("hello"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.err, "");
  }
  // Three options make three downloads; `transcript` reads the file and adds none.
  EXPECT_EQ(server_.requests_for("/api/sessions/s3/raw").size(), 3u);
  EXPECT_TRUE(TempFiles().empty());

  server_.Respond("GET", "/api/sessions/gone/raw", 404, R"({"error":"session not found"})");
  auto r = RunWendry({"sessions", "show", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to fetch session gone: API error 404: {\"error\":\"session not "
            "found\"}\n");
  // A failed download must clean up after itself as well.
  EXPECT_TRUE(TempFiles().empty());

  r = RunWendry({"sessions", "show", "a/b"});
  EXPECT_EQ(r.status, 1);
  // No answer is registered for this id, so the run fails; what counts is the path. The slash is
  // sent as %2F, since a plain one would split the id into two segments.
  EXPECT_EQ(server_.requests().back().path, "/api/sessions/a%2Fb/raw");
}

TEST_F(SessionsCmdTest, ShowStreamsALogLargerThanAnAnswerHeldInMemory) {
  // Past the 64 MiB that answers read into memory may take, in long lines that the
  // transcript passes over quickly.
  std::string big = kLog;
  // Each summary line holds 8 MiB of text, as 8 << 20 is 8388608 bytes. Nine of them make 72 MiB,
  // which is past the limit.
  const std::string summary =
      R"({"type":"summary","summary":")" + std::string(size_t{8} << 20, 'x') + "\"}\n";
  for (int i = 0; i < 9; ++i) {
    big += summary;
  }
  server_.Respond("GET", "/api/sessions/big/raw", 200, big, "application/x-ndjson");
  auto r = RunWendry({"sessions", "show", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The one message comes first in the log. On failure just the first 1000 characters are printed,
  // so that a huge output does not flood the report.
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out.substr(0, 1000);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SessionsCmdTest, RemoveReportsEachAndFailsWhenAnyFailed) {
  server_.Respond("DELETE", "/api/sessions/s1", 204, "");
  // The failure sits in the middle on purpose: s3 must still be removed after s2 has failed.
  server_.Respond("DELETE", "/api/sessions/s2", 404, R"({"error":"session not found"})");
  server_.Respond("DELETE", "/api/sessions/s3", 204, "");
  auto r = RunWendry({"sessions", "rm", "s1", "s2", "s3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Removed session s1\nRemoved session s3\n");
  EXPECT_EQ(r.err,
            "Error: failed to remove session s2: API error 404: {\"error\":\"session not "
            "found\"}\n");
  std::vector<std::string> deleted;
  for (const auto& request : server_.requests()) {
    if (request.method == "DELETE") {
      deleted.push_back(request.path);
    }
  }
  // The DELETE requests arrive in the order of the arguments.
  EXPECT_EQ(deleted,
            (std::vector<std::string>{"/api/sessions/s1", "/api/sessions/s2", "/api/sessions/s3"}));

  // With no failure among the arguments the status is 0 again.
  r = RunWendry({"sessions", "rm", "s1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed session s1\n");
}

TEST_F(SessionsCmdTest, AtATerminalTheListIsATableAndMatchesAreHighlighted) {
  PtyOptions options;
  options.columns = 100;
  options.env = {"TERM=xterm"};
  // A NO_COLOR set where the tests run would switch off the highlighting checked below.
  options.unset = {"NO_COLOR"};
  {
    PtyProgram p(WENDRY_BIN, {"sessions"}, options);
    ASSERT_EQ(p.Wait(), 0) << p.output();
    std::string out = WithoutCarriageReturns(p.output());
    EXPECT_NE(out.find("ID  DATE              PROJECT       TITLE"), std::string::npos) << out;
    // At a terminal the date is shortened to minutes and the columns are padded with spaces
    // instead of separated by tabs.
    EXPECT_NE(out.find("s3  2025-03-02 09:15  -home-me-web  Fix login"), std::string::npos) << out;
    // The 1500 tokens are shown as 1.5k and the 2048 bytes as 2.0 KiB.
    EXPECT_NE(out.find("1.5k  2.0 KiB"), std::string::npos) << out;
    // The log's escape sequence is shown, not obeyed.
    EXPECT_NE(out.find("Esc \\x1b[31mred"), std::string::npos) << out;
    // Checks each line against the 100 columns set above; a longer one would wrap and break up the
    // table.
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      EXPECT_LE(end - start, 100u) << out.substr(start, end - start);
      start = end + 1;
    }
  }
  {
    PtyProgram p(WENDRY_BIN, {"sessions", "race"}, options);
    ASSERT_EQ(p.Wait(), 0) << p.output();
    std::string out = WithoutCarriageReturns(p.output());
    // The guillemets give way to escape sequences: 1;33 switches to bold yellow and 0 resets it.
    // Here the whole output is compared, so nothing else may be printed.
    EXPECT_EQ(out, "s3  2025-03-02 09:16  assistant\n    the \x1b[1;33mrace\x1b[0m in login\n");
  }
  {
    // This changes the options shared by the blocks, so it has to come last. Without colour the
    // guillemets stay, as nothing else would show the match.
    options.env.push_back("NO_COLOR=1");
    PtyProgram p(WENDRY_BIN, {"sessions", "race"}, options);
    ASSERT_EQ(p.Wait(), 0) << p.output();
    EXPECT_NE(WithoutCarriageReturns(p.output()).find("the \u00abrace\u00bb in login"),
              std::string::npos)
        << p.output();
  }
}

TEST_F(SessionsCmdTest, ATitleLongerThanTheWindowIsCut) {
  // The title has 200 characters, more than the whole window of 90 columns.
  server_.Respond(
      "GET", "/api/sessions", 200,
      R"({"sessions":[)" + Record("s9", "2025-03-02T09:15:00Z", std::string(200, 'x')) + "]}");
  PtyOptions options;
  options.columns = 90;
  PtyProgram p(WENDRY_BIN, {"sessions"}, options);
  ASSERT_EQ(p.Wait(), 0) << p.output();
  std::string out = WithoutCarriageReturns(p.output());
  // Takes the text from the id up to the end of its line, which leaves out the heading.
  std::string row = out.substr(out.find("s9"));
  row = row.substr(0, row.find('\n'));
  // The cut title ends in an ellipsis, and the model still follows it: the title gives way, not
  // the columns after it.
  EXPECT_NE(row.find("x\u2026  claude-opus-4"), std::string::npos) << row;
  // The ellipsis takes three bytes in UTF-8 but one column, so the three are subtracted and one is
  // added. A row of 90 bytes counts as 88 columns.
  EXPECT_LE(row.size() - std::string("\u2026").size() + 1, 90u) << row;
}

// The local logs: uploaded, changed since upload, new, refused, pending at the same size,
// and one without messages, which sync does not register either.
class StatusCmdTest : public SessionsCmdTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because it stores the login and points it at the service.
    SessionsCmdTest::SetUp();
    const std::string line =
        R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user","content":"hi"}})"
        "\n";
    for (const char* name : {"uploaded", "changed", "new", "refused", "pending"}) {
      paths_[name] =
          home_.WriteFile(std::string(".claude/projects/-home-me-web/") + name + ".jsonl", line);
    }
    // A summary is not a message, so this log must appear in none of the counts.
    home_.WriteFile(".claude/projects/-home-me-web/empty.jsonl", R"({"type":"summary"})"
                                                                 "\n");
    size_ = std::to_string(line.size());
    const std::string& size = size_;
    // The recorded size decides whether an uploaded log is current: "changed" is recorded with 3
    // bytes, less than the local file has. "new" is left out of the answer. The path under
    // /elsewhere has no local log and must not be counted.
    server_.Respond(
        "GET", "/api/files", 200,
        R"({"files":[{"path":")" + paths_["uploaded"] + R"(","size":)" + size +
            R"(,"state":"uploaded"},{"path":")" + paths_["changed"] +
            R"(","size":3,"state":"uploaded"},)"
            R"({"path":")" +
            paths_["refused"] + R"(","size":)" + size +
            R"(,"state":"refused","reason":"file too large: 1.4 GiB"},)"
            R"({"path":")" +
            paths_["pending"] + R"(","size":)" + size +
            R"(,"state":"pending"},{"path":"/elsewhere/other.jsonl","size":1,"state":"uploaded"}]})");
  }
  // Maps each short name to the path of its log. The service's answer and the expected output are
  // both built from these paths.
  std::map<std::string, std::string> paths_;
  std::string size_;  // of each log
};

TEST_F(StatusCmdTest, ComparesWhatSyncWouldRegisterWithTheService) {
  auto r = RunWendry({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One log counts as on the service, "uploaded". Three are not yet synced: "changed", "new" and
  // "pending", the last although its size matches. The refused log is counted apart, with the
  // service's reason, and is not listed among those still to sync.
  EXPECT_EQ(r.out,
            "1 logs on the service, 3 not yet synced (1 changed since), 1 refused\n"
            "\n"
            "Refused:\n"
            "  " +
                paths_["refused"] +
                ": file too large: 1.4 GiB\n"
                "\n"
                "Not yet synced:\n"
                "  " +
                paths_["changed"] +
                " (changed since)\n"
                "  " +
                paths_["new"] +
                "\n"
                "  " +
                paths_["pending"] +
                "\n"
                "Run 'wendry sync' to upload them.\n");
  EXPECT_EQ(r.err, "");

  r = RunWendry({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"on_service\": 1,"), std::string::npos) << r.out;
  // The size given is that of the local file, not the 3 bytes recorded by the service.
  EXPECT_NE(r.out.find("\"path\": \"" + paths_["changed"] + "\",\n      \"size\": " + size_ +
                       ",\n      \"changed\": true"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reason\": \"file too large: 1.4 GiB\""), std::string::npos) << r.out;
}

TEST_F(StatusCmdTest, FailsWhenTheServiceCannotTell) {
  server_.Respond("GET", "/api/files", 500, R"({"error":"boom"})");
  auto r = RunWendry({"status"});
  EXPECT_EQ(r.status, 1);
  // Without the service's list no comparison is possible, so nothing is printed about the local
  // logs either.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: API error 500: {\"error\":\"boom\"}\n");
}

TEST(LogoutTest, RemovesTheKeyAndKeepsEveryOtherSetting) {
  TempHome home;
  const std::string path = ".config/wendry/config.json";
  // The key x stands for a setting the command has no use for; it must survive the rewrite like
  // the others.
  home.WriteFile(path, R"({"api_url":"http://h","api_key":"k","last_update_check":17,"x":[1]})");
  auto r = RunWendry({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out: the API key was removed from " + home.path() + "/" + path + "\n");
  // The file is written anew with an indentation of two spaces. The order of the remaining
  // settings is kept, and no newline is added at the end.
  EXPECT_EQ(home.ReadFile(path),
            "{\n  \"api_url\": \"http://h\",\n  \"last_update_check\": 17,\n  \"x\": [\n    1\n"
            "  ]\n}");
  // Nothing stored: said, and no failure.
  r = RunWendry({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not logged in: no API key is stored.\n");
  // Now the file itself is missing, which must give the same answer as a file without a key.
  std::filesystem::remove(home.path() + "/" + path);
  r = RunWendry({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not logged in: no API key is stored.\n");
  // Logging out must not create a settings file where there was none.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/" + path));

  // A command that needs the service now asks for a key.
  home.WriteFile(path, R"({"api_key":"k"})");
  // The result is not checked here; the run serves to remove the key before the next command.
  RunWendry({"logout"});
  r = RunWendry({"sessions"});
  EXPECT_EQ(r.status, 1);
  // The request to authenticate is looked for on standard output, not on standard error.
  EXPECT_NE(r.out.find("You need to authenticate"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace wendry
