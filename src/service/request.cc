/*
 * Sends a request through HttpDo and turns the outcome into a body or an error worded by the
 * caller's AnswerRule. Failures are sorted by how far the exchange got: not built, not answered,
 * broken off, or refused by status.
 */
#include "service/request.h"

#include <fmt/format.h>

#include <utility>

namespace wendry {
namespace {

bool accepted(Accept accept, long status) {
  switch (accept) {
    case Accept::kOnly200:
      return status == 200;
    case Accept::k200Or201:
      return status == 200 || status == 201;
    case Accept::kBelow400:
      // Redirect statuses pass too: 302 is accepted, 400 is not.
      return status < 400;
  }
  return false;
}

Error statusError(const AnswerRule& rule, long status, std::string_view body) {
  if (rule.status_error_shows_body) {
    return MakeError(fmt::format("{} {}: {}", rule.status_error, status, body),
                     ErrorKind::kRefused);
  }
  return MakeError(fmt::format("{} {}", rule.status_error, status), ErrorKind::kRefused);
}

Error inContext(const Error& error, std::string_view context) {
  return context.empty() ? error : error.Wrap(context);
}

}  // namespace

Result<std::string> SendRequest(const HttpRequest& request, const AnswerRule& rule) {
  // Still 0 after a failure means no status arrived; that separates a broken answer from none at
  // all.
  long answer_status = 0;
  auto response = HttpDo(request, &answer_status);
  if (!response) {
    if (answer_status != 0) {
      if (rule.status_decides_broken_answer && !accepted(rule.accept, answer_status)) {
        // The partial body is lost, so a 503 that shows its body ends in "503: " with nothing
        // after it.
        return std::unexpected(statusError(rule, answer_status, ""));
      }
      return std::unexpected(inContext(response.error(), rule.read_context));
    }
    if (response.error().kind == ErrorKind::kBadInput) {
      return std::unexpected(inContext(response.error(), rule.build_context));
    }
    return std::unexpected(inContext(response.error(), rule.send_context));
  }
  if (!accepted(rule.accept, response->status)) {
    return std::unexpected(statusError(rule, response->status, response->body));
  }
  return std::move(response->body);
}

}  // namespace wendry
