// GET /healthz for load balancers: no key, never cached, and 503 while the database or the
// blob store can't answer.
#include "http_helpers.h"
#include "server_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <string>

namespace wendry::server::testing {
namespace {

TEST(ServerHealth, AnswersWithoutAKeyNeverCachedAnd503WhileTheDatabaseFails) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  httplib::Client client("127.0.0.1", server.port());

  const std::string uploads = server.data_dir() + "/uploads";
  struct Case {
    const char* name;
    std::string sql;      // run on the database before the request
    std::string move_to;  // where the blob store's directory is moved before the request
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"healthy", "", "", 200, R"({"status":"ok","database":"ok","blobs":"ok"})"},
      {"a table the service reads is gone", "ALTER TABLE users RENAME TO users_away", "", 503,
       R"({"status":"unavailable","database":"sqlite: no such table: users","blobs":"ok"})"},
      {"healthy again, nothing kept from the failure", "ALTER TABLE users_away RENAME TO users", "",
       200, R"({"status":"ok","database":"ok","blobs":"ok"})"},
      {"the blob store's directory is gone", "", uploads + ".away", 503,
       R"({"status":"unavailable","database":"ok","blobs":")" + uploads +
           R"(: no such file or directory"})"},
      {"and back", "", uploads, 200, R"({"status":"ok","database":"ok","blobs":"ok"})"},
  };
  std::string blobs_at = uploads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) {
      ExecSQL(server.data_dir() + "/wendry.db", c.sql);
    }
    if (!c.move_to.empty()) {
      ASSERT_EQ(std::rename(blobs_at.c_str(), c.move_to.c_str()), 0);
      blobs_at = c.move_to;
    }
    auto get = client.Get("/healthz");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, c.status);
    EXPECT_EQ(get->body, c.body);
    EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
    auto head = client.Head("/healthz");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
  }
  // A key is neither needed nor looked at: a wrong one changes nothing.
  auto keyed = client.Get("/healthz", {{"X-API-Key", "wdy_wrong"}});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->status, 200);
}

}  // namespace
}  // namespace wendry::server::testing
