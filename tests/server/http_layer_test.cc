// The service's HTTP layer against clients that bend the protocol or crowd it: malformed
// framing, endless headers, pipelining, ranges, many open connections, and a second service on
// the same port.
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry::server::testing {
namespace {

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Requests whose body framing could be read two ways (and so smuggle a second request past a
// proxy that reads it the other way), or whose headers hide a NUL, are refused; headers
// without end are cut off at a bound instead of growing the service.
TEST(ServerHTTP, AmbiguousOrEndlessRequestsAreRefused) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string post = "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                           "\r\nContent-Type: application/json\r\n";
  std::string endless = "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (endless.size() < (4 << 20)) {
    endless += "X-Line: " + std::string(100, 'a') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"length and chunked",
       post + "Content-Length: 12\r\nTransfer-Encoding: "
              "chunked\r\n\r\nc\r\n{\"name\":\"a\"}\r\n0\r\n\r\n",
       "400"},
      {"two lengths", post + "Content-Length: 12\r\nContent-Length: 13\r\n\r\n{\"name\":\"a\"} ",
       "400"},
      {"NUL in a value",
       "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + std::string(1, '\0') +
           "x\r\n\r\n",
       "400"},
      {"endless headers", endless, "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = ExchangeRaw(server.port(), c.request);
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
  }
  // None of them created anything, and the service answers as before.
  Answer projects = Call(server.port(), "GET", "/api/projects", key);
  EXPECT_EQ(projects.status, 200);
  EXPECT_EQ(projects.body, R"({"projects":[]})");
}

// Each request of a pipelined batch is answered, in order; a Range header changes nothing in
// an API answer.
TEST(ServerHTTP, PipelinedRequestsAreAllAnsweredAndRangesIgnored) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string get = "GET /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                          "\r\nRange: bytes=0-3\r\n";
  std::string answers =
      ExchangeRaw(server.port(), get + "\r\n" + get + "\r\n" + get + "Connection: close\r\n\r\n");
  EXPECT_EQ(countOf(answers, "HTTP/1.1 200"), 3) << answers;
  EXPECT_EQ(countOf(answers, R"({"projects":[]})"), 3) << answers;
  EXPECT_EQ(countOf(answers, "HTTP/1.1 206"), 0) << answers;
}

// Open connections that send nothing cost the service no worker: a request is answered while
// far more of them are open than there are workers, and than the customary limit of 1024
// descriptors (the service is started under it) would allow.
TEST(ServerHTTP, ARequestIsAnsweredWhileManyIdleConnectionsAreOpen) {
  constexpr rlim_t kIdle = 1500;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < kIdle + 100) {
    GTEST_SKIP() << "the descriptor limit is below " << kIdle + 100;
  }
  const rlimit own = files;
  files.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &files);
  ServerProcess server;  // inherits the lower limit
  files.rlim_cur = std::max(own.rlim_cur, kIdle + 100);
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  std::vector<int> idle;
  for (rlim_t i = 0; i < kIdle; ++i) {
    int fd = SendRaw(server.port(), "");
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // Well within the test client's 30 seconds, however loaded the machine.
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 200);
  for (int fd : idle) {
    close(fd);
  }
  setrlimit(RLIMIT_NOFILE, &own);
}

// With --max-connections-per-address, connections past the cap are refused until others end.
TEST(ServerHTTP, ConnectionsFromOneAddressAreCappedWhenAsked) {
  ServerProcess server({"--max-connections-per-address", "3"});
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(SendRaw(server.port(), ""));
  }
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects", key).status, 0);
  close(open.back());
  open.pop_back();
  // Once the service has seen that connection end, there is room again.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = Call(server.port(), "GET", "/api/projects", key).status;
  }
  EXPECT_EQ(status, 200);
  for (int fd : open) {
    close(fd);
  }
}

// A second service on a port in use fails at once instead of sharing the port (and its
// clients) with the first.
TEST(ServerHTTP, ASecondServiceOnTheSamePortFails) {
  ServerProcess first;
  ASSERT_TRUE(first.running());
  char pattern[] = "/tmp/wendry-server-second.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  wendry::testing::CliResult second = wendry::testing::RunProgram(
      WENDRY_SERVER_BIN,
      {"serve", "--listen", "127.0.0.1:" + std::to_string(first.port()), "--data", dir + "/data"},
      {.timeout_seconds = 20});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("address already in use"), std::string::npos) << second.err;
  EXPECT_EQ(countOf(second.err, "\n"), 1) << second.err;
  EXPECT_EQ(second.out, "");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A data directory made with a wider mode is made private when the service starts.
TEST(ServerHTTP, TheDataDirectoryIsMadePrivateAtStart) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  server.Kill();
  ASSERT_EQ(chmod(server.data_dir().c_str(), 0755), 0);
  server.Restart();
  ASSERT_TRUE(server.running());
  struct stat st {};
  ASSERT_EQ(stat(server.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace wendry::server::testing
