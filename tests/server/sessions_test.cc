// Sessions read back from the real wendry-server after the real `wendry sync` uploaded them:
// listings, one session a page at a time, the log itself, search, deletion and the state of
// each registered path, each tried by a second user who must see nothing of the first's.
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliOptions;
using wendry::testing::CliResult;
using wendry::testing::FixturePath;
using wendry::testing::ReadAll;
using wendry::testing::RunWendry;
using wendry::testing::TempHome;

// Adds the user through the server's admin command, then feeds the printed key to `wendry login`
// on standard input, so a `wendry sync` that follows uploads as this user. Logging in a second
// user changes whom later syncs are for, while the returned keys let a test go on calling the
// routes as either one.
std::string logIn(const ServerProcess& server, const std::string& user) {
  std::string key = server.AddUser(user);
  CliResult r = RunWendry({"login", "--url", server.url()}, CliOptions{.stdin_text = key + "\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  return key;
}

// `v` as compact JSON with sorted keys, to compare values whatever their layout.
std::string canonical(const json::Value& v) {
  json::Writer w;
  w.WriteValue(v);
  return w.Take();
}

// The member `key` of `v`, or a shared empty value when there is none, so lookups can be nested
// without a null check at each step. The result may refer into `v`, which must therefore outlive
// it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.Find(key);
  return m ? *m : none;
}

// The steps depend on their order: alice uploads and reads, bob is then refused the same session,
// and alice deletes it last because the earlier checks need it in place.
TEST(SessionRoutes, TheOwnerReadsSearchesAndDeletesWhatSyncUploadedAndNoOneElseDoes) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string alice = logIn(server, "alice");
  const std::string small = ReadAll(FixturePath("cli/session.jsonl"));
  const std::string transcript = ReadAll(FixturePath("transcript/session.jsonl"));
  home.WriteFile(".claude/projects/p/one.jsonl", small);
  home.WriteFile(".claude/projects/q/two.jsonl", transcript);
  CliResult sync = RunWendry({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
  const std::string two_path = home.path() + "/.claude/projects/q/two.jsonl";

  Answer listed = Call(server.port(), "GET", "/api/sessions", alice);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Array& sessions = member(listed.json, "sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u) << listed.body;
  // Both sessions fit on the first page, so no cursor is offered.
  EXPECT_EQ(listed.json.Find("next"), nullptr);
  const json::Value* two = nullptr;
  for (const json::Value& s : sessions) {
    if (Text(s, "path") == two_path) {
      two = &s;
    }
  }
  ASSERT_NE(two, nullptr) << listed.body;
  EXPECT_EQ(Text(*two, "project"), "q");
  EXPECT_EQ(member(*two, "size").as_int64(), static_cast<int64_t>(transcript.size()));
  // Copied out because `two` points into the listing, and `listed` is assigned again after the
  // deletion.
  const std::string id = Text(*two, "id");
  // Collected in the order the answer gives them and compared as vectors, so the order of the
  // members counts as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : two->as_object()) {
    keys.push_back(k);
  }
  std::vector<std::string> want_keys = {"id", "path", "project", "title", "model"};
  // The date is optional in a listing. When present it must stand between `model` and
  // `duration_minutes`, which is why it is added here and not at the end.
  if (two->Find("date")) {
    want_keys.push_back("date");
  }
  for (const char* k : {"duration_minutes", "message_count", "input_tokens", "output_tokens",
                        "cache_creation_tokens", "cache_read_tokens", "size"}) {
    want_keys.push_back(k);
  }
  EXPECT_EQ(keys, want_keys);

  // A page of the transcript is the client's own transcript's messages at those numbers.
  CliResult whole = RunWendry({"transcript", "--json", two_path});
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto whole_json = json::Parse(whole.out);
  ASSERT_TRUE(whole_json);
  const json::Array& all = member(*whole_json, "messages").as_array();
  // The page asked for next is messages 1 and 2, counted from 0, so the log needs at least three.
  ASSERT_GE(all.size(), 3u);
  Answer page = Call(server.port(), "GET", "/api/sessions/" + id + "?offset=1&limit=2", alice);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(member(page.json, "total_messages").as_int64(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(member(page.json, "offset").as_int64(), 1);
  EXPECT_EQ(member(page.json, "limit").as_int64(), 2);
  const json::Value& got = member(page.json, "transcript");
  EXPECT_EQ(Text(got, "session_id"), Text(*whole_json, "session_id"));
  ASSERT_EQ(member(got, "messages").as_array().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The page starts at offset 1, so its message `i` is message `1 + i` of the whole transcript.
    EXPECT_EQ(canonical(member(got, "messages").as_array()[i]), canonical(all[1 + i]));
  }
  // An offset beyond the last message is an empty page with status 200, not an error.
  Answer past = Call(server.port(), "GET", "/api/sessions/" + id + "?offset=100000", alice);
  ASSERT_EQ(past.status, 200);
  EXPECT_TRUE(member(member(past.json, "transcript"), "messages").as_array().empty());

  Answer raw = Call(server.port(), "GET", "/api/sessions/" + id + "/raw", alice);
  EXPECT_EQ(raw.status, 200);
  // The log comes back byte for byte as it was uploaded, not rebuilt from the parsed messages.
  EXPECT_EQ(raw.body, transcript);

  // A word of the log, found with its place.
  Answer files = Call(server.port(), "GET", "/api/files", alice);
  ASSERT_EQ(files.status, 200);
  EXPECT_EQ(member(files.json, "files").as_array().size(), 2u);
  for (const json::Value& f : member(files.json, "files").as_array()) {
    EXPECT_EQ(Text(f, "state"), "uploaded") << files.body;
  }

  // Another user, on the same machine.
  const std::string bob = logIn(server, "bob");
  struct Denied {
    std::string method, path;
  };
  // Bob gets a 404 with the same text for each method, so the answer does not confirm that the id
  // exists. His DELETE must also change nothing: alice's search below still finds the session, and
  // her own DELETE still succeeds.
  for (const Denied& d : std::vector<Denied>{{"GET", "/api/sessions/" + id},
                                             {"GET", "/api/sessions/" + id + "/raw"},
                                             {"DELETE", "/api/sessions/" + id}}) {
    SCOPED_TRACE(d.method + " " + d.path);
    Answer a = Call(server.port(), d.method, d.path, bob);
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.body, R"({"error":"session not found"})");
  }
  EXPECT_EQ(Call(server.port(), "GET", "/api/sessions", bob).body, R"({"sessions":[]})");
  EXPECT_EQ(Call(server.port(), "GET", "/api/files", bob).body, R"({"files":[]})");

  // Every message's text is searchable: take one word of a user prompt of the log.
  std::string word;
  for (const json::Value& m : all) {
    if (Text(m, "role") != "user") {
      continue;
    }
    for (const json::Value& b : member(m, "content").as_array()) {
      const std::string text = Text(b, "text");
      // Walks the runs of lower-case letters until one has at least four. For "Fix the parser"
      // `word` becomes "ix", then "the", then "parser", which ends the text: `end` is npos, substr
      // takes the rest, and `start` = npos stops the loop. A short word left over from one block
      // is overwritten by the next.
      for (size_t start = 0; word.size() < 4 && start < text.size();) {
        start = text.find_first_of("abcdefghijklmnopqrstuvwxyz", start);
        if (start == std::string::npos) {
          break;
        }
        size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", start);
        word = text.substr(start, end == std::string::npos ? end : end - start);
        start = end;
      }
    }
    if (word.size() >= 4) {
      break;
    }
  }
  ASSERT_GE(word.size(), 4u);
  // The word is made of the letters a to z only, so it can go into the query without escaping.
  Answer hits = Call(server.port(), "GET", "/api/search?q=" + word + "&limit=200", alice);
  ASSERT_EQ(hits.status, 200) << hits.body;
  ASSERT_FALSE(member(hits.json, "hits").as_array().empty()) << word;
  // The other log may hold the same word, so hits from it are allowed, but at least one must come
  // from this session.
  bool in_two = false;
  for (const json::Value& h : member(hits.json, "hits").as_array()) {
    // The snippet marks the match with an opening «.
    EXPECT_NE(Text(h, "snippet").find("\u00ab"), std::string::npos) << hits.body;
    if (Text(h, "session_id") == id) {
      in_two = true;
      EXPECT_EQ(Text(h, "path"), two_path);
      // A hit's `message_index` uses the transcript's own numbering, so it picks the message in
      // `all` whose timestamp the hit must carry. The bound is asserted first because the value is
      // then used as an index.
      const int64_t at = member(h, "message_index").as_int64();
      ASSERT_LT(at, static_cast<int64_t>(all.size()));
      EXPECT_EQ(Text(h, "time"), Text(all[static_cast<size_t>(at)], "timestamp"));
    }
  }
  EXPECT_TRUE(in_two) << hits.body;
  EXPECT_EQ(Call(server.port(), "GET", "/api/search?q=" + word, bob).body, R"({"hits":[]})");

  // Requests the routes refuse.
  struct Refused {
    std::string path;
    int status;
  };
  // A malformed parameter is a 400, while an unknown id or a path below `/raw` is a 404. `%20`
  // makes a query of one space, which counts as no query, and `%2A%2A` is "**", which is no
  // cursor.
  for (const Refused& r : std::vector<Refused>{{"/api/search", 400},
                                               {"/api/search?q=%20", 400},
                                               {"/api/search?q=x&limit=0", 400},
                                               {"/api/sessions?limit=ten", 400},
                                               {"/api/sessions?since=2026-1-1", 400},
                                               {"/api/sessions?cursor=%2A%2A", 400},
                                               {"/api/sessions/" + id + "?offset=-1", 400},
                                               {"/api/sessions/not-an-id", 404},
                                               {"/api/sessions/" + id + "/raw/more", 404}}) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Call(server.port(), "GET", r.path, alice).status, r.status);
  }
  EXPECT_EQ(Call(server.port(), "GET", "/api/sessions").status, 401);

  // Deletion takes the record, the stored file and the search's rows.
  const size_t stored = FilesBelow(server.data_dir() + "/uploads").size();
  Answer deleted = Call(server.port(), "DELETE", "/api/sessions/" + id, alice);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads").size(), stored - 1);
  EXPECT_EQ(Call(server.port(), "GET", "/api/sessions/" + id, alice).status, 404);
  EXPECT_EQ(Call(server.port(), "DELETE", "/api/sessions/" + id, alice).status, 404);
  // The word may still be found in the remaining log, so the answer is searched for the deleted id
  // instead of being expected empty.
  Answer after = Call(server.port(), "GET", "/api/search?q=" + word + "&limit=200", alice);
  EXPECT_EQ(after.body.find(id), std::string::npos) << after.body;
  listed = Call(server.port(), "GET", "/api/sessions", alice);
  ASSERT_EQ(member(listed.json, "sessions").as_array().size(), 1u);
  EXPECT_EQ(member(Call(server.port(), "GET", "/api/files", alice).json, "files").as_array().size(),
            1u);
}

TEST(SessionRoutes, ListingsPageWithACursorAndFilterByProjectAndDay) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = logIn(server, "alice");
  // One log a day over January, in two projects.
  for (int day = 1; day <= 31; ++day) {
    std::string line = fmt::format(
        R"({{"type":"user","sessionId":"s{0}","timestamp":"2026-01-{0:02}T23:30:00+01:00","message":{{"role":"user","content":"day {0}"}}}})",
        day);
    // Odd days go to project "odd" and even days to "even", which gives 16 and 15 logs.
    home.WriteFile(fmt::format(".claude/projects/{}/d{:02}.jsonl", day % 2 ? "odd" : "even", day),
                   line + "\n");
  }
  CliResult sync = RunWendry({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.out << sync.err;

  std::vector<std::string> seen;
  std::string cursor;
  // 31 sessions at 4 a page take 8 requests, seven full pages and one of 3. The bound of 10 ends
  // the loop if `next` kept coming, and the count below would then fail.
  for (int pages = 0; pages < 10; ++pages) {
    Answer a = Call(server.port(), "GET", "/api/sessions?limit=4" + cursor, key);
    ASSERT_EQ(a.status, 200) << a.body;
    for (const json::Value& s : member(a.json, "sessions").as_array()) {
      seen.push_back(Text(s, "date"));
    }
    if (!a.json.Find("next")) {
      break;
    }
    // The cursor is put into the URL as received, so it must be made of characters that need no
    // escaping there.
    cursor = "&cursor=" + Text(a.json, "next");
  }
  // The newest session comes first. The total of 31 also shows that no page repeated or skipped a
  // session.
  ASSERT_EQ(seen.size(), 31u);
  EXPECT_EQ(seen.front(), "2026-01-31T23:30:00+01:00");  // as the log wrote it
  EXPECT_EQ(seen.back(), "2026-01-01T23:30:00+01:00");

  struct Case {
    std::string query;
    size_t want;
  };
  // The days are the service's (UTC): 23:30 at +01:00 is 22:30 the same day.
  for (const Case& c : std::vector<Case>{{"project=odd", 16},
                                         {"project=even&since=2026-01-30", 1},
                                         {"since=2026-01-10&until=2026-01-12", 3},
                                         {"until=2026-01-01", 1},
                                         {"q=day%2017", 1},
                                         {"q=%22day", 31},
                                         {"project=none", 0}}) {
    SCOPED_TRACE(c.query);
    // A limit of 500 puts every match on one page, so the array's size is the full count.
    Answer a = Call(server.port(), "GET", "/api/sessions?limit=500&" + c.query, key);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(member(a.json, "sessions").as_array().size(), c.want) << a.body;
  }
}

// A log of one prompt holding `word`, written `days_ago` days before now.
std::string logOf(const std::string& word, int days_ago) {
  // Ages are counted back from the present, so what a sweep removes does not depend on the date
  // the test runs.
  Time t = Now();
  t.unix_seconds -= int64_t{days_ago} * 86400;
  t.nanos = 0;
  const std::string at = FormatRFC3339(t, true);
  return fmt::format(
      R"({{"type":"user","uuid":"u1","sessionId":"s-{0}","timestamp":"{1}","message":{{"role":"user","content":"about {0}"}}}})"
      "\n"
      R"({{"type":"assistant","uuid":"a1","sessionId":"s-{0}","timestamp":"{1}","message":{{"role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"ok"}}]}}}})"
      "\n",
      word, at);
}

// Every row of every table of the database at `path`, each column's text joined by "|".
std::vector<std::string> allRows(const std::string& path) {
  sqlite3* db = nullptr;
  // Opened read-only, since the server may be using the same database while its rows are checked.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto rows = [db](const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    // If the statement could not be prepared, `q` stays null: the failure is already recorded, the
    // loop is skipped, and finalizing null does nothing.
    while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(q); ++c) {
        // The pointer is fetched before the length because `sqlite3_column_blob` may convert the
        // value, such as an integer to its text, and the length must be that of the converted
        // value. A NULL column gives a null pointer and length 0, so it adds just the "|".
        const void* p = sqlite3_column_blob(q, c);
        row += std::string(p ? static_cast<const char*>(p) : "", sqlite3_column_bytes(q, c)) + "|";
      }
      out.push_back(row);
    }
    sqlite3_finalize(q);
    return out;
  };
  std::vector<std::string> out;
  // The full-text index's own table reads through to its texts: its shadow tables are read.
  for (const std::string& table :
       rows("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'")) {
    // Each name comes from `rows` with its closing "|", which is cut off for the query but kept in
    // front of the row below as a separator.
    for (std::string& row : rows("SELECT * FROM \"" + table.substr(0, table.size() - 1) + "\"")) {
      out.push_back(table + row);
    }
  }
  sqlite3_close_v2(db);
  return out;
}

TEST(SessionRoutes, SessionsOlderThanTheirUsersKeepThemGoAtStartAndThenOnTheTimer) {
  TempHome home;
  ServerProcess server;
  ASSERT_TRUE(server.running());
  struct Log {
    std::string user, word;
    int days_ago;
    bool gone_at_start;  // the service keeps 30 days, alice 10 of her own, bob asks for 90
  };
  // A session lasts for the shorter of the service's limit and its user's. Alice's is min(30, 10)
  // = 10 days, so her logs of 20 and 400 days go. Bob's is min(30, 90) = 30, so his of 20 days
  // stays and his of 45 goes: a user can shorten the service's limit but not extend it.
  const std::vector<Log> logs = {
      {"alice", "alicerecent", 2, false},  {"alice", "alicemiddle", 20, true},
      {"alice", "aliceancient", 400, true}, {"bob", "bobrecent", 2, false},
      {"bob", "bobmiddle", 20, false},      {"bob", "bobold", 45, true},
  };
  std::map<std::string, std::string> keys;
  struct Uploaded {
    std::string id, path;
  };
  std::map<std::string, Uploaded> uploaded;  // by word
  for (const std::string& user : std::vector<std::string>{"alice", "bob"}) {
    keys[user] = logIn(server, user);
    for (const Log& l : logs) {
      if (l.user == user) {
        home.WriteFile(".claude/projects/" + user + "/" + l.word + ".jsonl", logOf(l.word, l.days_ago));
      }
    }
    CliResult sync = RunWendry({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.out << sync.err;
    // Removes this user's logs before the next one syncs, or bob's sync would find alice's files
    // as well.
    std::filesystem::remove_all(home.path() + "/.claude/projects/" + user);
    Answer listed = Call(server.port(), "GET", "/api/sessions", keys[user]);
    for (const json::Value& s : member(listed.json, "sessions").as_array()) {
      const std::string path = Text(s, "path");
      // The file name without its extension: the 7 covers the slash and ".jsonl". For
      // "/p/bobold.jsonl", 15 characters with the last slash at 2, it takes 15 - 2 - 7 = 6
      // characters from position 3, "bobold".
      const std::string word = path.substr(path.rfind('/') + 1, path.size() - path.rfind('/') - 7);
      uploaded[word] = {Text(s, "id"), path};
    }
  }
  // Every word needs its id before the checks below, because looking up a missing one would insert
  // an empty id, and an empty string is found in any text.
  ASSERT_EQ(uploaded.size(), logs.size());

  // The account's own setting, read back; what it may be.
  const int port = server.port();
  EXPECT_EQ(Call(port, "GET", "/api/account", keys["alice"]).body,
            R"({"name":"alice","retain_days":null})");
  // Zero, a negative number, a fraction, a number in quotes and a missing member are each refused.
  // Only null clears the setting, as bob's requests below show.
  for (const char* bad : {R"({"retain_days":0})", R"({"retain_days":-3})", R"({"retain_days":1.5})",
                          R"({"retain_days":"10"})", R"({})"}) {
    EXPECT_EQ(Call(port, "PATCH", "/api/account", keys["alice"], bad).status, 400) << bad;
  }
  Answer set = Call(port, "PATCH", "/api/account", keys["alice"], R"({"retain_days":10})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"name":"alice","retain_days":10})");
  EXPECT_EQ(Call(port, "PATCH", "/api/account", keys["bob"], R"({"retain_days":90})").status, 200);
  EXPECT_EQ(Call(port, "PATCH", "/api/account", keys["bob"], R"({"retain_days":null})").body,
            R"({"name":"bob","retain_days":null})");
  EXPECT_EQ(Call(port, "PATCH", "/api/account", keys["bob"], R"({"retain_days":90})").status, 200);
  // Nothing goes while the service keeps sessions for ever and alice's setting has not been
  // swept for.
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads").size(), logs.size());

  // The sweep after start is quick to see; the one on the timer, every 200 ms here.
  setenv("WENDRY_SERVER_SWEEP_MS", "200", 1);
  server.Restart({"--retain-days", "30"});
  unsetenv("WENDRY_SERVER_SWEEP_MS");
  ASSERT_TRUE(server.running()) << server.output();
  // Read once without waiting, unlike the loop at the end, so the checks rely on the first sweep
  // being done when `Restart` returns.
  const std::vector<std::string> rows = allRows(server.data_dir() + "/wendry.db");
  const std::vector<std::string> files = FilesBelow(server.data_dir() + "/uploads");
  auto mentions = [](const std::vector<std::string>& texts, const std::string& part) {
    return std::ranges::any_of(texts,
                               [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  for (const Log& l : logs) {
    SCOPED_TRACE(l.word);
    const Uploaded& u = uploaded[l.word];
    EXPECT_EQ(mentions(files, u.id), !l.gone_at_start);
    // The id and the path must be gone from every table read, the search index's shadow tables
    // included, not just hidden from the routes.
    EXPECT_EQ(mentions(rows, u.id), !l.gone_at_start);
    EXPECT_EQ(mentions(rows, u.path), !l.gone_at_start);
    Answer hits = Call(server.port(), "GET", "/api/search?q=" + l.word, keys[l.user]);
    // Looking for the word in the answer works because an answer without hits does not repeat the
    // query.
    EXPECT_EQ(hits.body.find(l.word) != std::string::npos, !l.gone_at_start) << hits.body;
    EXPECT_EQ(Call(server.port(), "GET", "/api/sessions/" + u.id, keys[l.user]).status,
              l.gone_at_start ? 404 : 200);
  }

  // A shorter setting takes effect on the next tick, without a restart.
  ASSERT_EQ(Call(server.port(), "PATCH", "/api/account", keys["bob"], R"({"retain_days":5})").status,
            200);
  const std::string middle = uploaded["bobmiddle"].id;
  // Polls for at most 200 times 50 ms, 10 seconds, against a sweep every 200 ms, and stops as soon
  // as the file is gone. The check after the loop turns a timeout into a failure.
  for (int i = 0; i < 200 && mentions(FilesBelow(server.data_dir() + "/uploads"), middle); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(mentions(FilesBelow(server.data_dir() + "/uploads"), middle));
  // Asked as soon as the file is gone, so the sweep must drop the record no later than the file.
  EXPECT_EQ(Call(server.port(), "GET", "/api/sessions/" + middle, keys["bob"]).status, 404);
  // At 2 days old this session is within the new limit of 5, so the same sweep must leave it.
  EXPECT_EQ(Call(server.port(), "GET", "/api/sessions/" + uploaded["bobrecent"].id, keys["bob"])
                .status,
            200);
}

}  // namespace
}  // namespace wendry::server::testing
