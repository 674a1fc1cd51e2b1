// The routes that decide suggestions, change and delete rules and posts, and delete a whole
// account, through HTTP against the built server: what each answers, what the client reads
// afterwards, and another user's ids changing nothing.
#include "base/files.h"
#include "http_helpers.h"
#include "server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wendry::server::testing {
namespace {

// Replace each {name} in `text` by its value in `vars`.
std::string fill(std::string text, const std::map<std::string, std::string>& vars) {
  // Names are replaced in the map's key order, and each one is searched for from the start of the
  // text. A mark must match exactly, so braces that belong to JSON, as in {"content":...}, stay as
  // they are, and so does a mark with no entry in `vars`.
  for (const auto& [name, value] : vars) {
    const std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      // Moving on past the inserted value keeps it from being searched for the same mark, so a
      // value holding its own mark can't loop forever.
      at += value.size();
    }
  }
  return text;
}

// Reduces each rule to "content/tag", such as "run make/project", in the order of the list, so one
// comparison checks texts, tags, order and count together.
std::vector<std::string> contents(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& r : list.as_array()) {
    out.push_back(Text(r, "content") + "/" + Text(r, "tag"));
  }
  return out;
}

TEST(ServerRecords, SuggestionsRulesAndPostsAreDecidedChangedAndDeleted) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::map<std::string, std::string> keys = {{"alice", server.AddUser("alice")},
                                             {"bob", server.AddUser("bob")}};
  // References into a std::map stay valid when entries are added, so `a` can be used to the end of
  // the test.
  const std::string& a = keys["alice"];

  std::map<std::string, std::string> ids;
  ids["project"] = Text(Call(port, "POST", "/api/projects", a, R"({"name":"app"})").json, "id");
  // `ids` is captured by reference and read at each call, so the project's id has to be stored
  // before a body that names {project} is sent. The status is checked with EXPECT because ASSERT
  // returns without a value, which a lambda returning a string can't do.
  auto suggest = [&](const std::string& body) {
    Answer s = Call(port, "POST", "/api/suggestions", a, fill(body, ids));
    EXPECT_EQ(s.status, 201) << s.body;
    return Text(s.json, "id");
  };
  ids["local"] =
      suggest(R"({"instruction":"run make","scope":"project","project_id":"{project}"})");
  ids["global"] = suggest(R"({"instruction":"be brief","scope":"global"})");
  // This one has project scope but names no project. Accepting it below is expected to give a rule
  // tagged "global".
  ids["unlinked"] = suggest(R"({"instruction":"from nowhere","scope":"project"})");
  ids["refused"] = suggest(R"({"instruction":"use tabs","scope":"global"})");
  ids["rule"] = Text(Call(port, "POST", "/api/rules", a,
                          fill(R"({"project_id":"{project}","content":"old text"})", ids))
                         .json,
                     "id");
  ids["post"] = Text(Call(port, "POST", "/api/posts", a,
                          R"({"title":"Fix","slug":"fix","content":"# Fix","tags":["c++"]})")
                         .json,
                     "id");
  // Bob's lists are kept as raw text and compared byte for byte at the end, after his refused
  // attempts and all of alice's changes.
  const std::string bob_before = Call(port, "GET", "/api/suggestions", keys["bob"]).body +
                                 Call(port, "GET", "/api/posts", keys["bob"]).body;

  // One request and its expected answer. `path` and `shows` may hold {name} marks, which are
  // filled in when the step runs, while `body` is sent exactly as written.
  struct Step {
    const char* name;
    const char* who;
    std::string method, path, body;
    int want;
    std::vector<std::string> shows;  // texts the answer holds
  };
  // The steps share one server and run in order, so later ones rest on earlier ones. Bob's
  // attempts on {local} and {refused} come while both are undecided; alice's own 200 afterwards
  // shows that his 404 decided nothing. The 409 answers need the earlier accept or reject, and
  // "patch a post" still finds slug "fix" after the refused slug change.
  const Step steps[] = {
      {"bob accepts alice's", "bob", "POST", "/api/suggestions/{local}/accept", "", 404, {}},
      {"bob rejects alice's", "bob", "POST", "/api/suggestions/{refused}/reject", "", 404, {}},
      {"accept a project suggestion",
       "alice",
       "POST",
       "/api/suggestions/{local}/accept",
       "",
       200,
       {R"("project_id":"{project}")", R"("content":"run make")", R"("tag":"project")"}},
      {"accept it again", "alice", "POST", "/api/suggestions/{local}/accept", "", 409, {}},
      {"accept a global suggestion",
       "alice",
       "POST",
       "/api/suggestions/{global}/accept",
       "",
       200,
       {R"("project_id":"")", R"("tag":"global")"}},
      {"accept one without a project",
       "alice",
       "POST",
       "/api/suggestions/{unlinked}/accept",
       "{}",
       200,
       {R"("tag":"global")"}},
      {"reject",
       "alice",
       "POST",
       "/api/suggestions/{refused}/reject",
       "",
       200,
       {R"("id":"{refused}")", R"("status":"rejected")"}},
      {"accept a rejected one", "alice", "POST", "/api/suggestions/{refused}/accept", "", 409, {}},
      {"reject an accepted one", "alice", "POST", "/api/suggestions/{local}/reject", "", 409, {}},
      {"accept none", "alice", "POST", "/api/suggestions/none/accept", "", 404, {}},
      {"bob patches alice's rule",
       "bob",
       "PATCH",
       "/api/rules/{rule}",
       R"({"content":"bob"})",
       404,
       {}},
      {"bob deletes alice's rule", "bob", "DELETE", "/api/rules/{rule}", "", 404, {}},
      {"empty rule", "alice", "PATCH", "/api/rules/{rule}", R"({"content":""})", 400, {}},
      {"rule without content", "alice", "PATCH", "/api/rules/{rule}", R"({})", 400, {}},
      {"patch a rule",
       "alice",
       "PATCH",
       "/api/rules/{rule}",
       R"({"content":"new text"})",
       200,
       {R"("id":"{rule}")", R"("content":"new text")", R"("project_id":"{project}")"}},
      {"bob reads alice's post", "bob", "GET", "/api/posts/{post}", "", 404, {}},
      {"bob patches alice's post",
       "bob",
       "PATCH",
       "/api/posts/{post}",
       R"({"title":"bob"})",
       404,
       {}},
      {"bob deletes alice's post", "bob", "DELETE", "/api/posts/{post}", "", 404, {}},
      {"change the slug",
       "alice",
       "PATCH",
       "/api/posts/{post}",
       R"({"slug":"other"})",
       400,
       {"slug: can't be changed"}},
      {"tags of the wrong type",
       "alice",
       "PATCH",
       "/api/posts/{post}",
       R"({"tags":[1]})",
       400,
       {"tags"}},
      {"empty title", "alice", "PATCH", "/api/posts/{post}", R"({"title":""})", 400, {}},
      {"patch a post",
       "alice",
       "PATCH",
       "/api/posts/{post}",
       R"({"title":"Renamed","is_draft":false})",
       200,
       {R"("title":"Renamed")", R"("slug":"fix")", R"("content":"# Fix")", R"("tags":["c++"])",
        R"("is_draft":false)"}},
      {"read a post", "alice", "GET", "/api/posts/{post}", "", 200, {R"("content":"# Fix")"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // `who` must be a name already in `keys`: operator[] would add an unknown one with an empty
    // key instead of failing.
    Answer got = Call(port, s.method, fill(s.path, ids), keys[s.who], s.body);
    EXPECT_EQ(got.status, s.want) << got.body;
    for (const std::string& text : s.shows) {
      // The texts are matched literally, so they depend on the answer being JSON without spaces
      // after colons and commas. The ids are filled in first: "id":"{rule}" is searched for with
      // the real id of the rule.
      EXPECT_NE(got.body.find(fill(text, ids)), std::string::npos) << got.body;
    }
  }

  // What the client reads: the accepted rules among the project's rules, each suggestion's
  // decision, and posts listed without their content.
  Answer rules = Call(port, "GET", fill("/api/projects/{project}/rules", ids), a);
  ASSERT_EQ(rules.status, 200);
  // Four rules: the one created directly, with alice's new text and not bob's, and the three
  // accepted suggestions. "use tabs" is missing because it was rejected.
  EXPECT_EQ(contents(*rules.json.Find("rules")),
            (std::vector<std::string>{"new text/project", "run make/project", "be brief/global",
                                      "from nowhere/global"}));
  std::vector<std::string> statuses;
  Answer suggestions = Call(port, "GET", "/api/suggestions", a);
  for (const json::Value& s : suggestions.json.Find("suggestions")->as_array()) {
    statuses.push_back(Text(s, "status"));
  }
  // The order is that in which the suggestions were made: local, global, unlinked, refused.
  EXPECT_EQ(statuses, (std::vector<std::string>{"accepted", "accepted", "accepted", "rejected"}));
  Answer posts = Call(port, "GET", "/api/posts", a);
  ASSERT_EQ(posts.status, 200);
  const json::Array& listed = posts.json.Find("posts")->as_array();
  // Stops the test here if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Text(listed[0], "title"), "Renamed");
  EXPECT_EQ(listed[0].Find("content"), nullptr);

  // Deleted: gone for the client, and a second deletion finds nothing.
  for (const std::string& path : {fill("/api/rules/{rule}", ids), fill("/api/posts/{post}", ids)}) {
    SCOPED_TRACE(path);
    Answer deleted = Call(port, "DELETE", path, a);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    // The same request again must give 404, not another 204, which shows that the first one really
    // removed the record.
    EXPECT_EQ(Call(port, "DELETE", path, a).status, 404);
  }
  EXPECT_EQ(Call(port, "GET", fill("/api/posts/{post}", ids), a).status, 404);
  EXPECT_EQ(Call(port, "GET", "/api/posts", a).body, R"({"posts":[]})");
  rules = Call(port, "GET", fill("/api/projects/{project}/rules", ids), a);
  // Only the directly created rule is gone; the rules that came from suggestions stay.
  EXPECT_EQ(
      contents(*rules.json.Find("rules")),
      (std::vector<std::string>{"run make/project", "be brief/global", "from nowhere/global"}));
  EXPECT_EQ(Call(port, "GET", "/api/suggestions", keys["bob"]).body +
                Call(port, "GET", "/api/posts", keys["bob"]).body,
            bob_before);
}

// Every text cell of every table of the database at `path`, one string a row.
std::vector<std::string> everyRow(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Opened read-only, a missing file is an error; it isn't created as an empty database.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Runs `sql` and hands each result row to `each`. If the statement can't be prepared, `q` stays
  // null: the failure is recorded, the loop is skipped, and finalizing null does nothing.
  auto column = [&](const std::string& sql, auto each) {
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr), SQLITE_OK) << sql;
    while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
      each(q);
    }
    sqlite3_finalize(q);
  };
  std::vector<std::string> tables;
  column("SELECT name FROM sqlite_master WHERE type = 'table'", [&](sqlite3_stmt* q) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  });
  // Guards the caller's checks that no row holds a text: with no tables listed there would be no
  // rows, and they would pass without having looked at anything.
  EXPECT_GE(tables.size(), 10u);
  for (const std::string& table : tables) {
    column("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* q) {
      // A row becomes its table's name, a colon, and each cell followed by a bar, so a failed
      // check shows where the text was found.
      std::string row = table + ":";
      for (int i = 0; i < sqlite3_column_count(q); ++i) {
        // SQLite gives numbers as text too, and a null pointer for SQL NULL, which must not reach
        // the std::string constructor. The pointer is only good until the next step, so the cell
        // is copied at once.
        const unsigned char* text = sqlite3_column_text(q, i);
        row += std::string(text ? reinterpret_cast<const char*>(text) : "NULL") + "|";
      }
      rows.push_back(row);
    });
  }
  sqlite3_close_v2(db);
  return rows;
}

// Sign `key` in to the dashboard, as a browser would; returns the session cookie.
std::string signIn(int port, const std::string& key) {
  // Fetches the form for its csrf value, then posts that value back twice, in the wendry_login
  // cookie and in the form field, together with the API key.
  httplib::Client client("127.0.0.1", port);
  auto form = client.Get("/dashboard/keys");
  std::smatch m;
  // The match results point into `body`, so the page has to be kept in a variable that lives until
  // the value is copied out. With no answer from the server it is empty, and the check below fails
  // instead of a null result being read.
  std::string body = form ? form->body : "";
  EXPECT_TRUE(std::regex_search(body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
  const std::string csrf = m.size() > 1 ? m[1].str() : "";
  auto in = client.Post("/dashboard/login", {{"Cookie", "wendry_login=" + csrf}},
                        httplib::Params{{"api_key", key}, {"csrf", csrf}});
  // The client doesn't follow redirects by default, so the 303 itself is seen here along with its
  // Set-Cookie header.
  EXPECT_TRUE(in && in->status == 303);
  std::string cookie = in ? in->get_header_value("Set-Cookie") : "";
  // Keeps the name=value part and drops the attributes after the first semicolon. Without a
  // semicolon the whole string is returned, and a missing header gives an empty string, which the
  // caller checks for.
  return cookie.substr(0, cookie.find(';'));
}

TEST(ServerRecords, DeletingTheAccountLeavesNoRowAndNoFile) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::map<std::string, std::string> user_ids;
  std::map<std::string, std::string> keys;
  for (const std::string name : {"alice", "bob"}) {
    const std::string key = server.AddUser(name);
    keys[name] = key;
    // Every kind of record, each with a text that marks it as the user's.
    const std::string mark = name + "-marker";
    // The mark, such as "alice-marker", is what the search through the database looks for later,
    // so it has to go into each record made here.
    Answer project = Call(port, "POST", "/api/projects", key, R"({"name":")" + mark + R"("})");
    user_ids[name] = Text(project.json, "user_id");
    const std::string pid = Text(project.json, "id");
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/rules", R"({"project_id":")" + pid + R"(","content":")" + mark + R"("})"},
             {"/api/rules/global", R"({"content":")" + mark + R"("})"},
             {"/api/suggestions", R"({"instruction":")" + mark +
                                      R"(","scope":"project","project_id":")" + pid + R"("})"},
             {"/api/posts", R"({"title":")" + mark + R"(","slug":"p","content":"c"})"},
             {"/api/skills", R"({"name":"s","content":")" + mark + R"("})"},
             {"/api/agents", R"({"name":"a","content":")" + mark + R"("})"},
         }) {
      ASSERT_EQ(Call(port, "POST", path, key, body).status, 201) << path;
    }
    ASSERT_EQ(server.Admin({"key", "add"}, {"--name", mark, name}).status, 0);
    // The registration below declares this line's own length, which for alice is 53 bytes with the
    // newline.
    const std::string log = R"({"type":"user","message":{"content":")" + mark + "\"}}\n";
    Answer reg =
        Call(port, "POST", "/api/sync", key,
             R"({"files":[{"path":"/home/)" + mark + R"(/s.jsonl","size":)" +
                 std::to_string(log.size()) + R"(,"title":")" + mark + R"(","message_count":1}]})");
    ASSERT_EQ(reg.status, 200) << reg.body;
    ASSERT_EQ(Put(Text(reg.json.Find("results")->as_array()[0], "url"), log).status, 200);
    EXPECT_FALSE(signIn(port, key).empty());
  }
  const std::string alice = user_ids["alice"];
  // The id is searched for in each row and used in a path below. An empty one would be "found" at
  // position 0 of any row, so its length is checked first.
  ASSERT_EQ(alice.size(), 36u);
  const std::string uploads = server.data_dir() + "/uploads";

  struct Refusal {
    const char* name;
    std::string body;
  } refusals[] = {
      {"no confirmation", "{}"},
      {"another user's name", R"({"confirm":"bob"})"},
      {"the name in capitals", R"({"confirm":"ALICE"})"},
      {"the user id", R"({"confirm":")" + alice + R"("})"},
  };
  // The confirmation has to be the account's own name in its exact case. After each refusal her
  // key must still work, which shows that the 400 came without deleting the account.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Call(port, "DELETE", "/api/account", keys["alice"], r.body).status, 400);
    EXPECT_EQ(Call(port, "GET", "/api/projects", keys["alice"]).status, 200);
  }

  Answer gone = Call(port, "DELETE", "/api/account", keys["alice"], R"({"confirm":"alice"})");
  EXPECT_EQ(gone.status, 204) << gone.body;
  // The key that answered 200 after each refusal is now unknown.
  EXPECT_EQ(Call(port, "GET", "/api/projects", keys["alice"]).status, 401);

  // No row anywhere holds her id or a text of hers; Bob's are all there.
  size_t bobs = 0;
  for (const std::string& row : everyRow(server.data_dir() + "/wendry.db")) {
    EXPECT_EQ(row.find(alice), std::string::npos) << row;
    EXPECT_EQ(row.find("alice-marker"), std::string::npos) << row;
    // Adds one for a row that holds bob's mark, however often it occurs there.
    bobs += row.find("bob-marker") != std::string::npos;
  }
  // Bob's mark went into a project, six further records, a key's name and a log's registration.
  // The floor of eight catches a deletion that takes his rows along with alice's.
  EXPECT_GE(bobs, 8u);
  std::vector<std::string> files = FilesBelow(uploads);
  ASSERT_EQ(files.size(), 1u);
  // A path starts with its owner's id; rfind from position 0 matches only at the very start. Each
  // user uploaded one log, so the single file left must be bob's.
  EXPECT_EQ(files[0].rfind(user_ids["bob"] + "/", 0), 0u) << files[0];
  EXPECT_EQ(Call(port, "GET", "/api/projects", keys["bob"]).status, 200);

  // Logs left behind by a deletion the service did not finish go when it starts again.
  ASSERT_EQ(mkdir((uploads + "/" + alice).c_str(), 0700), 0);
  std::FILE* left = std::fopen((uploads + "/" + alice + "/left.jsonl").c_str(), "w");
  ASSERT_NE(left, nullptr);
  std::fclose(left);
  // The database no longer has alice, so after the restart her directory belongs to no account,
  // while bob's log has to survive the same cleanup.
  server.Kill();
  server.Restart();
  ASSERT_TRUE(server.running());
  files = FilesBelow(uploads);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind(user_ids["bob"] + "/", 0), 0u) << files[0];
  // The directory itself must be gone too, not only the file in it.
  EXPECT_FALSE(Exists(uploads + "/" + alice));
}

}  // namespace
}  // namespace wendry::server::testing
