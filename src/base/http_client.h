// HTTP on libcurl: one request per call, an overall time limit covering connection,
// redirects and reading the answer; redirects followed; proxies from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wendry {

// Answers read into memory are capped: no answer of the service or the download server
// comes near this, and an endless or huge one must not exhaust memory.
inline constexpr int64_t kMaxAnswerBytes = int64_t{64} << 20;

// A request body made while it is sent, such as a file rewritten on the way.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Copy up to `buffer.size()` next bytes into `buffer`; return how many, 0 at the end.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // Start again at the first byte (curl sends a body again after some redirects).
  virtual Result<void> Rewind() = 0;
  // What error texts call it: the path of the file it is made from.
  virtual std::string Name() const = 0;
};

// Requests signed with AWS Signature Version 4 (by libcurl): `scope` is
// "aws:amz:<region>:<service>"; the key id and secret never appear in an error text.
struct AWSSigning {
  std::string scope;
  std::string key_id;
  std::string secret;
};

struct HttpRequest {
  std::string method = "GET";   // GET, POST, PUT, DELETE, HEAD (the answer's body not read)
  std::string url;              // used exactly as given, never normalised
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;   // sent with its length
  std::string upload_file;           // when set: the body streams from this file, with its
                                     // size as Content-Length (never chunked)
  BodyStream* body_stream = nullptr;  // when set: the body comes from it, `body_stream_size`
  int64_t body_stream_size = 0;       // bytes long, declared as Content-Length; a stream that
                                      // ends sooner or goes on longer fails the request
  long timeout_seconds = 30;
  int64_t max_body_bytes = kMaxAnswerBytes;  // a longer answer fails the request
  // When set: the body of a 2xx answer is written to this descriptor as it arrives, of any
  // length (HttpResponse::body stays empty); other answers are read into memory as usual,
  // so that an error still shows its text.
  int body_fd = -1;
  // A pre-signed address authorises by its query: error texts show it without the query.
  bool url_query_is_secret = false;
  // When set: the request is signed, and never follows a redirect off its origin.
  std::optional<AWSSigning> aws_sigv4;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The final answer's header fields, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // Return the value of the first header field `name` (any letter case); "" when none.
  std::string Header(std::string_view name) const;
};

// Perform `request`. Errors: kBadInput when the request cannot be built (an empty or
// malformed URL, an unsupported scheme); kTimeout when the time limit ran out; kNotFound
// or kOther when the upload file cannot be opened; kOther for other transport failures.
// Error texts are short ("Post \"http://...\": connection refused") and never contain
// header values.
Result<HttpResponse> HttpDo(const HttpRequest& request);

// Perform `request` as above. When it fails after the final answer's status line and headers
// have arrived (while its body was being read), `*answer_status` is set to that status, else
// to 0, so a caller can tell a broken answer from a request that never got one.
Result<HttpResponse> HttpDo(const HttpRequest& request, long* answer_status);

// The oldest libcurl this client runs with: 7.85 brought CURLOPT_PROTOCOLS_STR, which keeps
// requests and their redirects to http and https.
inline constexpr unsigned kMinCurlVersion = 0x075500;
inline constexpr char kMinCurlVersionText[] = "7.85.0";

// Check the loaded libcurl's version (its `version_num` and text); an older one fails with
// "cannot use libcurl 7.84.0: version 7.85.0 or newer is needed".
Result<void> CheckCurlVersion(unsigned version_num, std::string_view version_text);

}  // namespace wendry
