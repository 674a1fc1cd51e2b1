// The admin commands of the built wendry-server on a data directory, with and without the
// service running.
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliResult;
using wendry::testing::RunProgram;

// Returns the last non-empty line of a command's output, which is where `user add` and `key add`
// print the new key. All trailing line feeds go first, so "note\nK\n" becomes "note\nK" and then
// "K". Output of a single line has no line feed left, so rfind gives npos, and npos + 1 wraps to
// 0, which returns the whole text. Empty output gives an empty string.
std::string lastLine(std::string out) {
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out.substr(out.rfind('\n') + 1);
}

TEST(ServerAdmin, UsersAndKeysWhileTheServiceRuns) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  CliResult added = server.Admin({"user", "add"}, {"alice"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string first = lastLine(added.out);
  // Checks the length before the key is used, so that a change in what `user add` prints last
  // fails here with the output shown, and not later as a puzzling 401.
  EXPECT_EQ(first.size(), 68u) << added.out;
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", first).status, 200);

  // The refused second add must leave alice as she was: the steps below still use her first key
  // and expect the next one to be number 2.
  CliResult again = server.Admin({"user", "add"}, {"alice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "wendry-server: a user named \"alice\" exists\n");

  CliResult second = server.Admin({"key", "add"}, {"--name", "work laptop", "alice"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string key2 = lastLine(second.out);
  CliResult listed = server.Admin({"key", "list"}, {"alice"});
  // The list identifies a key by its number and its first 12 characters followed by "...", so the
  // full text can't be read back from it.
  EXPECT_NE(listed.out.find("1  " + first.substr(0, 12) + "...  "), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  active\n"), std::string::npos);  // no name, nothing after
  EXPECT_NE(listed.out.find("2  " + key2.substr(0, 12) + "...  "), std::string::npos);
  EXPECT_NE(listed.out.find("  active  work laptop\n"), std::string::npos);
  EXPECT_EQ(listed.out.find(first), std::string::npos);  // never shown again

  // The revocation is made by a separate process while the service runs. The very next request
  // with that key must get 401 without a restart, and the user's other key must keep working.
  EXPECT_EQ(server.Admin({"key", "revoke"}, {"alice", "1"}).out, "Revoked key 1 of alice\n");
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", first).status, 401);
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key2).status, 200);
  EXPECT_NE(server.Admin({"key", "list"}, {"alice"}).out.find("revoked"), std::string::npos);

  // `want` is the exit status: 1 when the command was understood but its values or the stored data
  // refuse it, 2 when the command line itself is malformed. An empty `err` means that the message
  // isn't compared, not that none is expected.
  struct Case {
    const char* name;
    std::vector<std::string> words, args;
    int want;
    std::string err;
  };
  // The cases share the server above and lean on its state: alice exists, her key 1 is already
  // revoked, and bob was never added. Each one must fail, so none prepares anything for the next.
  // The name of 101 bytes is one over the limit of 100 quoted in the case before it. In the last
  // three the message repeats the command with the misplaced option moved to where it belongs.
  const Case cases[] = {
      {"revoked twice",
       {"key", "revoke"},
       {"alice", "1"},
       1,
       "wendry-server: alice has no active key 1\n"},
      {"no such user", {"key", "add"}, {"bob"}, 1, "wendry-server: no user named \"bob\"\n"},
      {"bad user name", {"user", "add"}, {"../x"}, 1, ""},
      {"key id not a number", {"key", "revoke"}, {"alice", "x"}, 1, ""},
      {"key name with a line feed",
       {"key", "add"},
       {"--name", "a\nb", "alice"},
       1,
       "wendry-server: key names are at most 100 bytes, without control characters\n"},
      {"key name too long", {"key", "add"}, {"--name", std::string(101, 'n'), "alice"}, 1, ""},
      {"name on another command", {"key", "list"}, {"--name", "x", "alice"}, 2, ""},
      {"missing argument", {"user", "add"}, {}, 2, ""},
      {"extra argument", {"key", "add"}, {"alice", "bob"}, 2, ""},
      {"skill for nobody", {"skill", "add"}, {"s", "content.md"}, 1, ""},
      {"skill name climbing out", {"skill", "add"}, {"--builtin", "../s", "content.md"}, 1, ""},
      {"unknown subcommand", {"user", "remove"}, {"alice"}, 2, ""},
      {"option after the name",
       {"user", "add"},
       {"carol", "--data", "/elsewhere"},
       2,
       "wendry-server: option --data must come before the name: wendry-server user add --data "
       "/elsewhere NAME\n"},
      {"option after the key id",
       {"key", "revoke"},
       {"alice", "1", "-data=x"},
       2,
       "wendry-server: option -data=x must come before the user: wendry-server key revoke "
       "-data=x USER KEY-ID\n"},
      {"option after the content file",
       {"skill", "add"},
       {"--builtin", "s", "content.md", "--description", "d"},
       2,
       "wendry-server: option --description must come before the name: wendry-server skill add "
       "--description d NAME CONTENT-FILE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = server.Admin(c.words, c.args);
    EXPECT_EQ(r.status, c.want) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// Runs the program directly, without ServerProcess, because each command line must be turned down
// before any service starts.
TEST(ServerAdmin, ServeRefusesBadOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want;
  };
  const Case cases[] = {
      {"no port", {"serve", "--listen", "127.0.0.1"}, 1},
      {"port out of range", {"serve", "--listen", "127.0.0.1:70000"}, 1},
      {"argument after the options", {"serve", "now"}, 1},
      {"option after an argument", {"serve", "now", "--threads", "2"}, 2},
      {"unknown option", {"serve", "--port", "1"}, 2},
      {"a log too large for a bucket's copy",
       {"serve", "--blobs", "s3://bucket/logs", "--max-upload-bytes", "5368709121"},
       1},
      {"unknown command", {"start"}, 2},
      {"no command", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = RunProgram(WENDRY_SERVER_BIN, c.args);
    EXPECT_EQ(r.status, c.want) << r.err;
    // The wording is left open here; a refusal only has to say something on standard error.
    EXPECT_FALSE(r.err.empty());
  }
}

// Every way of asking for the version or the usage, and a group word without its verb; the
// usage lists each command of the table with its summary.
TEST(ServerAdmin, VersionAndUsage) {
  // The expected version comes from a macro set at build time, so a new release needs no edit
  // here.
  const std::string version = std::string("wendry-server ") + WENDRY_VERSION_TEXT + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact when it does not start with "wendry-server - "
    std::string err;
  };
  const Case cases[] = {
      {"--version", {"--version"}, 0, version, ""},
      {"version", {"version"}, 0, version, ""},
      {"version with an argument",
       {"version", "now"},
       2,
       "",
       "wendry-server: version: unexpected argument \"now\"\n"},
      {"help", {"help"}, 0, "wendry-server - ", ""},
      {"-h", {"-h"}, 0, "wendry-server - ", ""},
      {"--help", {"--help"}, 0, "wendry-server - ", ""},
      {"a group without its verb",
       {"key"},
       2,
       "",
       "Usage: wendry-server key add|list|revoke ...\n"},
      {"a group with another verb",
       {"user", "remove"},
       2,
       "",
       "Usage: wendry-server user add|list ...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = RunProgram(WENDRY_SERVER_BIN, c.args);
    EXPECT_EQ(r.status, c.status);
    // Compared even when `err` is empty, so the successful forms must print nothing on standard
    // error. This is stricter than the table in the first test, where an empty `err` skips the
    // check.
    EXPECT_EQ(r.err, c.err);
    // The usage text is matched by its opening words only, so that its prose can change freely.
    // Other outputs, including the empty one of a failing case, must match exactly.
    if (c.out.starts_with("wendry-server - ")) {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
      const std::string rows[] = {"serve",      "user add",  "user list", "key add", "key list",
                                  "key revoke", "skill add", "agent add", "version", "help"};
      // The line feed and two spaces in front, and the space behind, make the words match only as
      // the start of a row in the table, not where a sentence mentions the command. A new command
      // needs its words added to `rows` by hand to be covered.
      for (const std::string& words : rows) {
        EXPECT_NE(r.out.find("\n  " + words + " "), std::string::npos) << words;
      }
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(ServerAdmin, OneServicePerDataDirectory) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  // Port 0 lets the system choose a free port, so the second service can't fail over an address in
  // use. The shared data directory is the only thing left for it to refuse, and the message must
  // name it.
  CliResult second = RunProgram(WENDRY_SERVER_BIN,
                                {"serve", "--listen", "127.0.0.1:0", "--data", server.data_dir()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "wendry-server: another wendry-server serves " + server.data_dir() + "\n");
}

TEST(ServerAdmin, UploadAddressesNameThePublicURLWhenGiven) {
  ServerProcess server({"--public-url", "https://wendry.example.com/"});
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  Answer reg =
      Call(server.port(), "POST", "/api/sync", key, R"({"files":[{"path":"a","size":1}]})");
  const std::string url = Text(reg.json.Find("results")->as_array()[0], "url");
  // The option was given with a trailing slash, and the address must still have exactly one slash
  // before "upload". rfind with position 0 only tries a match at the start, so a result of 0 means
  // that the address begins with this text.
  EXPECT_EQ(url.rfind("https://wendry.example.com/upload/", 0), 0u) << url;
}

}  // namespace
}  // namespace wendry::server::testing
