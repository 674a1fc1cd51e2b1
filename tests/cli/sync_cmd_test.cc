// The `sync` command against a local service that hands out upload addresses on itself,
// and the automatic update check that follows a real run.
#include "base/json.h"
#include "config/config.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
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
using testing::RecordedRequest;
using testing::RunWendry;
using testing::TempHome;

// A one-message log whose title and excerpt are `text`.
std::string UserLog(const std::string& text) {
  // `text` goes in unescaped, so it must hold no quote, backslash or control character. The fixed
  // part takes 90 bytes with the line feed, so UserLog("a") is 91 bytes long, the size the test of
  // a grown log expects in an error message.
  return R"({"type":"user","timestamp":"2025-01-15T10:30:00Z","message":{"role":"user","content":")" +
         text + "\"}}\n";
}

// A valid record that carries no message. A log with just this line counts as found, then is
// dropped without a warning, unlike a log that can't be read.
const std::string kNoMessages = R"({"type":"summary","summary":"nothing"})"
                                "\n";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The service: every registered file not in `skip` gets an upload address on the same
// server; uploads are accepted with `upload_status`.
class FakeService {
 public:
  // Both routes are set up before a test can start the program. The first captures `this`, so the
  // object must stay where it was built; the second copies `upload_status`, because the parameter
  // is gone by the time a request arrives.
  explicit FakeService(int upload_status = 200) {
    server.Handle("POST", "/api/sync", [this](const httplib::Request& req, httplib::Response& res) {
      Register(req, res);
    });
    server.Handle("PUT", "/upload",
                  [upload_status](const httplib::Request&, httplib::Response& res) {
                    res.status = upload_status;
                    if (upload_status >= 400) {
                      res.set_content("denied", "text/plain");
                    }
                  });
  }

  // The registered path that the upload `request` was meant for.
  std::string UploadedPath(const RecordedRequest& request) {
    // Register() appends to this list while a run is going, so it is read under the same lock.
    std::lock_guard<std::mutex> lock(mu_);
    // Register() ends an address with the path's index in the list. For "/upload?n=1" the mark is
    // found at 7, the digits start at 10, and the second path comes back. The request must carry
    // the mark; a number out of range gives an empty path.
    size_t n = std::stoul(request.path.substr(request.path.find("?n=") + 3));
    return n < upload_paths_.size() ? upload_paths_[n] : "";
  }

  std::vector<RecordedRequest> uploads() const { return server.requests_for("/upload"); }
  std::vector<RecordedRequest> registrations() const { return server.requests_for("/api/sync"); }

  LocalServer server;
  // Paths to answer as already synced, spelled as the program registers them, for example
  // "logs/a.jsonl" for a run on `logs` in the home. Fill it before the run: tests write it without
  // the lock.
  std::set<std::string> skip;

 private:
  void Register(const httplib::Request& req, httplib::Response& res) {
    auto body = json::Parse(req.body);
    // A body that isn't JSON and one without `files` both give a null pointer here, so one test
    // covers them; like a `files` that is no array, they get status 400 and no address.
    const json::Value* files = body ? body->Find("files") : nullptr;
    if (files == nullptr || !files->is_array()) {
      res.status = 400;
      return;
    }
    std::string out = R"({"results":[)";
    // Held for the whole answer, so that the number in an address and the place of its path in the
    // list agree even when two registrations are answered at once.
    std::lock_guard<std::mutex> lock(mu_);
    for (const json::Value& f : files->as_array()) {
      const std::string& path = f.Find("path")->as_string();
      // A result ends in a brace, so the text ends in the bracket just before the first one, which
      // takes no comma.
      if (out.back() != '[') {
        out += ',';
      }
      // A skipped file gets no address and uses up no number: with a.jsonl skipped and b.jsonl
      // not, b.jsonl gets n=0.
      if (skip.contains(path)) {
        out +=
            R"({"path":)" + json::Quote(path) + R"(,"key":"k","skipped":true,"reason":"exists"})";
        continue;
      }
      // The size before the push is the index the path is about to get, so this line has to come
      // first.
      std::string url = server.url() + "/upload?n=" + std::to_string(upload_paths_.size());
      upload_paths_.push_back(path);
      out += R"({"path":)" + json::Quote(path) + R"(,"key":"k","url":)" + json::Quote(url) +
             R"(,"expires_at":"2030-01-01T00:00:00Z"})";
    }
    out += "]}";
    res.set_content(out, "application/json");
  }

  std::mutex mu_;
  std::vector<std::string> upload_paths_;
};

// A logged-in home whose plugin is current, so that commands run at once.
void Prepare(const TempHome& home, const std::string& api_url) {
  home.Login("key-1", api_url);
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
}

// Options that keep the update check on `server`, and the working directory.
CliOptions With(const LocalServer& server, const std::string& cwd = "") {
  // The update check asks the host in WENDRY_DOWNLOAD_URL. Pointing it at the test's server keeps
  // it local and puts its requests in the same record, so an empty record also proves that no
  // check was made. Tests that name logs by relative paths pass the home as `cwd`.
  return CliOptions{.stdin_text = "", .cwd = cwd, .env = {{"WENDRY_DOWNLOAD_URL", server.url()}}};
}

TEST(SyncCmdTest, RegistersAndUploadsEveryValidFile) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  std::string session = ReadAll(FixturePath("cli/session.jsonl"));
  std::string s = home.WriteFile(".claude/projects/p/s.jsonl", session);
  home.WriteFile(".claude/projects/q/empty.jsonl", kNoMessages);
  std::string gone = home.path() + "/.claude/projects/q/gone.jsonl";
  // A link to nowhere is found by its name but can't be opened, which gives the run a log to warn
  // about. Its directory exists because empty.jsonl was written there first.
  ASSERT_EQ(symlink((home.path() + "/nowhere").c_str(), gone.c_str()), 0);
  std::string t = home.WriteFile(".claude/projects/q/t.jsonl", UserLog("hi"));
  // The content would pass as a log, so what keeps this file out of the count is its name.
  home.WriteFile(".claude/projects/q/notes.txt", UserLog("not a log"));

  CliResult r = RunWendry({"sync"}, With(service.server));
  EXPECT_EQ(r.status, 0) << r.err;
  // The four found are s, empty, gone and t. The dangling link costs a warning, the log without
  // messages is dropped without one, and two are left to send. The warning goes to stdout with the
  // rest, so stderr stays empty.
  EXPECT_EQ(r.out,
            "Found 4 session file(s)\n"
            "Warning: failed to parse " +
                gone + ": open " + gone +
                ": no such file or directory\n"
                "Syncing 2 session(s) in batches of 50...\n"
                "\n"
                "Batch 1/1 (2 files)...\n"
                "  Uploaded: s.jsonl\n"
                "  Uploaded: t.jsonl\n"
                "\n"
                "Done: 2 uploaded\n");
  EXPECT_EQ(r.err, "");

  auto registrations = service.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Header("X-API-Key"), "key-1");
  EXPECT_EQ(registrations[0].body,
            R"({"files":[{"path":)" + json::Quote(s) + R"(,"size":)" +
                std::to_string(session.size()) +
                R"(,"title":"Rename a flag","excerpt":"Rename --name to --who \u003cnow\u003e",)"
                R"("tool":"claude-code","model":"claude-sonnet-4-5","duration_minutes":2,)"
                R"("total_tokens":300,)"
                R"("input_tokens":250,"output_tokens":50,"message_count":4,)"
                R"("session_date":"2025-01-15T10:30:00Z"},{"path":)" +
                json::Quote(t) + R"(,"size":)" + std::to_string(UserLog("hi").size()) +
                R"(,"title":"hi","excerpt":"hi","tool":"claude-code","message_count":1,)"
                R"("session_date":"2025-01-15T10:30:00Z"}]})");

  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // The file an upload belongs to is worked out from the number in its address, so the checks hold
  // in whatever order the uploads arrive.
  for (const RecordedRequest& upload : uploads) {
    std::string path = service.UploadedPath(upload);
    SCOPED_TRACE(path);
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.body, ReadAll(path));
    EXPECT_EQ(upload.Header("Content-Length"), std::to_string(ReadAll(path).size()));
    EXPECT_FALSE(upload.HasHeader("X-API-Key"));
  }
}

// One log more than a batch holds is the smallest number that needs a second batch.
TEST(SyncCmdTest, SplitsIntoBatchesOfFifty) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  std::string want = "Found 51 session file(s)\nSyncing 51 session(s) in batches of 50...\n";
  for (int i = 0; i < 51; ++i) {
    // Two digits make the order of names the order of numbers. Without the zero, "s10.jsonl" would
    // sort before "s2.jsonl", and the expected lines, built in counting order, would not match.
    std::string name = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jsonl";
    home.WriteFile(".claude/projects/p/" + name, UserLog("log " + std::to_string(i)));
    if (i == 0) {
      want += "\nBatch 1/2 (50 files)...\n";
    } else if (i == 50) {
      want += "\nBatch 2/2 (1 files)...\n";
    }
    want += "  Uploaded: " + name + "\n";
  }
  want += "\nDone: 51 uploaded\n";

  CliResult r = RunWendry({"sync"}, With(service.server));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  auto registrations = service.registrations();
  ASSERT_EQ(registrations.size(), 2u);
  for (size_t i = 0; i < registrations.size(); ++i) {
    auto body = json::Parse(registrations[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->Find("files")->as_array().size(), i == 0 ? 50u : 1u);
  }
  EXPECT_EQ(service.uploads().size(), 51u);
}

TEST(SyncCmdTest, DryRunListsWithoutContactingAnyone) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  home.WriteFile(".claude/projects/p/s.jsonl", ReadAll(FixturePath("cli/session.jsonl")));
  home.WriteFile(".claude/projects/p/t.jsonl", UserLog("hi"));
  home.WriteFile(".claude/projects/p/u.jsonl", kNoMessages);
  // Taken before the run and compared after it, so that any write that changes the config, the
  // time of an update check included, fails the test.
  std::string config = home.ReadFile(".config/wendry/config.json");

  CliResult r = RunWendry({"sync", "--dry-run"}, With(service.server));
  EXPECT_EQ(r.status, 0) << r.err;
  // u.jsonl has no messages: it counts as found but isn't listed. The 300 tokens are the fixture's
  // 250 in and 50 out; a log without usage numbers shows 0.
  EXPECT_EQ(r.out,
            "Found 3 session file(s)\n"
            "\n"
            "Dry run - would sync 2 session(s):\n"
            "  s.jsonl (4 messages, 300 tokens)\n"
            "  t.jsonl (1 messages, 0 tokens)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(service.server.requests().empty());
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), config);
}

// Only regular files are read: a FIFO would block the open for ever and a device never ends.
// Both are reported like any unreadable log, and the others still go.
TEST(SyncCmdTest, DryRunReportsFIFOsAndDevicesWithoutWaiting) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  home.WriteFile("logs/a.jsonl", UserLog("hi"));
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would not return. The
  // directory is there because a.jsonl was written first.
  ASSERT_EQ(::mkfifo((home.path() + "/logs/f.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (home.path() + "/logs/z.jsonl").c_str()), 0);

  CliOptions options = With(service.server, home.path());
  // Bounds the run, so that a program stuck on either file shows up as a failed test and not as a
  // suite that hangs.
  options.timeout_seconds = 10;
  CliResult r = RunWendry({"sync", "--dry-run", "logs"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 3 session file(s)\n"
            "Warning: failed to parse logs/f.jsonl: open logs/f.jsonl: not a regular file\n"
            "Warning: failed to parse logs/z.jsonl: open logs/z.jsonl: not a regular file\n"
            "\n"
            "Dry run - would sync 1 session(s):\n"
            "  a.jsonl (1 messages, 0 tokens)\n");
}

// Run wendry with `args` under the shell's `ulimit` with `limit` ("-v 80000").
CliResult RunUnderLimit(const std::string& limit, const std::vector<std::string>& args,
                        const CliOptions& options) {
  // With `-c`, the argument after the script becomes $0 and the rest $@, so the program and its
  // arguments reach exec as separate words and need no quoting. `limit` is part of the script and
  // is split into option and value there. `exec` puts wendry in the shell's place, so the status
  // seen is its own; if ulimit fails, && keeps wendry from running without the limit.
  std::vector<std::string> shell_args = {"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"",
                                         WENDRY_BIN};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  return testing::RunProgram("/bin/sh", shell_args, options);
}

// Short of memory, the parser is sized for the lines met rather than for the longest line
// allowed; a line it cannot get the memory for fails its log, never passes as a skipped line.
TEST(SyncCmdTest, ShortOfMemoryLinesAreReadOrTheLogReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit allows";
#endif
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  std::string four = UserLog("one") + UserLog("two") + UserLog("three") + UserLog("four");
  home.WriteFile("short/a.jsonl", four);
  // The second line carries 6 << 20 = 6,291,456 bytes of text. The first is short and readable, so
  // a reader that merely skipped the long one would list this log with 1 message.
  home.WriteFile("long/a.jsonl", UserLog("one") + UserLog(std::string(6 << 20, 'x')));
  // KiB of address space: far more than short lines need, far less than 6 MiB ones.
  const std::string kLimit = "-v 80000";

  CliResult r =
      RunUnderLimit(kLimit, {"sync", "--dry-run", "short"}, With(service.server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 1 session file(s)\n\nDry run - would sync 1 session(s):\n"
            "  a.jsonl (4 messages, 0 tokens)\n");

  r = RunUnderLimit(kLimit, {"sync", "--dry-run", "long"}, With(service.server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  // The log is left out as a whole, and no valid session remains because it was the only one. The
  // status stays 0: a log that can't be read is a warning, not a failed dry run.
  EXPECT_EQ(r.out,
            "Found 1 session file(s)\n"
            "Warning: failed to parse long/a.jsonl: read long/a.jsonl: cannot allocate memory\n"
            "No valid sessions to sync\n");
}

// The dry run's list is its product: a list that cannot be written fails the command, be it
// short (left in the buffer to the end) or long (failing while printed).
TEST(SyncCmdTest, DryRunOutputThatCannotBeWrittenIsReported) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  home.WriteFile("short/a.jsonl", UserLog("hi"));
  home.WriteFile("long/a.jsonl", UserLog("hi"));
  // Each dangling link costs a warning of 94 to 98 bytes, about 29 KB together, so this run has
  // much to print before its list is complete. The `short` run prints a few lines.
  for (int i = 0; i < 300; ++i) {
    std::string link = home.path() + "/long/gone-" + std::to_string(i) + ".jsonl";
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  }
  for (const char* dir : {"short", "long"}) {
    SCOPED_TRACE(dir);
    CliOptions options = With(service.server, home.path());
    options.stdout_path = "/dev/full";
    CliResult r = RunWendry({"sync", "--dry-run", dir}, options);
    EXPECT_EQ(r.status, 1);
    // Both runs must end in the same single message, however many writes failed. It names
    // /dev/stdout, not the file that stdout was sent to.
    EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");
  }
}

// Lines nested as deep as the reader takes are read on the scan's threads with a 2 MiB stack;
// one level deeper is no JSON and the line is skipped.
TEST(SyncCmdTest, DeeplyNestedLinesReadOnASmallStack) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string deep = nested(9990);
  // The deep value appears twice, once in a content item of the message and once beside the
  // message. Inside, the four levels around it (record, message, content, item) bring the depth to
  // 9,994.
  std::string line = R"({"type":"user","message":{"role":"user","content":[)"
                     R"({"type":"text","text":"deep"},{"type":"x","x":)" +
                     deep + R"(}]},"x":)" + deep + "}\n";
  home.WriteFile("logs/a.jsonl", line);
  home.WriteFile("logs/b.jsonl", line + line);
  // Counting the record itself, this line is 10,002 levels deep. Its message would count if the
  // line were read, so a limit that lets it through shows as a third session.
  home.WriteFile("logs/c.jsonl",
                 R"({"type":"user","message":{"content":"too deep"},"x":)" + nested(10001) + "}\n");

  // The limit is in KiB. With glibc, new threads take their default stack size from it, so it
  // narrows the scan's threads as well as the main one.
  CliResult r =
      RunUnderLimit("-s 2048", {"sync", "--dry-run", "logs"}, With(service.server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 3 session file(s)\n\nDry run - would sync 2 session(s):\n"
            "  a.jsonl (1 messages, 0 tokens)\n  b.jsonl (2 messages, 0 tokens)\n");
  EXPECT_EQ(r.err, "");
}

TEST(SyncCmdTest, NothingToSendOrRefusedPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created below the home with a one-message log
    std::vector<std::string> empty_files;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // "$HOME" stands for the home directory
  };
  // The first two cases end with status 0: the directory was there, with nothing in it to send. A
  // wrong extension is passed over in a scan but is an error when the file is named. Case matters
  // in the extension, so s.JSONL is no log either way. In the last case .claude exists and just
  // `projects` is missing.
  const Case cases[] = {
      {"no logs",
       {".claude/projects/p/notes.txt", ".claude/projects/p/s.JSONL"},
       {},
       {"sync"},
       0,
       "No session files found\n",
       ""},
      {"only empty logs",
       {},
       {".claude/projects/p/a.jsonl"},
       {"sync"},
       0,
       "Found 1 session file(s)\nNo valid sessions to sync\n",
       ""},
      {"not a log file",
       {"notes.txt"},
       {},
       {"sync", "notes.txt"},
       1,
       "",
       "Error: failed to find session files: not a JSONL file: notes.txt\n"},
      {"upper-case extension",
       {"s.JSONL"},
       {},
       {"sync", "s.JSONL"},
       1,
       "",
       "Error: failed to find session files: not a JSONL file: s.JSONL\n"},
      {"missing path",
       {},
       {},
       {"sync", "gone.jsonl"},
       1,
       "",
       "Error: failed to find session files: stat gone.jsonl: no such file or directory\n"},
      {"no projects directory",
       {".claude/other.jsonl"},
       {},
       {"sync"},
       1,
       "",
       "Error: failed to find session files: stat $HOME/.claude/projects: no such file or "
       "directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeService service;
    Prepare(home, service.server.url());
    for (const std::string& f : c.files) {
      home.WriteFile(f, UserLog("hi"));
    }
    for (const std::string& f : c.empty_files) {
      home.WriteFile(f, kNoMessages);
    }
    CliResult r = RunWendry(c.args, With(service.server, home.path()));
    std::string err = c.err;
    // The home's path is known only at run time, so the table holds a mark of five characters,
    // replaced here. One replacement is enough, as no message in the table names the home twice; a
    // message without the mark stays as it is.
    if (size_t at = err.find("$HOME"); at != std::string::npos) {
      err.replace(at, 5, home.path());
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err);
    // Holds for the cases with status 0 too: with nothing to send, there is no registration and no
    // update check.
    EXPECT_TRUE(service.server.requests().empty());
  }
}

TEST(SyncCmdTest, RelativeDirectoryGivesRelativePaths) {
  TempHome home;
  FakeService service;
  Prepare(home, service.server.url());
  std::string content = UserLog("relative");
  home.WriteFile("logs/p/s.jsonl", content);

  // After a lone "--" nothing is an option: this is a real sync.
  CliResult r = RunWendry({"sync", "--", "./logs", "--dry-run"}, With(service.server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 1 session file(s)\nSyncing 1 session(s) in batches of 50...\n\n"
            "Batch 1/1 (1 files)...\n  Uploaded: s.jsonl\n\nDone: 1 uploaded\n");
  auto registrations = service.registrations();
  ASSERT_EQ(registrations.size(), 1u);
  auto body = json::Parse(registrations[0].body);
  ASSERT_TRUE(body);
  // Given as "./logs", the directory loses its leading "./" in the registered path but stays
  // relative.
  EXPECT_EQ(body->Find("files")->as_array()[0].Find("path")->as_string(), "logs/p/s.jsonl");
  auto uploads = service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, content);
}

TEST(SyncCmdTest, OnlyResultsForRegisteredPathsAreUploaded) {
  TempHome home;
  LocalServer server;
  Prepare(home, server.url());
  home.WriteFile("logs/p/s.jsonl", UserLog("one"));
  // Two results that must not be acted on: the first spells the registered "logs/p/s.jsonl" in
  // another way, the second names a file that was not offered. Paths are compared as text, so
  // neither matches.
  server.Respond("POST", "/api/sync", 200,
                 R"({"results":[{"path":"./logs/p/s.jsonl","key":"k","url":")" + server.url() +
                     R"(/upload"},{"path":"other.jsonl","key":"k2","url":")" + server.url() +
                     R"(/upload"}]})");
  server.Respond("PUT", "/upload", 200, "");

  CliResult r = RunWendry({"sync", "logs"}, With(server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  // Results that match nothing are passed over, and the file left without a result is counted
  // neither as uploaded nor as failed.
  EXPECT_EQ(r.out,
            "Found 1 session file(s)\nSyncing 1 session(s) in batches of 50...\n\n"
            "Batch 1/1 (1 files)...\n\nDone: 0 uploaded\n");
  EXPECT_TRUE(server.requests_for("/upload").empty());
}

TEST(SyncCmdTest, SkippedFilesAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> skip;
    std::string tail;
  };
  const Case cases[] = {
      {"all skipped",
       {"logs/a.jsonl", "logs/b.jsonl"},
       "\nDone: 0 uploaded, 2 skipped (already synced)\n"},
      {"one skipped",
       {"logs/a.jsonl"},
       "  Uploaded: b.jsonl\n\nDone: 1 uploaded, 1 skipped (already synced)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeService service;
    service.skip.insert(c.skip.begin(), c.skip.end());
    Prepare(home, service.server.url());
    home.WriteFile("logs/a.jsonl", UserLog("a"));
    home.WriteFile("logs/b.jsonl", UserLog("b"));
    CliResult r = RunWendry({"sync", "logs"}, With(service.server, home.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Found 2 session file(s)\n"
                                 "Syncing 2 session(s) in batches of 50...\n"
                                 "\n"
                                 "Batch 1/1 (2 files)...\n") +
                         c.tail);
    // The names in `skip` are logs written above, so what is left of the two gets uploaded: 0 in
    // the first case, 1 in the second.
    EXPECT_EQ(service.uploads().size(), 2 - c.skip.size());
  }
}

TEST(SyncCmdTest, FailuresStopTheRun) {
  TempHome home;
  LocalServer server;
  Prepare(home, server.url());
  home.WriteFile("logs/a.jsonl", UserLog("a"));
  server.Respond("POST", "/api/sync", 500, "boom");
  // A newer version is on offer, so the check below has something to catch: a failed run must not
  // go on to ask for it.
  server.Respond("GET", "/cli/latest.txt", 200, "v9.9.9\n", "text/plain");

  CliResult r = RunWendry({"sync", "logs"}, With(server, home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Found 1 session file(s)\nSyncing 1 session(s) in batches of 50...\n\n"
            "Batch 1/1 (1 files)...\n");
  EXPECT_EQ(r.err, "Error: API error: API returned status 500: boom\n");
  EXPECT_TRUE(server.requests_for("/cli/latest.txt").empty());

  // An upload address nobody answers at: the service can't be reached, so the run stops,
  // and the address's signature stays out of the message.
  server.Handle("POST", "/api/sync", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[{"path":"logs/a.jsonl","key":"k",)"
                    R"("url":"http://127.0.0.1:1/upload/k?expires=1&sig=SECRET"}]})",
                    "application/json");
  });
  r = RunWendry({"sync", "logs"}, With(server, home.path()));
  EXPECT_EQ(r.status, 1);
  // rfind() at position 0 tests how the message starts; the reason for the failed connection
  // follows and is left open. The address is shown up to its query, so "?expires=1&sig=SECRET" has
  // to be gone.
  EXPECT_EQ(r.err.rfind("Error: failed to upload logs/a.jsonl: Put \"http://127.0.0.1:1/upload/k\": ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Done"), std::string::npos) << r.out;
}

// A file the service refuses, at registration or at its upload, or that changed after it was
// registered, fails alone: the others still go, and the run ends with status 1.
TEST(SyncCmdTest, AFileThatFailsDoesNotStopTheOthers) {
  struct Case {
    const char* name;
    std::string result;  // the registration's answer for logs/a.jsonl (b is always uploaded)
    int upload_status;   // of a's upload
    bool grow;           // append to a.jsonl while the service answers its registration
    std::string error;
  };
  // a.jsonl fails at a different point in each case: by a reason in the result, by a result with
  // neither address nor reason, by the answer to its upload, and by its changed size before the
  // upload. An empty `result` makes the route below hand out a working address.
  const Case cases[] = {
      {"refused at registration",
       R"({"path":"logs/a.jsonl","key":"","reason":"file too large: 1.4 GiB, the service accepts at most 1.0 GiB"})",
       200, false,
       "Error: failed to upload logs/a.jsonl: file too large: 1.4 GiB, the service accepts at "
       "most 1.0 GiB\n"},
      {"no address and no reason", R"({"path":"logs/a.jsonl","key":"k"})", 200, false,
       "Error: failed to upload logs/a.jsonl: the service gave no upload address\n"},
      {"refused at upload", "", 409, false,
       "Error: failed to upload logs/a.jsonl: upload failed with status 409: already uploaded\n"},
      {"grew after registration", "", 200, true,
       "Error: failed to upload logs/a.jsonl: the log changed after it was registered (91 "
       "bytes, now 182); the next sync uploads it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    LocalServer server;
    Prepare(home, server.url());
    home.WriteFile("logs/a.jsonl", UserLog("a"));
    home.WriteFile("logs/b.jsonl", UserLog("b"));
    const std::string a_path = home.path() + "/logs/a.jsonl";
    server.Handle("POST", "/api/sync", [&](const httplib::Request&, httplib::Response& res) {
      if (c.grow) {
        // The request with the old size is already here and the program waits for the answer, so
        // the file grows exactly between registration and upload. The 91-byte line written twice
        // makes 182 bytes, the two numbers in the expected error.
        home.WriteFile("logs/a.jsonl", UserLog("a") + UserLog("a"));
      }
      std::string a = c.result.empty() ? R"({"path":"logs/a.jsonl","key":"ka","url":")" +
                                             server.url() + R"(/upload/a?sig=s"})"
                                       : c.result;
      // The failing file is listed first, so a run that stopped at the first failure would leave
      // b.jsonl behind.
      res.set_content(R"({"results":[)" + a + R"(,{"path":"logs/b.jsonl","key":"kb","url":")" +
                          server.url() + R"(/upload/b?sig=s"}]})",
                      "application/json");
    });
    server.Handle("PUT", "/upload/a", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.upload_status;
      if (c.upload_status >= 400) {
        res.set_content("already uploaded", "text/plain");
      }
    });
    server.Respond("PUT", "/upload/b", 200, "");
    server.Respond("GET", "/cli/latest.txt", 200, "v9.9.9\n", "text/plain");

    CliResult r = RunWendry({"sync", "logs"}, With(server, home.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Found 2 session file(s)\nSyncing 2 session(s) in batches of 50...\n\n"
              "Batch 1/1 (2 files)...\n  Uploaded: b.jsonl\n\nDone: 1 uploaded, 1 failed\n");
    EXPECT_EQ(r.err, c.error + "Error: 1 file(s) not synced\n");
    EXPECT_EQ(server.requests_for("/upload/b").size(), 1u);
    // A log known to have changed is not sent: the service would refuse it.
    EXPECT_EQ(server.requests_for("/upload/a").size(), c.upload_status != 200 ? 1u : 0u);
    EXPECT_TRUE(server.requests_for("/cli/latest.txt").empty());
  }
}

TEST(SyncCmdTest, URLOptionReplacesTheServiceForOneRun) {
  TempHome home;
  FakeService service;
  // No connection succeeds at the configured service, so the run can pass only by using --url. The
  // update check is recorded as just done: a due check would rewrite the config, and the
  // comparison at the end could no longer show that --url was not saved.
  std::string config = R"({"api_key":"key-1","api_url":"http://127.0.0.1:1","last_update_check":)" +
                       std::to_string(NowSeconds()) + "}";
  home.WriteFile(".config/wendry/config.json", config);
  home.WriteFile(".claude/wendry-plugin-version", kVersion);
  home.WriteFile("logs/a.jsonl", UserLog("a"));

  CliResult r =
      RunWendry({"sync", "--url", service.server.url(), "logs"}, With(service.server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(service.registrations().size(), 1u);
  EXPECT_EQ(service.uploads().size(), 1u);
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), config);
}

TEST(SyncCmdTest, UpdateCheckAfterARealRun) {
  const int64_t now = NowSeconds();
  struct Case {
    const char* name;
    std::string last_check;  // the config member, or "" for none
    int latest_status;
    std::string latest;
    bool checked;
    std::string err;
  };
  const std::string notice = std::string("\nUpdate available: ") + kVersion +
                             " -> v9.9.9 (run 'wendry update' to upgrade)\n";
  // A check is due once a day has passed: 86400 + 120 seconds is two minutes past that, 3600 is
  // well inside it, and no recorded time counts as due. The version is taken with or without a
  // line feed after it. "same version" drops the first character of kVersion, and the answer must
  // still count as equal. A failing download server is asked but causes no message.
  const Case cases[] = {
      {"never checked", "", 200, "v9.9.9\n", true, notice},
      {"checked a day and a bit ago", std::to_string(now - 86400 - 120), 200, "v9.9.9", true,
       notice},
      {"checked an hour ago", std::to_string(now - 3600), 200, "v9.9.9", false, ""},
      {"same version", "", 200, std::string(kVersion).substr(1) + "\n", true, ""},
      {"download server fails", "", 404, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    FakeService service;
    std::string config = R"({"api_key":"key-1","api_url":")" + service.server.url() + "\"" +
                         (c.last_check.empty() ? "" : ",\"last_update_check\":" + c.last_check) +
                         "}";
    home.WriteFile(".config/wendry/config.json", config);
    home.WriteFile(".claude/wendry-plugin-version", kVersion);
    home.WriteFile("logs/a.jsonl", UserLog("a"));
    if (c.latest_status == 200) {
      service.server.Respond("GET", "/cli/latest.txt", 200, c.latest, "text/plain");
    }

    // The two readings enclose the run, so the recorded time must lie between them, ends included,
    // however slow the run was.
    int64_t before = NowSeconds();
    CliResult r = RunWendry({"sync", "logs"}, With(service.server, home.path()));
    int64_t after = NowSeconds();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("\nDone: 1 uploaded\n")) << r.out;
    EXPECT_EQ(r.err, c.err);
    auto latest_requests = service.server.requests_for("/cli/latest.txt");
    EXPECT_EQ(latest_requests.size(), c.checked ? 1u : 0u);
    if (!latest_requests.empty()) {
      EXPECT_FALSE(latest_requests[0].HasHeader("X-API-Key"));
    }

    std::string saved = home.ReadFile(".config/wendry/config.json");
    // Without a check the config must be the same byte for byte; the rest of the loop looks for a
    // new time.
    if (!c.checked) {
      EXPECT_EQ(saved, config);
      continue;
    }
    // The time is recorded after a failed check too, so a download server that is down is not
    // asked again on the next run of that day. Rewriting the config must keep its other members,
    // api_url among them.
    auto value = json::Parse(saved);
    ASSERT_TRUE(value) << saved;
    EXPECT_EQ(value->Find("api_url")->as_string(), service.server.url());
    const json::Value* recorded = value->Find("last_update_check");
    ASSERT_NE(recorded, nullptr) << saved;
    ASSERT_TRUE(recorded->is_int64());
    EXPECT_GE(recorded->as_int64(), before);
    EXPECT_LE(recorded->as_int64(), after);
  }
}

TEST(SyncCmdTest, DryRunNeverChecksForUpdates) {
  TempHome home;
  LocalServer server;
  Prepare(home, server.url());
  // A newer version is there to be found, so the silence below comes from the dry run and not from
  // an answer that gave no reason for a notice.
  server.Respond("GET", "/cli/latest.txt", 200, "v9.9.9", "text/plain");
  home.WriteFile("logs/a.jsonl", UserLog("a"));
  std::string config = home.ReadFile(".config/wendry/config.json");

  CliResult r = RunWendry({"sync", "--dry-run", "logs"}, With(server, home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(home.ReadFile(".config/wendry/config.json"), config);
}

}  // namespace
}  // namespace wendry
