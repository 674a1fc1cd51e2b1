// The access log of the built wendry-server: one whole line per request, no secret in it,
// on standard error or in a file that SIGHUP reopens.
#include "base/files.h"
#include "http_helpers.h"
#include "server_process.h"
#include "support/cli.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server::testing {
namespace {

using wendry::testing::ReadAll;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The lines of `path` once it holds at least `count` (a line is written just after its
// answer has gone out); what it holds after 10 seconds otherwise.
std::vector<std::string> waitForLines(const std::string& path, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines = linesOf(ReadAll(path));
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = linesOf(ReadAll(path));
  }
  return lines;
}

// Time (RFC 3339, UTC), method, path, status, bytes, milliseconds, user.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [A-Z]+ /\S* (\d{3}|-) \d+ \d+ \S+)");

bool hasLine(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& line : lines) {
    if (std::regex_search(line, re)) {
      return true;
    }
  }
  return false;
}

TEST(ServerAccessLog, OneWholeLinePerRequestWithoutKeysCookiesOrSignatures) {
  auto dir = TempDir::Create("wendry-access-*");
  ASSERT_TRUE(dir);
  const std::string log = dir->path() + "/access.log";
  ServerProcess server({"--access-log", log});
  ASSERT_TRUE(server.running());
  const std::string key = server.AddUser("alice");
  const std::string users = server.Admin({"user", "list"}).out;
  const size_t id_at = users.find("  ") + 2;
  const std::string alice = users.substr(id_at, users.find("  ", id_at) - id_at);
  ASSERT_FALSE(alice.empty());

  // An API key.
  EXPECT_EQ(Call(server.port(), "GET", "/api/projects?limit=5", key).status, 200);
  // A dashboard session cookie, signed in with the key.
  httplib::Client client("127.0.0.1", server.port());
  auto form = client.Get("/dashboard/keys");
  ASSERT_TRUE(form);
  const std::string login = form->get_header_value("Set-Cookie");
  const std::string login_pair = login.substr(0, login.find(';'));
  const std::string csrf = login_pair.substr(login_pair.find('=') + 1);
  auto signed_in = client.Post("/dashboard/login", {{"Cookie", login_pair}},
                               httplib::Params{{"api_key", key}, {"csrf", csrf}});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 303);
  const std::string session = signed_in->get_header_value("Set-Cookie");
  const std::string session_pair = session.substr(0, session.find(';'));
  auto page = client.Get("/dashboard/keys", {{"Cookie", session_pair}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // A signed upload address.
  Answer reg = Call(server.port(), "POST", "/api/sync", key,
                    R"({"files":[{"path":"/h/s.jsonl","size":3}]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string url = Text(reg.json.Find("results")->as_array()[0], "url");
  const std::string sig = url.substr(url.find("sig=") + 4);
  EXPECT_EQ(Put(url, "{}\n").status, 200);
  // A path that decodes to a line feed and a space must not forge a line or a field.
  EXPECT_EQ(Call(server.port(), "GET", "/nowhere%0A1999-01-01T00:00:00Z%20GET").status, 404);

  // Requests from many threads at once.
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server, &key] {
      for (int i = 0; i < kEach; ++i) {
        Call(server.port(), "GET", "/api/rules", key);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }

  const size_t want = 7 + kThreads * kEach;  // one line for each request above
  std::vector<std::string> lines = waitForLines(log, want);
  EXPECT_EQ(lines.size(), want);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  EXPECT_TRUE(hasLine(lines, "Z GET /api/projects 200 \\d+ \\d+ " + alice + "$"));
  EXPECT_TRUE(hasLine(lines, "Z GET /dashboard/keys 200 \\d+ \\d+ -$"));
  EXPECT_TRUE(hasLine(lines, "Z GET /dashboard/keys 200 \\d+ \\d+ " + alice + "$"));
  EXPECT_TRUE(hasLine(lines, "Z PUT /upload/\\S+ 200 \\d+ \\d+ " + alice + "$"));
  EXPECT_TRUE(hasLine(lines, R"(Z GET /nowhere\\x0a1999-01-01T00:00:00Z\\x20GET 404 \d+ \d+ -$)"));

  const std::string text = ReadAll(log);
  const std::string secrets[] = {key, csrf,      session_pair.substr(session_pair.find('=') + 1),
                                 sig, "limit=5", "expires="};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Only failures of the service go to standard error once the log has a file.
  EXPECT_EQ(server.output().find("GET /api"), std::string::npos);
}

TEST(ServerAccessLog, OnStandardErrorByDefault) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  EXPECT_EQ(Call(server.port(), "GET", "/healthz").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.output().find(" GET /healthz 200 44 ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server.output().find(" GET /healthz 200 44 "), std::string::npos) << server.output();
}

// As logrotate does it: rename the file, SIGHUP, and the next line lands in a new file at
// the old name.
TEST(ServerAccessLog, SighupReopensTheFileAtItsName) {
  auto dir = TempDir::Create("wendry-access-*");
  ASSERT_TRUE(dir);
  const std::string log = dir->path() + "/access.log";
  ServerProcess server({"--access-log", log});
  ASSERT_TRUE(server.running());
  EXPECT_EQ(Call(server.port(), "GET", "/healthz?before").status, 200);
  ASSERT_EQ(waitForLines(log, 1).size(), 1u);
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);

  // Until the signal the renamed file takes the lines.
  EXPECT_EQ(Call(server.port(), "GET", "/still-old").status, 404);
  ASSERT_EQ(waitForLines(log + ".1", 2).size(), 2u);
  server.Signal(SIGHUP);
  // The signal is taken on its own thread: wait for the new file rather than guess.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Call(server.port(), "GET", "/after").status, 404);
  std::vector<std::string> fresh = waitForLines(log, 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(hasLine(fresh, "Z GET /after 404 "));
  std::vector<std::string> old = linesOf(ReadAll(log + ".1"));
  EXPECT_EQ(old.size(), 2u);
  EXPECT_FALSE(hasLine(old, "/after"));
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace wendry::server::testing
