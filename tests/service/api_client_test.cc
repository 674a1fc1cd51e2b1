/*
 * Runs APIClient calls against a LocalServer and checks both ends of the exchange: the request the
 * server recorded, and the value or error text the caller got back. ConfigFor ties a client to the
 * server of the current test, so answers are registered with Respond or Handle before the call and
 * recorded requests are read after it. The tests go from request shape through status, transport
 * and read failures to the decoding of answers. The path escaping and post body tests need no
 * server and compare strings directly.
 */
#include "service/api_client.h"

#include "base/time.h"
#include "support/local_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace wendry {
namespace {

using testing::LocalServer;

// The key is the literal that RequestShapes expects in X-API-Key, so the two change together. The
// URL comes without a trailing slash, because the client puts "/api/..." straight behind it.
Config ConfigFor(const LocalServer& server) {
  return Config{"key-123", server.url(), 0};
}

// An s shorter than prefix is simply unequal: compare stops at the end of s, and position 0 is
// valid even for an empty string.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Serves both as the answer to a create call and as the first list element in ProjectsEnvelope,
// which checks its id, name and time.
constexpr char kProject[] =
    R"({"id":"p1","user_id":"u1","name":"web","created_at":"2025-01-15T10:30:00Z"})";
// The half second and the +02:00 offset matter: RulesAnswerKeepsZonesAndOrder decodes this rule,
// writes it again and expects the same text.
constexpr char kRule[] =
    R"({"id":"r1","project_id":"p1","user_id":"u1","content":"Use tabs","tag":"style",)"
    R"("created_at":"2025-01-15T10:30:00.5+02:00"})";

// Each case has its own server, so a count of one request proves that the call neither retried nor
// asked for something else first.
TEST(ServiceRequestTest, RequestShapes) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int status;
    std::string answer;
    // The operations return different result types, so each lambda reduces its own to a bool. It
    // takes the Config as an argument because the URL is known only once the case's server exists.
    std::function<bool(const Config&)> call;
    std::string want_body;  // "" means no body and no Content-Type
  };
  const Case cases[] = {
      {"list projects", "GET", "/api/projects", 200, R"({"projects":[]})",
       [](const Config& c) { return APIClient(c).ListProjects().has_value(); }, ""},
      {"create project", "POST", "/api/projects", 201, kProject,
       [](const Config& c) { return APIClient(c).CreateProject("my <app>").has_value(); },
       R"({"name":"my \u003capp\u003e"})"},
      {"get rules", "GET", "/api/projects/p1/rules", 200, R"({"rules":[]})",
       [](const Config& c) { return APIClient(c).GetRules("p1").has_value(); }, ""},
      {"add rule", "POST", "/api/rules", 200, kRule,
       [](const Config& c) { return APIClient(c).AddRule("p1", "Use \"tabs\"").has_value(); },
       R"({"project_id":"p1","content":"Use \"tabs\""})"},
      {"add global rule", "POST", "/api/rules/global", 201, "not json",
       [](const Config& c) { return APIClient(c).AddGlobalRule("Be brief").has_value(); },
       R"({"content":"Be brief","scope":"global"})"},
      {"suggestion without project", "POST", "/api/suggestions", 204, "",
       [](const Config& c) { return APIClient(c).AddSuggestion("Do x", "").has_value(); },
       R"({"instruction":"Do x","scope":"global"})"},
      {"suggestion with project", "POST", "/api/suggestions", 200, "",
       [](const Config& c) { return APIClient(c).AddSuggestion("Do x", "p1").has_value(); },
       R"({"instruction":"Do x","scope":"project","project_id":"p1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.Respond(c.method, c.path, c.status, c.answer);
    EXPECT_TRUE(c.call(ConfigFor(server)));
    auto requests = server.requests();
    // Has to stop the test on failure, since the checks below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].Header("X-API-Key"), "key-123");
    EXPECT_EQ(requests[0].body, c.want_body);
    if (c.want_body.empty()) {
      // Asks for the header's absence, because comparing its value with "" could not tell a
      // missing header from an empty one.
      EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
    } else {
      EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    }
  }
}

TEST(ServiceRequestTest, StatusBelow400IsSuccessAndTheBodyIsReturned) {
  LocalServer server;
  // 399 and 400 lie on either side of the limit, so an off-by-one in the status comparison shows
  // up here.
  server.Respond("GET", "/api/x", 399, "fine");
  // The inner and the final line break both have to reach the error message: the body is neither
  // trimmed nor cut to its first line.
  server.Respond("GET", "/api/y", 400, "{\"error\":\"bad\"}\nsecond line\n");
  server.Respond("GET", "/api/z", 500, "");
  Config config = ConfigFor(server);

  auto ok = APIClient(config).Request("GET", "/api/x", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  // "fine" is not JSON. Request hands back the raw body, and decoding is left to the typed
  // operations.
  EXPECT_EQ(*ok, "fine");

  auto bad = APIClient(config).Request("GET", "/api/y", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "API error 400: {\"error\":\"bad\"}\nsecond line\n");

  auto empty = APIClient(config).Request("GET", "/api/z", std::nullopt);
  ASSERT_FALSE(empty);
  // With an empty body the message still ends in the colon and space.
  EXPECT_EQ(empty.error().message, "API error 500: ");
}

// The base URL is not normalized: a configured trailing slash plus "/api/projects" gives
// "//api/projects". No answer is registered for that path, so the call's result is dropped and
// only the recorded request counts.
TEST(ServiceRequestTest, BaseURLIsConcatenatedAsConfigured) {
  LocalServer server;
  Config config = ConfigFor(server);
  config.APIURL += "/";
  (void)APIClient(config).ListProjects();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "//api/projects");
}

TEST(ServiceRequestTest, TransportAndBuildFailures) {
  std::string closed_url;
  {
    // The server lives only inside this block. Its address is kept in closed_url, so the call
    // below goes to a port where it no longer listens.
    LocalServer server;
    closed_url = server.url();
  }
  auto refused = APIClient(Config{"secret-key-xyz", closed_url, 0}).ListProjects();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(StartsWith(refused.error().message, "API request failed: "))
      << refused.error().message;
  // The key is sent as a header, and a transport error must not quote it.
  EXPECT_EQ(refused.error().message.find("secret-key-xyz"), std::string::npos);

  // This URL fails before anything is sent, and the different prefix lets a caller tell that from
  // a failed connection.
  auto unbuildable = APIClient(Config{"k", "::not a url", 0}).ListProjects();
  ASSERT_FALSE(unbuildable);
  EXPECT_TRUE(StartsWith(unbuildable.error().message, "failed to create request: "))
      << unbuildable.error().message;
}

TEST(ServiceRequestTest, AnAnswerThatBreaksOffIsAReadFailure) {
  // Status 500 is there to show precedence: a body that breaks off is reported as a read failure,
  // not as "API error 500".
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    LocalServer server;
    server.Handle("GET", "/api/projects",
                  [status](const httplib::Request&, httplib::Response& res) {
                    res.status = status;
                    // Announces 64 bytes, delivers the 12 bytes of {"projects": and then returns
                    // false, which ends the answer early. The client therefore sees a valid status
                    // line and headers but a body shorter than promised.
                    res.set_content_provider(64, "application/json",
                                             [](size_t, size_t, httplib::DataSink& sink) {
                                               sink.write("{\"projects\":", 12);
                                               return false;
                                             });
                  });
    auto r = APIClient(ConfigFor(server)).ListProjects();
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().message, "failed to read response: ")) << r.error().message;
  }
}

TEST(EscapePathSegmentTest, EncodesLikeAPathSegment) {
  struct Case {
    std::string in, want;
  };
  // Escaping works on bytes, so "é" becomes the two escapes %C3%A9 of its UTF-8 form. A percent
  // sign is escaped too ("50%" gives "50%25"), which means the input is taken as plain text and an
  // already escaped string would be escaped twice. Slash, question mark, hash, semicolon and comma
  // are escaped, while $&+:=@ pass through.
  const Case cases[] = {
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"x?y#z", "x%3Fy%23z"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@~._-", "$&+:=@~._-"},
      {"50%", "50%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePathSegment(c.in), c.want);
  }
}

TEST(ServiceRequestTest, ProjectIdIsOnePathSegment) {
  LocalServer server;
  (void)APIClient(ConfigFor(server)).GetRules("../a b");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slash inside the id becomes %2F, so "../a b" stays one segment between "projects" and
  // "rules" and cannot climb to another path. The dots themselves are left alone.
  EXPECT_EQ(requests[0].path, "/api/projects/..%2Fa%20b/rules");
}

TEST(DecodeAnswersTest, ProjectsEnvelope) {
  LocalServer server;
  Config config = ConfigFor(server);

  // A missing list is a success without a value, which callers can tell from an empty list. Hence
  // the two layers: the result first, then the optional inside it.
  server.Respond("GET", "/api/projects", 200, "{}");
  auto none = APIClient(config).ListProjects();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // The key is spelled "Projects" here and still matches, so member names are compared without
  // regard to case. The unknown member "extra" is ignored, and the second project's absent
  // created_at leaves a zero time.
  server.Respond("GET", "/api/projects", 200,
                 std::string(R"({"Projects":[)") + kProject + R"(,{"name":"b","extra":1}]})");
  auto two = APIClient(config).ListProjects();
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_TRUE(two->has_value());
  ASSERT_EQ((*two)->size(), 2u);
  EXPECT_EQ((**two)[0].ID, "p1");
  EXPECT_EQ((**two)[0].Name, "web");
  EXPECT_EQ(FormatRFC3339((**two)[0].CreatedAt), "2025-01-15T10:30:00Z");
  EXPECT_EQ((**two)[1].Name, "b");
  EXPECT_TRUE((**two)[1].CreatedAt.IsZero());
}

TEST(DecodeAnswersTest, ParseFailuresCarryTheOperationsPrefix) {
  struct Case {
    std::string name;
    std::string method, path, answer;
    std::function<Result<void>(const Config&)> call;
    std::string prefix;
  };
  // Brings the differing result types down to Result<void>, keeping only the error, so that one
  // table can hold every operation.
  auto as_void = [](auto r) -> Result<void> {
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  };
  // All answers are sent with status 200, so a failure can come only from decoding. An empty body
  // counts as a parse failure too.
  const Case cases[] = {
      {"empty body", "GET", "/api/projects", "",
       [&](const Config& c) { return as_void(APIClient(c).ListProjects()); }, "failed to parse projects: "},
      {"projects not a list", "GET", "/api/projects", R"({"projects":{}})",
       [&](const Config& c) { return as_void(APIClient(c).ListProjects()); }, "failed to parse projects: "},
      {"created project of wrong type", "POST", "/api/projects", R"({"name":5})",
       [&](const Config& c) { return as_void(APIClient(c).CreateProject("x")); },
       "failed to parse project: "},
      {"rule time without zone", "GET", "/api/projects/p/rules",
       R"({"rules":[{"content":"x","created_at":"2025-01-15 10:30"}]})",
       [&](const Config& c) { return as_void(APIClient(c).GetRules("p")); }, "failed to parse rules: "},
      {"profile flag of wrong type", "GET", "/api/projects/p/rules",
       R"({"profiles":[{"is_global":"yes"}]})",
       [&](const Config& c) { return as_void(APIClient(c).GetRules("p")); }, "failed to parse rules: "},
      {"added rule not json", "POST", "/api/rules", "<html>",
       [&](const Config& c) { return as_void(APIClient(c).AddRule("p", "x")); },
       "failed to parse rule: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.Respond(c.method, c.path, 200, c.answer);
    auto r = c.call(ConfigFor(server));
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().message, c.prefix)) << r.error().message;
    // Something must follow the prefix, namely the parser's own detail. Its wording is left open.
    EXPECT_GT(r.error().message.size(), c.prefix.size());
  }
}

TEST(DecodeAnswersTest, RulesAnswerKeepsZonesAndOrder) {
  LocalServer server;
  // The answer has no "project" member, the second rule has only its content, and one profile has
  // a null created_at. None of this is an error: absent members keep their defaults, as the empty
  // project and the false IsGlobal below show.
  server.Respond("GET", "/api/projects/p1/rules", 200,
                 std::string(R"({"rules":[)") + kRule + R"(,{"content":"second"}],)" +
                     R"("profiles":[{"id":"g","name":"Global","is_global":true},)" +
                     R"({"name":"Mine","created_at":null}]})");
  auto answer = APIClient(ConfigFor(server)).GetRules("p1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->project.ID, "");
  EXPECT_EQ(answer->project.Name, "");
  ASSERT_TRUE(answer->rules.has_value());
  ASSERT_EQ(answer->rules->size(), 2u);
  EXPECT_EQ((*answer->rules)[1].Content, "second");
  ASSERT_TRUE(answer->profiles.has_value());
  ASSERT_EQ(answer->profiles->size(), 2u);
  EXPECT_TRUE((*answer->profiles)[0].IsGlobal);
  EXPECT_FALSE((*answer->profiles)[1].IsGlobal);

  json::Writer w;
  // Writing the rule back shows that decoding keeps the fraction and the original offset instead
  // of converting the time to UTC.
  WriteRule(w, (*answer->rules)[0]);
  EXPECT_EQ(w.str(),
            R"({"id":"r1","project_id":"p1","user_id":"u1","content":"Use tabs","tag":"style",)"
            R"("created_at":"2025-01-15T10:30:00.5+02:00"})");

  json::Writer pw;
  // A project that was never filled in is still written in full, with its zero time as year 1.
  WriteProject(pw, answer->project);
  EXPECT_EQ(pw.str(), R"({"id":"","user_id":"","name":"","created_at":"0001-01-01T00:00:00Z"})");
}

TEST(PostBodyTest, SortedKeysAndOptionalMembers) {
  // is_draft is never set here, yet it is expected as true in each body.
  Post full;
  full.SessionID = "abc.def";
  full.Title = "Hello <World> & co";
  full.Slug = "hello-world-co-20250115";
  full.Content = "## Overview\nText";
  full.Excerpt = "Short.";
  full.Tags = std::vector<std::string>{"c++", "cli"};
  full.Tool = "claude-code";
  full.Model = "claude-opus";
  full.Duration = 12;
  EXPECT_EQ(EncodePostBody(full),
            R"({"content":"## Overview\nText","duration_minutes":12,"excerpt":"Short.",)"
            R"("is_draft":true,"model":"claude-opus","session_id":"abc.def",)"
            R"("slug":"hello-world-co-20250115","tags":["c++","cli"],)"
            R"("title":"Hello \u003cWorld\u003e \u0026 co","tool":"claude-code"})");

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> tags;
    int64_t duration;
    std::string want;
  };
  // Unset tags are written as null and an empty list as []. A duration of 0 or -5 leaves
  // duration_minutes out, and an empty model is dropped, but empty title, content and excerpt are
  // still sent.
  const Case cases[] = {
      {"no tags, no duration", std::nullopt, 0,
       R"({"content":"","excerpt":"","is_draft":true,"session_id":"s","slug":"-20250115",)"
       R"("tags":null,"title":"","tool":"claude-code"})"},
      {"empty tags, negative duration", std::vector<std::string>{}, -5,
       R"({"content":"","excerpt":"","is_draft":true,"session_id":"s","slug":"-20250115",)"
       R"("tags":[],"title":"","tool":"claude-code"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Post t;
    t.SessionID = "s";
    t.Slug = "-20250115";
    t.Tool = "claude-code";
    t.Tags = c.tags;
    t.Duration = c.duration;
    EXPECT_EQ(EncodePostBody(t), c.want);
  }
}

}  // namespace
}  // namespace wendry
