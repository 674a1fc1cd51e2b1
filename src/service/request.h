// The one way a request to the service, the upload storage or the download server is sent:
// which statuses an endpoint accepts and how each kind of failure reads are data, given
// with the request.
#pragma once

#include "base/error.h"
#include "base/http_client.h"

#include <string>
#include <string_view>

namespace wendry {

enum class Accept { kOnly200, k200Or201, kBelow400 };

// How one endpoint judges its answer and words its failures. A context left empty passes
// the HTTP client's error up as it is.
struct AnswerRule {
  Accept accept = Accept::kBelow400;
  std::string_view status_error = {};    // "<status_error> <status>" for a refused status
  bool status_error_shows_body = false;  // ...followed by ": <body>"
  std::string_view build_context = {};   // the request could not be built
  std::string_view send_context = {};    // no answer: transport failure or time-out
  std::string_view read_context = {};    // the answer broke off while its body was read
  // A broken answer whose status is refused anyway fails on that status.
  bool status_decides_broken_answer = false;
};

// Perform `request` and return the answer's body when `rule` accepts its status; fails as
// `rule` words it.
Result<std::string> SendRequest(const HttpRequest& request, const AnswerRule& rule);

}  // namespace wendry
