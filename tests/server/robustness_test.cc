// The service under faults: killed in the middle of an upload, many clients at once, and
// clients too slow to be waited for.
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry::server::testing {
namespace {

std::string registration(const std::string& path, size_t size) {
  return R"({"files":[{"path":")" + path + R"(","size":)" + std::to_string(size) +
         R"(,"title":"t","message_count":1}]})";
}

const json::Value& firstResult(const Answer& a) {
  return a.json.Find("results")->as_array()[0];
}

// Open a connection to 127.0.0.1:`port` and send `text`; return the socket.
int sendRaw(int port, const std::string& text) {
  int fd = SendRaw(port, text);
  if (fd < 0) {
    ADD_FAILURE() << "cannot send to the server";
  }
  return fd;
}

TEST(ServerFaults, KillDuringUploadLosesNothingAcknowledgedAndShowsNoHalfFile) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  std::string key = server.AddUser("alice");
  const std::string done_log = "{\"type\":\"user\"}\n";
  Answer done = Call(server.port(), "POST", "/api/sync", key, registration("done.jsonl", 16));
  ASSERT_EQ(Put(Text(firstResult(done), "url"), done_log).status, 200);
  ASSERT_EQ(Call(server.port(), "POST", "/api/projects", key, R"({"name":"kept"})").status, 201);

  // Over the service's write buffer, so that half of it reaches the disk.
  const size_t size = 4 << 20;
  Answer reg = Call(server.port(), "POST", "/api/sync", key, registration("half.jsonl", size));
  const std::string url = Text(firstResult(reg), "url");
  const std::string target = url.substr(url.find("/upload/"));
  int fd = sendRaw(server.port(), "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                      "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
                                      std::string(size / 2, 'x'));
  // Wait until the half has reached the server's temporary file, then kill it.
  const std::string uploads = server.data_dir() + "/uploads";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(uploads)) {
      if (e.path().filename().string().rfind(".upload-", 0) == 0 && e.file_size() > 0) {
        writing = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writing);
  server.Kill();
  close(fd);

  server.Restart();
  ASSERT_TRUE(server.running());
  EXPECT_EQ(FilesBelow(uploads),
            std::vector<std::string>{Text(firstResult(done), "key") + ".jsonl"});
  Answer projects = Call(server.port(), "GET", "/api/projects", key);
  EXPECT_NE(projects.body.find("\"kept\""), std::string::npos) << projects.body;
  // The finished upload is still skipped; the killed one is asked for again.
  Answer again = Call(server.port(), "POST", "/api/sync", key,
                      R"({"files":[{"path":"done.jsonl","size":16},{"path":"half.jsonl","size":)" +
                          std::to_string(size) + "}]}");
  const json::Array& results = again.json.Find("results")->as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].Find("skipped"), nullptr);
  EXPECT_EQ(results[1].Find("skipped"), nullptr);
  EXPECT_EQ(Put(Text(results[1], "url"), std::string(size, 'y')).status, 200);
}

TEST(ServerFaults, ManyClientsAtOnceAllSucceed) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  constexpr int kClients = 32;
  constexpr int kFiles = 5;
  std::vector<std::string> keys;
  for (int u = 0; u < 4; ++u) {
    keys.push_back(server.AddUser("user" + std::to_string(u)));
  }
  std::atomic<int> failures = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string& key = keys[c % keys.size()];
      std::string files = "{\"files\":[";
      for (int f = 0; f < kFiles; ++f) {
        files += (f ? "," : "") + std::string(R"({"path":"c)") + std::to_string(c) + "/" +
                 std::to_string(f) + R"(.jsonl","size":)" + std::to_string(100 + f) + "}";
      }
      files += "]}";
      Answer reg = Call(server.port(), "POST", "/api/sync", key, files);
      if (reg.status != 200) {
        ADD_FAILURE() << "registration: " << reg.status << " " << reg.body << server.output();
        ++failures;
        return;
      }
      int f = 0;
      for (const json::Value& r : reg.json.Find("results")->as_array()) {
        Answer put = Put(Text(r, "url"), std::string(100 + f++, 'a'));
        if (put.status != 200) {
          ADD_FAILURE() << "upload: " << put.status << " " << put.body;
          ++failures;
        }
      }
      Answer project = Call(server.port(), "POST", "/api/projects", key,
                            R"({"name":"p)" + std::to_string(c) + R"("})");
      if (project.status != 201) {
        ADD_FAILURE() << "project: " << project.status << " " << project.body;
        ++failures;
      }
    });
  }
  for (std::thread& t : clients) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads").size(),
            static_cast<size_t>(kClients * kFiles));
  Answer projects = Call(server.port(), "GET", "/api/projects", keys[0]);
  EXPECT_EQ(projects.json.Find("projects")->as_array().size(),
            static_cast<size_t>(kClients / keys.size()));
}

// Shorter limits on slow clients for the servers a test starts ("IDLE,BODY,UPLOAD"
// milliseconds, read by `serve`).
class ScopedTimeouts {
 public:
  explicit ScopedTimeouts(const char* limits) { setenv("WENDRY_SERVER_TIMEOUTS_MS", limits, 1); }
  ~ScopedTimeouts() { unsetenv("WENDRY_SERVER_TIMEOUTS_MS"); }
};

// Whether the server closed `fd` before it had all of `bytes`, sent a byte every 100 ms;
// what it sent meanwhile is added to `received`.
bool closedWhileTrickling(int fd, const std::string& bytes, std::string* received = nullptr) {
  for (char c : bytes) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      return true;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        return true;
      }
      if (n > 0 && received != nullptr) {
        received->append(buf, static_cast<size_t>(n));
      }
    }
  }
  return false;
}

// A client trickling a body, a byte at a time well within the idle timeout, is cut off once
// the whole body passes its deadline (an upload's own, longer one in production); the
// service goes on answering.
TEST(ServerSlowClients, TricklingBodyIsCutAtItsDeadline) {
  ScopedTimeouts limits("60000,1000,1000");
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  Answer reg = Call(server.port(), "POST", "/api/sync", key, registration("slow.jsonl", 400));
  const std::string url = Text(firstResult(reg), "url");
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"body", "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                   "\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n"},
      {"upload", "PUT " + url.substr(url.find("/upload/")) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = sendRaw(server.port(), c.start);
    // 30 seconds' worth of bytes, each well within the idle timeout.
    EXPECT_TRUE(closedWhileTrickling(fd, std::string(300, 'a')));
    close(fd);
  }
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 200);
  // The cut upload left nothing behind.
  EXPECT_EQ(FilesBelow(server.data_dir() + "/uploads"), std::vector<std::string>{});
}

// The idle timeout is about silence: a body that arrives slowly but steadily, within its
// deadline, is read and answered however long it takes past the idle timeout.
TEST(ServerSlowClients, ASteadyBodyOutlastsTheIdleTimeout) {
  ScopedTimeouts limits("1000,60000,60000");
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string body = R"({"name":"slow-but-steady"})";
  const std::string head = "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " +
                           key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  int fd = sendRaw(server.port(), head);
  // 26 bytes over 2.6 seconds, well past the 1-second idle timeout.
  std::string answer;
  EXPECT_FALSE(closedWhileTrickling(fd, body, &answer));
  char buf[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  while (answer.find("slow-but-steady") == std::string::npos && poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  close(fd);
}

// Slow clients hold no worker while the service waits for them: two workers, more clients
// than that which never finish their headers or their body, and a real request is still
// answered at once, with every limit at its default.
TEST(ServerSlowClients, SlowClientsDoNotStarveTheRest) {
  ServerProcess server({"--threads", "2"});
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string slow_starts[] = {
      "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
          "\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{",
  };
  for (const std::string& start : slow_starts) {
    SCOPED_TRACE(start.substr(0, 4));
    std::vector<int> slow;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(sendRaw(server.port(), start));
    }
    // Were each of them to hold a worker until its deadline, the test client's 30 seconds
    // would run out.
    EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 200);
    for (int fd : slow) {
      close(fd);
    }
  }
}

}  // namespace
}  // namespace wendry::server::testing
