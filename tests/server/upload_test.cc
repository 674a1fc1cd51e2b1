// Registration and upload of session logs through HTTP against the built server.
#include "http_helpers.h"
#include "server/store.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::FixturePath;
using wendry::testing::ReadAll;

std::string registration(const std::string& path, size_t size) {
  return R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(size) +
         R"(,"title":"Rename a flag","tool":"claude-code","message_count":4}]})";
}

const json::Value& firstResult(const Answer& a) {
  return a.json.Find("results")->as_array()[0];
}

TEST(ServerUpload, RegisteredFileIsUploadedOnceAndReadBack) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::string key = server.AddUser("alice");
  const std::string log = ReadAll(FixturePath("cli/session.jsonl"));
  ASSERT_FALSE(log.empty());

  Answer reg = Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", log.size()));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const json::Value& r = firstResult(reg);
  EXPECT_EQ(Text(r, "path"), "/h/p/s.jsonl");
  const std::string storage_key = Text(r, "key");
  const std::string url = Text(r, "url");
  EXPECT_EQ(url.rfind(server.url() + "/upload/" + storage_key + "?expires=", 0), 0u) << url;
  EXPECT_FALSE(Text(r, "expires_at").empty());
  EXPECT_EQ(r.Find("skipped"), nullptr);

  // Registered again before the upload: the same key, still to upload.
  Answer again = Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", log.size()));
  EXPECT_EQ(Text(firstResult(again), "key"), storage_key);
  EXPECT_EQ(firstResult(again).Find("skipped"), nullptr);

  Answer put = Put(url, log);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(ReadAll(server.data_dir() + "/uploads/" + storage_key + ".jsonl"), log);
  // The address does not serve a second time, even for bytes of the same length.
  std::string other = log;
  other[0] = '[';
  EXPECT_EQ(Put(url, other).status, 409);
  EXPECT_EQ(ReadAll(server.data_dir() + "/uploads/" + storage_key + ".jsonl"), log);

  Answer skipped = Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", log.size()));
  EXPECT_TRUE(firstResult(skipped).Find("skipped")->as_bool());
  EXPECT_FALSE(Text(firstResult(skipped), "reason").empty());
  EXPECT_EQ(Text(firstResult(skipped), "url"), "");

  // The log grew: upload it again, under the same key.
  const std::string grown = log + log;
  Answer regrown = Call(port, "POST", "/api/sync", key, registration("/h/p/s.jsonl", grown.size()));
  EXPECT_EQ(Text(firstResult(regrown), "key"), storage_key);
  ASSERT_EQ(Put(Text(firstResult(regrown), "url"), grown).status, 200);
  EXPECT_EQ(ReadAll(server.data_dir() + "/uploads/" + storage_key + ".jsonl"), grown);

  // The service read the log itself with the client's own summary code.
  auto store = OpenSQLiteStore(server.data_dir() + "/wendry.db");
  ASSERT_TRUE(store) << store.error().message;
  auto sessions = (*store)->ListSessions(Text(firstResult(reg), "key").substr(0, 36));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const StoredSession& s = sessions->front();
  ASSERT_TRUE(s.Parsed.has_value());
  EXPECT_EQ(s.Parsed->Title, s.Registered.Title);
  EXPECT_EQ(s.Parsed->MessageCount, 8);  // the log twice over
  EXPECT_EQ(s.Parsed->Model, "claude-sonnet-4-5");
  EXPECT_EQ(s.Parsed->SessionDate, "2025-01-15T10:30:00Z");
  EXPECT_EQ(s.File.UploadedSize, static_cast<int64_t>(grown.size()));
}

TEST(ServerUpload, RefusedUploadsLeaveNoFile) {
  ServerProcess server({"--max-upload-bytes", "1000"});
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::string key = server.AddUser("alice");
  const std::string body(100, 'x');
  Answer reg = Call(port, "POST", "/api/sync", key, registration("a.jsonl", body.size()));
  const std::string url = Text(firstResult(reg), "url");
  const std::string storage_key = Text(firstResult(reg), "key");
  const std::string query = url.substr(url.find('?'));
  const std::string sig = url.substr(url.find("&sig=") + 5);
  const std::string upload = server.url() + "/upload/";

  struct Case {
    const char* name;
    std::string url;
    std::string body;
    int want;
  };
  std::string flipped = url;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {"shorter than registered", url, body.substr(1), 400},
      {"longer than registered", url, body + "y", 400},
      {"signature changed", flipped, body, 403},
      {"no signature", upload + storage_key, body, 403},
      {"expiry moved", upload + storage_key + "?expires=9999999999&sig=" + sig, body, 403},
      {"key climbing out", upload + "../../secret" + query, body, 403},
      {"key of another form", upload + storage_key + "x" + query, body, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Put(c.url, c.body);
    EXPECT_EQ(a.status, c.want) << a.body;
    EXPECT_FALSE(Text(a.json, "error").empty()) << a.body;
  }
  EXPECT_TRUE(FilesBelow(server.data_dir() + "/uploads").empty());

  // Over the limit: refused at registration with its reason and no address, never answered
  // as skipped (held), and refused at upload whatever was signed.
  Answer big = Call(port, "POST", "/api/sync", key, registration("big.jsonl", 1001));
  EXPECT_EQ(firstResult(big).Find("skipped"), nullptr);
  EXPECT_EQ(Text(firstResult(big), "url"), "");
  EXPECT_EQ(Text(firstResult(big), "reason"),
            "file too large: 1001 B, the service accepts at most 1000 B");
  EXPECT_TRUE(FilesBelow(server.data_dir() + "/uploads").empty());

  ASSERT_EQ(Put(url, body).status, 200);
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads"),
            std::vector<std::string>{storage_key + ".jsonl"});
}

TEST(ServerDownloads, ServesTheDownloadDirectoryAndNothingElse) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string downloads = server.data_dir() + "/downloads";
  wendry::testing::WriteFakeProgram(downloads, "wendry-linux-amd64", "echo new");
  std::string big(300 * 1024, 'z');
  {
    FILE* f = fopen((downloads + "/latest.txt").c_str(), "w");
    fputs("v9.9.9\n", f);
    fclose(f);
    f = fopen((downloads + "/wendry-plugin.tar.gz").c_str(), "w");
    fwrite(big.data(), 1, big.size(), f);
    fclose(f);
    f = fopen((downloads + "/.hidden").c_str(), "w");
    fclose(f);
  }
  mkdir((downloads + "/sub").c_str(), 0700);
  const int port = server.port();
  EXPECT_EQ(Call(port, "GET", "/cli/latest.txt").body, "v9.9.9\n");
  EXPECT_EQ(Call(port, "GET", "/cli/wendry-plugin.tar.gz").body, big);
  EXPECT_EQ(Call(port, "GET", "/cli/wendry-linux-amd64").body, "#!/bin/sh\necho new");
  for (const char* path : {"/cli/missing", "/cli/.hidden", "/cli/sub", "/cli/../secret",
                           "/cli/%2e%2e/secret", "/cli/..%2fsecret", "/cli/", "/secret"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(port, "GET", path).status, 404);
  }
}

}  // namespace
}  // namespace wendry::server::testing
