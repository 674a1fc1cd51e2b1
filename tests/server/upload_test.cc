// Registration and upload of session logs through HTTP against the built server.
#include "http_helpers.h"
#include "server/store.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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

// An upload sent by hand, so that it can stop partway while other requests go by.
class SlowUpload {
 public:
  // Send the head of a PUT of `body` to `url` and the first `first` bytes of `body` (half of
  // it by default).
  SlowUpload(int port, const std::string& url, std::string body,
             std::optional<size_t> first = std::nullopt)
      : body_(std::move(body)), first_(first.value_or(body_.size() / 2)) {
    const std::string target = url.substr(url.find("/upload/"));
    fd_ = SendRaw(port, "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                            body_.substr(0, first_));
  }
  ~SlowUpload() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  SlowUpload(const SlowUpload&) = delete;
  SlowUpload& operator=(const SlowUpload&) = delete;

  // Send the rest of the body, stopping early if the server answers before it has all of it,
  // and return the answer's status line and body.
  std::string Finish() {
    if (fd_ < 0) {
      return "not sent";
    }
    const std::string answer = SendAndRead(fd_, body_.substr(first_));
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      return "no answer";
    }
    return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(head_end + 4);
  }

 private:
  std::string body_;
  size_t first_;
  int fd_ = -1;
};

// Wait until the server has begun writing an upload: its temporary file is there.
void waitForUploadToBegin(const std::string& uploads) {
  for (int i = 0; i < 500 && FilesBelow(uploads).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(FilesBelow(uploads).empty());
}

// The record of user `user_id`'s only session log, read from the server's database.
StoredFile storedFile(const ServerProcess& server, const std::string& user_id) {
  auto store = OpenSQLiteStore(server.data_dir() + "/wendry.db");
  EXPECT_TRUE(store) << store.error().message;
  auto sessions = (*store)->ListSessions(user_id);
  EXPECT_TRUE(sessions && sessions->size() == 1);
  return sessions && sessions->size() == 1 ? sessions->front().File : StoredFile{};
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
  EXPECT_EQ(url.rfind(server.url() + "/upload/" + storage_key + "?", 0), 0u) << url;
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
  const std::string upload = server.url() + "/upload/";
  // `url` with the value of `name` in its query replaced by `value`.
  auto with = [&](const std::string& name, const std::string& value) {
    const size_t start = url.find(name + "=") + name.size() + 1;
    return url.substr(0, start) + value + url.substr(url.find('&', start));
  };

  struct Case {
    const char* name;
    std::string url;
    std::string body;
    int want;
    std::string error;
  };
  std::string flipped = url;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string forged = "invalid upload signature";
  const Case cases[] = {
      {"shorter than registered", url, body.substr(1), 400,
       "size 99 differs from the registered size 100"},
      {"longer than registered", url, body + "y", 400,
       "size 101 differs from the registered size 100"},
      {"over the limit", url, std::string(1001, 'x'), 413,
       "file too large: 1001 B, the service accepts at most 1000 B"},
      {"signature changed", flipped, body, 403, forged},
      {"no signature", upload + storage_key, body, 403, forged},
      {"expiry moved", with("expires", "9999999999"), body, 403, forged},
      {"another registration", with("gen", "2"), body, 403, forged},
      {"key climbing out", upload + "../../secret" + query, body, 403, forged},
      {"key of another form", upload + storage_key + "x" + query, body, 403, forged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Put(c.url, c.body);
    EXPECT_EQ(a.status, c.want) << a.body;
    EXPECT_EQ(Text(a.json, "error"), c.error) << a.body;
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

// The log grows while its upload is under way: the upload of the older size finishes last,
// and must neither replace the newer bytes nor leave a record that says they are stored.
TEST(ServerUpload, AStaleUploadNeverReplacesANewerOne) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::string key = server.AddUser("alice");
  const std::string uploads = server.data_dir() + "/uploads";
  const std::string small(65000, 'a');
  const std::string grown(134000, 'b');

  Answer first = Call(port, "POST", "/api/sync", key, registration("s.jsonl", small.size()));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string storage_key = Text(firstResult(first), "key");
  SlowUpload stale(port, Text(firstResult(first), "url"), small);
  waitForUploadToBegin(uploads);

  Answer second = Call(port, "POST", "/api/sync", key, registration("s.jsonl", grown.size()));
  ASSERT_EQ(Text(firstResult(second), "key"), storage_key);
  Answer put = Put(Text(firstResult(second), "url"), grown);
  ASSERT_EQ(put.status, 200) << put.body;

  EXPECT_EQ(stale.Finish(),
            "HTTP/1.1 409 Conflict "
            R"({"error":"the file was registered again since this address was issued"})");
  EXPECT_EQ(ReadAll(uploads + "/" + storage_key + ".jsonl"), grown);
  StoredFile file = storedFile(server, storage_key.substr(0, 36));
  EXPECT_EQ(file.RegisteredSize, static_cast<int64_t>(grown.size()));
  EXPECT_EQ(file.UploadedSize, static_cast<int64_t>(grown.size()));
  EXPECT_EQ(FilesBelow(uploads), std::vector<std::string>{storage_key + ".jsonl"});
}

// Of uploads to one address, one only is taken, and the others leave no trace; an address
// does not serve a later registration of its path.
TEST(ServerUpload, AnAddressServesOneUpload) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::string key = server.AddUser("alice");
  const std::string uploads = server.data_dir() + "/uploads";
  const std::string log(50000, 'a');

  Answer reg = Call(port, "POST", "/api/sync", key, registration("s.jsonl", log.size()));
  const std::string url = Text(firstResult(reg), "url");
  const std::string storage_key = Text(firstResult(reg), "key");
  SlowUpload winner(port, url, log);
  waitForUploadToBegin(uploads);
  const std::vector<std::string> during = FilesBelow(uploads);

  Answer loser = Put(url, std::string(log.size(), 'z'));
  EXPECT_EQ(loser.status, 409) << loser.body;
  EXPECT_EQ(Text(loser.json, "error"), "this upload address has already been used");
  EXPECT_EQ(FilesBelow(uploads), during);
  EXPECT_EQ(storedFile(server, storage_key.substr(0, 36)).UploadedSize, -1);

  EXPECT_EQ(winner.Finish().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(ReadAll(uploads + "/" + storage_key + ".jsonl"), log);

  // Registered again with a new size: the old address does not serve it, whatever it sends.
  const std::string grown = log + log;
  Answer again = Call(port, "POST", "/api/sync", key, registration("s.jsonl", grown.size()));
  ASSERT_EQ(Text(firstResult(again), "key"), storage_key);
  for (const std::string* body : {&log, &grown}) {
    Answer old = Put(url, *body);
    EXPECT_EQ(old.status, 409) << old.body;
  }
  EXPECT_EQ(ReadAll(uploads + "/" + storage_key + ".jsonl"), log);
  ASSERT_EQ(Put(Text(firstResult(again), "url"), grown).status, 200);
  EXPECT_EQ(ReadAll(uploads + "/" + storage_key + ".jsonl"), grown);
}

// A service that may not write an upload, for want of room, says so (507), whether it knows
// before the body comes or finds out partway, and keeps nothing of it. The limit on the size
// of the files the service may write stands in for a full disk: writes past it fail as writes
// to a full disk do. The answer comes as soon as the service knows, also when far more of the
// body is still to come than the service reads and throws away, and the client finds no trace
// of the upload once it has the answer.
TEST(ServerUpload, ADiskWithoutRoomIsSaidPlainly) {
  // Room enough for the database's writes, not for the upload.
  const rlimit most{.rlim_cur = 8 << 20, .rlim_max = RLIM_INFINITY};
  const rlimit unlimited{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
  struct Case {
    const char* name;
    size_t size;
    bool partway;  // the limit comes once the upload has begun writing, not before it
  };
  const Case cases[] = {
      {"known before the body", 10 << 20, false},
      {"known before a body past what is read after a refusal", 40 << 20, false},
      {"found partway", 10 << 20, true},
      {"found partway through a body past what is read after a refusal", 40 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(server.running());
    std::string key = server.AddUser("alice");
    const std::string uploads = server.data_dir() + "/uploads";
    if (!c.partway) {
      ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &most, nullptr), 0) << strerror(errno);
    }
    const std::string log(c.size, 'a');
    Answer reg = Call(server.port(), "POST", "/api/sync", key, registration("s.jsonl", log.size()));
    ASSERT_EQ(reg.status, 200) << reg.body;
    const std::string url = Text(firstResult(reg), "url");
    const std::string storage_key = Text(firstResult(reg), "key");

    SlowUpload put(server.port(), url, log, c.partway ? std::nullopt : std::optional<size_t>(0));
    if (c.partway) {
      waitForUploadToBegin(uploads);
      ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &most, nullptr), 0) << strerror(errno);
    }
    EXPECT_EQ(put.Finish(),
              "HTTP/1.1 507 Insufficient Storage "
              R"({"error":"insufficient storage: no space left on device"})");
    EXPECT_EQ(FilesBelow(uploads), std::vector<std::string>{});
    EXPECT_EQ(storedFile(server, storage_key.substr(0, 36)).UploadedSize, -1);

    // The refusal did not spend the address: with room again, it serves.
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    EXPECT_EQ(Put(url, log).status, 200);
    EXPECT_EQ(ReadAll(uploads + "/" + storage_key + ".jsonl"), log);
  }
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
