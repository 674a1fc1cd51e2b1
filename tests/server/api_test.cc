// The service's routes through HTTP against the built server: authentication, the records
// answered, bad input, and one user's data out of every other user's reach.
#include "http_helpers.h"
#include "server_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry::server::testing {
namespace {

// One request as the tables below write it. The members are filled by position, as in {"GET",
// "/api/projects", ""}, so their order can't change without changing those tables.
struct Route {
  std::string method;
  std::string path;
  std::string body;
};

// Every route that takes an API key, with a body it would accept.
std::vector<Route> keyedRoutes() {
  // The list is kept by hand: a new route that takes a key is tested for refusal only once it is
  // added here. The id "x" belongs to nothing, so with a working key those routes may answer 404,
  // which the test allows. The account deletion comes last and its `confirm` value is not alice,
  // the user whose key is used, because every entry is also called with her working key.
  return {
      {"GET", "/api/projects", ""},
      {"POST", "/api/projects", R"({"name":"p"})"},
      {"GET", "/api/projects/x", ""},
      {"GET", "/api/projects/x/rules", ""},
      {"POST", "/api/rules", R"({"project_id":"x","content":"c"})"},
      {"POST", "/api/rules/global", R"({"content":"c","scope":"global"})"},
      {"POST", "/api/suggestions", R"({"instruction":"i","scope":"global"})"},
      {"GET", "/api/suggestions", ""},
      {"GET", "/api/suggestions/context", ""},
      {"POST", "/api/posts", R"({"title":"t","slug":"t","content":"c"})"},
      {"GET", "/api/skills", ""},
      {"POST", "/api/skills", R"({"name":"s","content":"c"})"},
      {"GET", "/api/agents", ""},
      {"POST", "/api/agents", R"({"name":"a","content":"c"})"},
      {"POST", "/api/sync", R"({"files":[]})"},
      {"POST", "/api/suggestions/x/accept", ""},
      {"POST", "/api/suggestions/x/reject", ""},
      {"PATCH", "/api/rules/x", R"({"content":"c"})"},
      {"DELETE", "/api/rules/x", ""},
      {"GET", "/api/posts", ""},
      {"GET", "/api/posts/x", ""},
      {"PATCH", "/api/posts/x", R"({"title":"t"})"},
      {"DELETE", "/api/posts/x", ""},
      {"GET", "/api/account/export", ""},
      {"DELETE", "/api/account", R"({"confirm":"someone else"})"},
  };
}

TEST(ServerAPI, EveryRouteRefusesMissingUnknownAndRevokedKeys) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  std::string revoked = server.Admin({"key", "add"}, {"alice"}).out;
  // Cuts out the last line, where the key is printed. The search starts at size - 2 to step over
  // the final line feed: in "x\nK\n", of size 4, it starts at index 2, finds the line feed at 1
  // and keeps "K\n", from which pop_back takes the line feed. This needs output that ends in
  // exactly one line feed.
  revoked = revoked.substr(revoked.rfind('\n', revoked.size() - 2) + 1);
  revoked.pop_back();
  // Keys are numbered per user from 1. AddUser made alice's first key, so the one added here is
  // number 2, and key 1 stays valid for the calls below.
  ASSERT_EQ(server.Admin({"key", "revoke"}, {"alice", "2"}).status, 0);

  for (const Route& r : keyedRoutes()) {
    SCOPED_TRACE(r.method + " " + r.path);
    for (const std::string& bad : {std::string(), std::string("wdy_nothing"), revoked}) {
      Answer a = Call(server.port(), r.method, r.path, bad, r.body);
      EXPECT_EQ(a.status, 401);
      // The refusal must be a JSON object with an `error` member on every route, so that a client
      // can read it in one way.
      EXPECT_TRUE(a.json.is_object() && a.json.Find("error") != nullptr) << a.body;
    }
    // The same request with a working key shows that the 401 above came from the key and not from
    // the route or the body. Any other status below 500 will do, since many of these requests name
    // things that don't exist.
    Answer ok = Call(server.port(), r.method, r.path, key, r.body);
    EXPECT_NE(ok.status, 401) << ok.body;
    EXPECT_LT(ok.status, 500) << ok.body;
  }
}

TEST(ServerAPI, ProjectsRulesAndContextAnswerTheClientsRecords) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  const int port = server.port();

  Answer created = Call(port, "POST", "/api/projects", key, R"({"name":"app"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Text(created.json, "id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(Text(created.json, "name"), "app");
  EXPECT_FALSE(Text(created.json, "user_id").empty());
  EXPECT_FALSE(Text(created.json, "created_at").empty());
  // A project name is unique within one user, and the repeat must answer 409 without adding a
  // second record, as the list of size 1 below confirms.
  EXPECT_EQ(Call(port, "POST", "/api/projects", key, R"({"name":"app"})").status, 409);

  Answer list = Call(port, "GET", "/api/projects", key);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.Find("projects")->as_array().size(), 1u);
  EXPECT_EQ(Text(list.json.Find("projects")->as_array()[0], "id"), id);
  EXPECT_EQ(Call(port, "GET", "/api/projects/" + id, key).status, 200);

  // The raw string is closed and reopened around `id` to splice it into the JSON. "Use tabs" is
  // stored here for the project and again below as a global rule, which sets up the check for
  // repeated texts at the end.
  Answer rule = Call(port, "POST", "/api/rules", key,
                     R"({"project_id":")" + id + R"(","content":"Use tabs"})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  EXPECT_EQ(Text(rule.json, "project_id"), id);
  EXPECT_EQ(Text(rule.json, "tag"), "project");
  ASSERT_EQ(
      Call(port, "POST", "/api/rules/global", key, R"({"content":"Be brief","scope":"global"})")
          .status,
      201);
  // Leaves out `scope`, which the global route accepts just like an explicit "global". Another
  // scope is refused there with 400, as the table of bad input shows.
  ASSERT_EQ(Call(port, "POST", "/api/rules/global", key, R"({"content":"Use tabs"})").status, 201);

  Answer rules = Call(port, "GET", "/api/projects/" + id + "/rules", key);
  ASSERT_EQ(rules.status, 200) << rules.body;
  EXPECT_EQ(Text(*rules.json.Find("project"), "name"), "app");
  // A reference into `rules.json`, so `rules` has to stay alive and unchanged while `listed` is
  // used.
  const json::Array& listed = rules.json.Find("rules")->as_array();
  // The project's own rule and both global ones, with repeated text kept: "Use tabs" counts twice
  // here. The checks below also fix the order, with "Use tabs" ahead of "Be brief".
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(Text(listed[0], "content"), "Use tabs");
  EXPECT_EQ(Text(listed[1], "content"), "Be brief");
  EXPECT_EQ(Text(listed[1], "tag"), "global");
  const json::Array& profiles = rules.json.Find("profiles")->as_array();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].Find("is_global")->as_bool());

  // Each rule text once, for the lessons prompt.
  Answer context = Call(port, "GET", "/api/suggestions/context", key);
  ASSERT_EQ(context.status, 200);
  // Three rules are stored but only two texts come back, since "Use tabs" occurs twice. The whole
  // body is compared, so order and spacing count too.
  EXPECT_EQ(context.body, R"({"existing_rules":["Use tabs","Be brief"]})");
}

TEST(ServerAPI, SuggestionsPostsSkillsAndAgentsAreStoredForTheirOwner) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  const int port = server.port();

  // From `improve` outside a linked directory, and from the lessons flow.
  ASSERT_EQ(Call(port, "POST", "/api/suggestions", key,
                 R"({"instruction":"Check errors","scope":"global"})")
                .status,
            201);
  // An empty `project_id` is taken as no project at all and answered with 201. An id that isn't
  // one of the caller's projects gets 404 instead, as the last test in this file shows.
  ASSERT_EQ(Call(port, "POST", "/api/suggestions", key,
                 R"({"instruction":"Run tests","project_id":"","reasoning":"r","scope":"project"})")
                .status,
            201);
  Answer pending = Call(port, "GET", "/api/suggestions", key);
  const json::Array& s = pending.json.Find("suggestions")->as_array();
  // Both suggestions are listed in the order they were sent, which the two checks below rely on
  // when they pick them by index.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(Text(s[0], "status"), "pending");
  EXPECT_EQ(Text(s[1], "reasoning"), "r");

  // Two raw literals that the compiler joins into one JSON object; the comma that separates `tags`
  // from `is_draft` sits at the end of the first.
  const std::string post =
      R"({"title":"Fix","slug":"fix-20250115","content":"# Fix","excerpt":"e","tags":["c++"],)"
      R"("is_draft":true,"session_id":"s1","tool":"claude-code","duration_minutes":3})";
  Answer created = Call(port, "POST", "/api/posts", key, post);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(created.json.Find("is_draft")->as_bool());
  // Sending the identical post again must be refused because its slug is taken, not stored as a
  // second copy or written over the first.
  EXPECT_EQ(Call(port, "POST", "/api/posts", key, post).status, 409);

  wendry::testing::TempHome home;
  const std::string content = home.WriteFile("review.md", "Review.");
  // A builtin skill is added from the command line with no user named, and while the service runs.
  // It must then show up in alice's list next to her own.
  ASSERT_EQ(
      server.Admin({"skill", "add"}, {"--builtin", "--description", "d", "review", content}).status,
      0);
  ASSERT_EQ(Call(port, "POST", "/api/skills", key,
                 R"({"name":"mine","activation_triggers":"t","content":"body"})")
                .status,
            201);
  Answer skills = Call(port, "GET", "/api/skills", key);
  EXPECT_EQ(skills.status, 200);
  const json::Array& items = skills.json.as_array();
  // The builtin skill comes first and alice's own second. The checks below go by these positions.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Text(items[0], "name"), "review");
  EXPECT_TRUE(items[0].Find("is_builtin")->as_bool());
  // A field that was never given is left out of the record altogether: Find returns a null
  // pointer, not a member holding null or empty text.
  EXPECT_EQ(items[0].Find("activation_triggers"), nullptr);
  EXPECT_EQ(Text(items[1], "activation_triggers"), "t");
  EXPECT_FALSE(items[1].Find("is_builtin")->as_bool());

  ASSERT_EQ(
      Call(port, "POST", "/api/agents", key, R"({"name":"helper","model":"sonnet","content":"a"})")
          .status,
      201);
  Answer agents = Call(port, "GET", "/api/agents", key);
  ASSERT_EQ(agents.json.as_array().size(), 1u);
  EXPECT_EQ(Text(agents.json.as_array()[0], "model"), "sonnet");
}

TEST(ServerAPI, BadInputGetsAClearErrorAndChangesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  const int port = server.port();

  struct Case {
    std::string name;
    Route route;
    int want;
  };
  // Both bodies are well-formed JSON, so only their size can get them refused. The first is 70 *
  // 1024 + 11 = 71691 bytes. The second pads an empty file list, which the route otherwise
  // accepts, with 5 MiB of spaces to 5242892 bytes. The test shows that these sizes are over the
  // limits, not where the limits lie.
  const std::string big_name = R"({"name":")" + std::string(70 * 1024, 'a') + R"("})";
  const std::string huge_sync = R"({"files":[)" + std::string(5 * 1024 * 1024, ' ') + "]}";
  // The key is valid in every case, so each status is about the request itself. A known path with
  // a method it doesn't have answers 404, not 405. The unknown route is sent 1 << 20 bytes that
  // aren't JSON and must still answer 404, so neither the size nor the content of a body may be
  // judged ahead of the route.
  const Case cases[] = {
      {"malformed JSON", {"POST", "/api/projects", R"({"name":)"}, 400},
      {"not an object", {"POST", "/api/projects", R"(["app"])"}, 400},
      {"empty body", {"POST", "/api/projects", ""}, 400},
      {"name of the wrong type", {"POST", "/api/projects", R"({"name":7})"}, 400},
      {"name missing", {"POST", "/api/projects", R"({})"}, 400},
      {"empty name", {"POST", "/api/projects", R"({"name":""})"}, 400},
      {"project body over its limit", {"POST", "/api/projects", big_name}, 413},
      {"sync body over its limit", {"POST", "/api/sync", huge_sync}, 413},
      {"files not a list", {"POST", "/api/sync", R"({"files":"x"})"}, 400},
      {"size as text", {"POST", "/api/sync", R"({"files":[{"path":"a","size":"1"}]})"}, 400},
      {"size not an integer", {"POST", "/api/sync", R"({"files":[{"path":"a","size":1.5}]})"}, 400},
      {"negative size", {"POST", "/api/sync", R"({"files":[{"path":"a","size":-1}]})"}, 400},
      {"tags not strings",
       {"POST", "/api/sync", R"({"files":[{"path":"a","size":1,"tags":[1]}]})"},
       400},
      {"empty path", {"POST", "/api/sync", R"({"files":[{"path":"","size":1}]})"}, 400},
      {"rule without project", {"POST", "/api/rules", R"({"content":"c"})"}, 400},
      {"rule for no project",
       {"POST", "/api/rules", R"({"project_id":"nope","content":"c"})"},
       404},
      {"global rule of another scope",
       {"POST", "/api/rules/global", R"({"content":"c","scope":"project"})"},
       400},
      {"suggestion of an unknown scope",
       {"POST", "/api/suggestions", R"({"instruction":"i","scope":"team"})"},
       400},
      {"skill name climbing out", {"POST", "/api/skills", R"({"name":"../x","content":"c"})"}, 400},
      {"skill name with a slash", {"POST", "/api/skills", R"({"name":"a/b","content":"c"})"}, 400},
      {"dot skill name", {"POST", "/api/skills", R"({"name":".","content":"c"})"}, 400},
      {"agent model not text",
       {"POST", "/api/agents", R"({"name":"a","model":1,"content":"c"})"},
       400},
      {"post slug with a slash",
       {"POST", "/api/posts", R"({"title":"t","slug":"../t","content":"c"})"},
       400},
      {"post tags not a list",
       {"POST", "/api/posts", R"({"title":"t","slug":"t","tags":"x"})"},
       400},
      {"unknown route with a body", {"POST", "/api/nothing", std::string(1 << 20, 'x')}, 404},
      {"unknown method route", {"DELETE", "/api/projects", ""}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(port, c.route.method, c.route.path, key, c.route.body);
    EXPECT_EQ(a.status, c.want) << a.body;
    // Stops the test at the first answer that isn't an object, because the next check reads a
    // member from it.
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_FALSE(Text(a.json, "error").empty()) << a.body;
  }
  // The whole list bodies are compared with the empty ones, so none of the cases above may have
  // stored a project or a skill. A case that is meant to succeed on those routes can't be added to
  // the table.
  EXPECT_EQ(Call(port, "GET", "/api/projects", key).body, R"({"projects":[]})");
  EXPECT_EQ(Call(port, "GET", "/api/skills", key).body, "[]");
}

// A member of the wrong type is named, with its path, in the error text.
TEST(ServerAPI, WrongTypeNamesTheMember) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  struct Case {
    Route route;
    std::string want;
  };
  // The texts are compared in full, so they are part of what clients see. Members are joined with
  // ": " from the outside in, as in "files: size:". An element of `tags` is named with its index
  // from 0, so the 2 in ["a",2] is tags[1], while an element of `files` carries no index. For a
  // fraction the message quotes the value, 1.5, instead of its type.
  const Case cases[] = {
      {{"POST", "/api/sync", R"({"files":[{"path":"a","size":"1"}]})"},
       "files: size: expected an integer, got a string"},
      {{"POST", "/api/sync", R"({"files":[null]})"}, "files: expected an object, got null"},
      {{"POST", "/api/posts", R"({"title":"t","slug":"s","tags":["a",2]})"},
       "tags[1]: expected a string, got a number"},
      {{"POST", "/api/posts", R"({"title":"t","slug":"s","duration_minutes":1.5})"},
       "duration_minutes: expected an integer, got 1.5"},
      {{"POST", "/api/agents", R"({"name":"a","content":"c","model":true})"},
       "model: expected a string, got a boolean"},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the body identifies the one that failed.
    SCOPED_TRACE(c.route.body);
    Answer a = Call(server.port(), c.route.method, c.route.path, key, c.route.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Text(a.json, "error"), c.want) << a.body;
  }
}

TEST(ServerAPI, NoUserReachesAnotherUsersData) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::string a = server.AddUser("alice");
  std::string b = server.AddUser("bob");

  // Alice's data, through every route that writes.
  Answer project = Call(port, "POST", "/api/projects", a, R"({"name":"secret"})");
  // The id of alice's project is what Bob tries on each route further down. He is handed the real
  // one, so the refusals can't be explained by a wrong guess.
  const std::string id = Text(project.json, "id");
  ASSERT_EQ(Call(port, "POST", "/api/rules", a,
                 R"({"project_id":")" + id + R"(","content":"alice rule"})")
                .status,
            201);
  ASSERT_EQ(Call(port, "POST", "/api/rules/global", a, R"({"content":"alice global"})").status,
            201);
  ASSERT_EQ(Call(port, "POST", "/api/suggestions", a,
                 R"({"instruction":"alice idea","scope":"project","project_id":")" + id + R"("})")
                .status,
            201);
  ASSERT_EQ(Call(port, "POST", "/api/skills", a, R"({"name":"alice-skill","content":"x"})").status,
            201);
  ASSERT_EQ(Call(port, "POST", "/api/agents", a, R"({"name":"alice-agent","content":"x"})").status,
            201);
  ASSERT_EQ(
      Call(port, "POST", "/api/posts", a, R"({"title":"t","slug":"same","content":"c"})").status,
      201);
  const std::string log = "{\"type\":\"user\"}\n";
  // The registered size is taken from `log` itself, so that it equals the number of bytes uploaded
  // below: 15 characters and a line feed make 16.
  Answer reg = Call(port, "POST", "/api/sync", a,
                    R"({"files":[{"path":"/home/a/s.jsonl","size":)" + std::to_string(log.size()) +
                        R"(,"title":"t","message_count":1}]})");
  // A reference into `reg.json`; `reg` must outlive it.
  const json::Value& result = reg.json.Find("results")->as_array()[0];
  const std::string alice_key = Text(result, "key");
  ASSERT_EQ(Put(Text(result, "url"), log).status, 200);
  // Taken after the last of alice's writes and before the first of Bob's requests. It is compared
  // as text at the end, so anything of hers added in between would look like a change made by Bob.
  const std::string before = Call(port, "GET", "/api/projects/" + id + "/rules", a).body;

  // Bob reads, lists and changes nothing of hers.
  EXPECT_EQ(Call(port, "GET", "/api/projects", b).body, R"({"projects":[]})");
  // The answer is 404, the same as for a project that doesn't exist, so Bob doesn't learn from it
  // that the id is in use.
  EXPECT_EQ(Call(port, "GET", "/api/projects/" + id, b).status, 404);
  EXPECT_EQ(Call(port, "GET", "/api/projects/" + id + "/rules", b).status, 404);
  EXPECT_EQ(
      Call(port, "POST", "/api/rules", b, R"({"project_id":")" + id + R"(","content":"bob rule"})")
          .status,
      404);
  EXPECT_EQ(Call(port, "POST", "/api/suggestions", b,
                 R"({"instruction":"bob","scope":"project","project_id":")" + id + R"("})")
                .status,
            404);
  EXPECT_EQ(Call(port, "GET", "/api/suggestions", b).body, R"({"suggestions":[]})");
  EXPECT_EQ(Call(port, "GET", "/api/suggestions/context", b).body, R"({"existing_rules":[]})");
  // Unlike the routes above, this one doesn't refuse a foreign project id: it answers with an
  // empty list, and alice's rules must not appear in it.
  EXPECT_EQ(Call(port, "GET", "/api/suggestions/context?project_id=" + id, b).body,
            R"({"existing_rules":[]})");
  EXPECT_EQ(Call(port, "GET", "/api/skills", b).body, "[]");
  EXPECT_EQ(Call(port, "GET", "/api/agents", b).body, "[]");
  // Names and slugs are per user: the same ones are Bob's own.
  EXPECT_EQ(Call(port, "POST", "/api/projects", b, R"({"name":"secret"})").status, 201);
  EXPECT_EQ(
      Call(port, "POST", "/api/skills", b, R"({"name":"alice-skill","content":"bob"})").status,
      201);
  EXPECT_EQ(
      Call(port, "POST", "/api/posts", b, R"({"title":"t","slug":"same","content":"c"})").status,
      201);

  // The same path registered by Bob is a file of his own, not skipped, under another key;
  // his address does not reach her file, nor does his signature with her key.
  Answer bob_reg = Call(port, "POST", "/api/sync", b,
                        R"({"files":[{"path":"/home/a/s.jsonl","size":)" +
                            std::to_string(log.size()) + R"(,"title":"t","message_count":1}]})");
  const json::Value& bob_result = bob_reg.json.Find("results")->as_array()[0];
  // Path, size, title and message count are the same as in alice's registration, whose file is
  // already uploaded. Without `skipped`, the service has looked for earlier uploads among Bob's
  // own files only.
  EXPECT_EQ(bob_result.Find("skipped"), nullptr);
  const std::string bob_key = Text(bob_result, "key");
  EXPECT_NE(bob_key, alice_key);
  std::string forged = Text(bob_result, "url");
  // Puts alice's key in place of Bob's and leaves the rest of his signed address alone, so the
  // signature no longer fits the key it travels with. This needs the key to appear in the address
  // exactly as in the record; if it didn't, find would return npos and replace would throw.
  forged.replace(forged.find(bob_key), bob_key.size(), alice_key);
  // The body differs from `log` on purpose: if this upload got through, the comparison of the
  // stored file below would catch it. The same bytes would go unnoticed.
  EXPECT_EQ(Put(forged, "bob's bytes\n").status, 403);
  // Bob's unaltered address works, which shows that the 403 came from the swapped key and not from
  // a bad address.
  ASSERT_EQ(Put(Text(bob_result, "url"), log).status, 200);

  EXPECT_EQ(Call(port, "GET", "/api/projects/" + id + "/rules", a).body, before);
  // Reads the stored file straight from the data directory, so the check doesn't depend on any
  // route reporting it correctly. It expects an upload at uploads/KEY.jsonl.
  EXPECT_EQ(wendry::testing::ReadAll(server.data_dir() + "/uploads/" + alice_key + ".jsonl"), log);
  Answer skills = Call(port, "GET", "/api/skills", a);
  // Bob has stored a skill of the same name with the content "bob"; alice's must still hold "x".
  EXPECT_EQ(Text(skills.json.as_array()[0], "content"), "x");
}

}  // namespace
}  // namespace wendry::server::testing
