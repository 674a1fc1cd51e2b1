// Registering session files with the service and uploading them.
#include "service/sync.h"

#include "service/api_client.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry {
namespace {

using testing::LocalServer;
using testing::TempHome;

// Leaves Excerpt, Model and Tags unset, so the plain sample also shows that empty members are left
// out. Tests that need them fill them in on a copy.
SyncFileInput FixLogin() {
  SyncFileInput f;
  f.Path = "/home/u/.claude/projects/p/s.jsonl";
  f.Size = 2048;
  f.Title = "Fix login";
  f.Tool = "claude-code";
  f.DurationMinutes = 12;
  f.TotalTokens = 900;
  f.InputTokens = 600;
  f.OutputTokens = 300;
  f.MessageCount = 8;
  f.SessionDate = "2025-01-15T10:30:00Z";
  return f;
}

// Takes a URL instead of a server so that tests can append a slash or name an address where no
// server was started.
Config ConfigFor(const std::string& url) {
  Config c;
  c.APIKey = "key-1";
  c.APIURL = url;
  return c;
}

// Path, size, title and message_count are written even when empty or zero, and the other members
// only when they hold something. Members follow a fixed order, not an alphabetical one as in the
// post body.
TEST(SyncRequestTest, EncodesMembersInOrderAndLeavesEmptyOnesOut) {
  SyncFileInput bare;
  bare.Path = "a.jsonl";

  SyncFileInput full = FixLogin();
  full.Excerpt = "a <b> & c";
  full.Model = "claude-opus";
  full.Tags = {"x", "y"};

  SyncFileInput negative;
  negative.Path = "n.jsonl";
  // Omission depends on the value being zero, not on its sign, so -1 is sent. The post body
  // differs: it drops negative durations.
  negative.DurationMinutes = -1;

  // An excerpt cut inside a multi-byte character: each stray byte becomes U+FFFD.
  SyncFileInput cut;
  cut.Path = "c.jsonl";
  cut.Title = "caf\xC3";
  cut.Excerpt = "\xE2\x82 ok";

  struct Case {
    const char* name;
    std::vector<SyncFileInput> files;
    std::string want;
  };
  // An empty batch is encoded as an empty list, not as null.
  const Case cases[] = {
      {"service example",
       {FixLogin()},
       R"({"files":[{"path":"/home/u/.claude/projects/p/s.jsonl","size":2048,"title":"Fix login",)"
       R"("tool":"claude-code","duration_minutes":12,"total_tokens":900,"input_tokens":600,)"
       R"("output_tokens":300,"message_count":8,"session_date":"2025-01-15T10:30:00Z"}]})"},
      {"required members only",
       {bare},
       R"({"files":[{"path":"a.jsonl","size":0,"title":"","message_count":0}]})"},
      {"every member",
       {full},
       R"({"files":[{"path":"/home/u/.claude/projects/p/s.jsonl","size":2048,"title":"Fix login",)"
       R"("excerpt":"a \u003cb\u003e \u0026 c","tool":"claude-code","model":"claude-opus",)"
       R"("duration_minutes":12,"total_tokens":900,"input_tokens":600,"output_tokens":300,)"
       R"("message_count":8,"tags":["x","y"],"session_date":"2025-01-15T10:30:00Z"}]})"},
      {"negative duration is sent",
       {negative},
       R"({"files":[{"path":"n.jsonl","size":0,"title":"","duration_minutes":-1,"message_count":0}]})"},
      {"invalid UTF-8",
       {cut},
       R"({"files":[{"path":"c.jsonl","size":0,"title":"caf\ufffd","excerpt":"\ufffd\ufffd ok",)"
       R"("message_count":0}]})"},
      {"empty batch", {}, R"({"files":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeSyncRequest(c.files), c.want);
  }
}

TEST(SyncRequestTest, PostsTheBatchWithTheKey) {
  LocalServer server;
  // The first entry has no url and must decode to an empty string. "soon" is not a time, which
  // shows that expires_at is passed on as text without being parsed.
  server.Respond("POST", "/api/sync", 200,
                 R"({"results":[{"path":"a.jsonl","key":"k","skipped":true,"reason":"exists"},)"
                 R"({"path":"b.jsonl","key":"k2","url":"http://up/b","expires_at":"soon"}]})");
  auto results = APIClient(ConfigFor(server.url())).Sync({FixLogin()});
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].Path, "a.jsonl");
  EXPECT_EQ((*results)[0].Key, "k");
  EXPECT_TRUE((*results)[0].Skipped);
  EXPECT_EQ((*results)[0].Reason, "exists");
  EXPECT_EQ((*results)[0].URL, "");
  EXPECT_FALSE((*results)[1].Skipped);
  EXPECT_EQ((*results)[1].URL, "http://up/b");
  EXPECT_EQ((*results)[1].ExpiresAt, "soon");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/sync");
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // Comparing with the encoder is enough here, since the test above pins its exact output.
  EXPECT_EQ(requests[0].body, EncodeSyncRequest({FixLogin()}));
}

TEST(SyncRequestTest, KeepsATrailingSlashOfTheBaseURL) {
  LocalServer server;
  // The route has to be registered with both slashes, because this test also expects the call to
  // succeed. An answer without results gives an empty list, not a missing one as in ListProjects.
  server.Respond("POST", "//api/sync", 200, "{}");
  auto results = APIClient(ConfigFor(server.url() + "/")).Sync({FixLogin()});
  ASSERT_TRUE(results) << results.error().message;
  EXPECT_TRUE(results->empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "//api/sync");
}

TEST(SyncRequestTest, AnswerRules) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_prefix;  // empty: success with no results
  };
  // Only 200 is accepted, so 201 and 204 fail although they are success codes in HTTP. The message
  // for a refused status carries the body untrimmed, as the line break after "boom" shows.
  // Anything behind the JSON object, as in "{} x", makes the whole answer invalid.
  const Case cases[] = {
      {"empty object", 200, "{}", ""},
      {"null results", 200, R"({"results":null,"other":1})", ""},
      {"created is not accepted", 201, R"({"results":[]})",
       R"(API returned status 201: {"results":[]})"},
      {"no content", 204, "", "API returned status 204: "},
      {"server error", 500, "boom\n", "API returned status 500: boom\n"},
      {"not JSON", 200, "<html>", "invalid API response: "},
      {"results of the wrong type", 200, R"({"results":{}})", "invalid API response: "},
      {"member of the wrong type", 200, R"({"results":[{"path":"a","skipped":"yes"}]})",
       "invalid API response: "},
      {"text after the object", 200, "{} x", "invalid API response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.Respond("POST", "/api/sync", c.status, c.body);
    auto results = APIClient(ConfigFor(server.url())).Sync({FixLogin()});
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(results) << results.error().message;
      EXPECT_TRUE(results->empty());
      continue;
    }
    ASSERT_FALSE(results);
    // For status 200 the parser's detail follows the prefix and its wording is not fixed. For
    // other statuses the expected text is the complete message.
    if (c.status == 200) {
      EXPECT_EQ(results.error().message.rfind(c.error_prefix, 0), 0u) << results.error().message;
      EXPECT_GT(results.error().message.size(), c.error_prefix.size());
    } else {
      EXPECT_EQ(results.error().message, c.error_prefix);
    }
  }
}

TEST(SyncRequestTest, UnreachableServiceFails) {
  // Port 1 on the loopback address is expected to have no listener. Without an answer there is no
  // status, so the error must not read like one.
  auto results = APIClient(ConfigFor("http://127.0.0.1:1")).Sync({FixLogin()});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message.find("API returned"), std::string::npos);
}

TEST(UploadTest, PutsTheFileWithItsLengthAndNoKey) {
  TempHome home;
  std::string content = "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n";
  std::string path = home.WriteFile("p/s.jsonl", content);
  // 399 is the highest status that counts as success, so an upload is judged more loosely than
  // Sync, which insists on 200.
  for (int status : {200, 204, 399}) {
    SCOPED_TRACE(status);
    LocalServer server;
    server.Respond("PUT", "/bucket/s.jsonl", status, "");
    // The default Config has neither key nor base URL: the target address is complete in itself
    // and no key header may go with it. The route is registered without the query, while the
    // recorded path includes it, which proves that the query arrives unchanged.
    auto r = APIClient(Config{}).Upload(path, server.url() + "/bucket/s.jsonl?sig=abc&exp=1");
    ASSERT_TRUE(r) << r.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/bucket/s.jsonl?sig=abc&exp=1");
    EXPECT_EQ(requests[0].body, content);
    // The file's size is announced up front, so the body must not be sent chunked. That is why
    // Transfer-Encoding has to be absent.
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-ndjson");
    EXPECT_FALSE(requests[0].HasHeader("X-API-Key"));
    EXPECT_FALSE(requests[0].HasHeader("Transfer-Encoding"));
  }
}

TEST(UploadTest, Failures) {
  TempHome home;
  std::string path = home.WriteFile("s.jsonl", "{}\n");
  LocalServer server;
  server.Respond("PUT", "/denied", 403, "<Error>AccessDenied</Error>", "application/xml");

  auto denied = APIClient(Config{}).Upload(path, server.url() + "/denied");
  ASSERT_FALSE(denied);
  // The storage's answer is added to the message as it came, whatever its format.
  EXPECT_EQ(denied.error().message, "upload failed with status 403: <Error>AccessDenied</Error>");

  auto missing = APIClient(Config{}).Upload(home.path() + "/missing.jsonl", server.url() + "/denied");
  ASSERT_FALSE(missing);
  // Callers can recognize a missing file by the error kind without reading the message.
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  auto no_url = APIClient(Config{}).Upload(path, "");
  ASSERT_FALSE(no_url);
  // The single request is the denied one. A missing file and an empty URL both fail before
  // anything reaches the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace wendry
