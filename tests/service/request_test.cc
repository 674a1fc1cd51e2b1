// The status rules and failure wording that every endpoint's AnswerRule selects.
#include "service/request.h"

#include "support/local_server.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry {
namespace {

using testing::LocalServer;

// Each context names the stage that failed: building the request, sending it, or reading the
// answer.
constexpr AnswerRule kWithBody{.accept = Accept::kBelow400,
                               .status_error = "API error",
                               .status_error_shows_body = true,
                               .build_context = "failed to create request",
                               .send_context = "API request failed",
                               .read_context = "failed to read response"};
// Leaves status_error_shows_body unset, so a refused 201 reads "HTTP 201" even though the server
// sent a body.
constexpr AnswerRule kOnly200{.accept = Accept::kOnly200, .status_error = "HTTP"};
constexpr AnswerRule k200Or201{.accept = Accept::k200Or201, .status_error = "API returned status"};
// With status_decides_broken_answer, a body that breaks off is blamed only if the status was
// acceptable. A broken 401 is reported as status 401, a broken 200 as a parse failure.
constexpr AnswerRule kStatusFirst{.accept = Accept::kOnly200,
                                  .status_error = "API returned status",
                                  .read_context = "failed to parse response",
                                  .status_decides_broken_answer = true};

// Folds value and error into one string so that a table needs a single expected text. The prefixes
// keep a body apart from an error with the same words.
std::string Outcome(const Result<std::string>& r) {
  return r ? "ok: " + *r : "error: " + r.error().message;
}

TEST(SendRequestTest, EachRuleAcceptsItsStatusesAndWordsTheOthers) {
  struct Case {
    const char* name;
    AnswerRule rule;
    int status;
    std::string want;
  };
  // The statuses sit at the edges of each rule: 399 against 400, 200 against 201, and 201 against
  // 204.
  const Case cases[] = {
      {"below 400 takes 399", kWithBody, 399, "ok: body"},
      {"below 400 refuses 400 with the body", kWithBody, 400, "error: API error 400: body"},
      {"only 200 takes 200", kOnly200, 200, "ok: body"},
      {"only 200 refuses 201", kOnly200, 201, "error: HTTP 201"},
      {"200 or 201 takes 201", k200Or201, 201, "ok: body"},
      {"200 or 201 refuses 204", k200Or201, 204, "error: API returned status 204"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.Respond("GET", "/x", c.status, "body", "text/plain");
    HttpRequest request;
    request.url = server.url() + "/x";
    EXPECT_EQ(Outcome(SendRequest(request, c.rule)), c.want);
  }
}

TEST(SendRequestTest, FailuresBeforeAnAnswerOrWhileReadingIt) {
  HttpRequest unbuildable;
  unbuildable.url = "::not a url";
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(
      Outcome(SendRequest(unbuildable, kWithBody)).rfind("error: failed to create request: ", 0),
      0u);
  // Without a context the HTTP client's error passes as it is.
  std::string bare = Outcome(SendRequest(unbuildable, kOnly200));
  EXPECT_EQ(bare.rfind("error: ", 0), 0u);
  EXPECT_EQ(bare.find("failed to"), std::string::npos) << bare;

  struct Case {
    const char* name;
    AnswerRule rule;
    int status;
    std::string want_prefix;
  };
  // The first two cases both have a refused status and a broken body. Only the rule differs, and
  // it decides which of the two problems is reported.
  const Case cases[] = {
      {"read failure", kWithBody, 500, "error: failed to read response: "},
      {"refused status decides", kStatusFirst, 401, "error: API returned status 401"},
      {"accepted status: the body fails", kStatusFirst, 200, "error: failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    server.Handle("GET", "/broken", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // Promises 64 bytes and stops after 3. Capturing c by reference is fine because the request
      // completes within this iteration.
      res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("[1,", 3);
        return false;
      });
    });
    HttpRequest request;
    request.url = server.url() + "/broken";
    std::string got = Outcome(SendRequest(request, c.rule));
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
  }
}

}  // namespace
}  // namespace wendry
