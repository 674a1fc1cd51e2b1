// What every route shares: the service's state, authentication by X-API-Key, request bodies
// read under a per-route limit, and JSON answers. Every failure is answered as
// {"error": "..."} with a status that says whose fault it is.
#pragma once

#include "base/json.h"
#include "server/connection_watch.h"
#include "server/session_readers.h"
#include "server/store.h"
#include "server/upload_signing.h"
#include "server/uploads.h"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wendry::server {

struct ServiceConfig {
  // Where upload addresses point: "http://host:port" as clients reach the service. Empty:
  // the Host header of the registration request names it.
  std::string public_url;
  std::string downloads_dir;                    // served under /cli/
  int64_t max_upload_bytes = int64_t{1} << 30;  // one session log
  int64_t upload_url_seconds = 3600;            // how long an upload address is valid
  ConnectionLimits connection_limits;
};

struct Service {
  Store& store;
  UploadSigner signer;
  UploadDir uploads;
  ServiceConfig config;
  std::FILE* log = stderr;
  std::mutex log_mu;
  // Uploaded logs are read back here, two at a time on threads of their own, so that the
  // service's memory stays flat however many clients upload at once.
  SessionReaders readers;
  // Set by ConfigureServer: the deadlines of every connection.
  std::shared_ptr<ConnectionWatch> connections;

  // Write one line about a failure of the service itself (never a secret).
  void Log(std::string_view line);
};

// Body limits per route kind.
inline constexpr size_t kSmallBody = 64 * 1024;        // projects, rules, suggestions
inline constexpr size_t kLargeBody = 4 * 1024 * 1024;  // sync registrations, posts, skills
// The longest a body other than an upload may take to arrive, however steadily it trickles
// in: the per-read time limit alone would let a slow client hold a worker for ever.
inline constexpr std::chrono::seconds kBodyDeadline{60};
// The longest an upload may take; the client gives up after five minutes.
inline constexpr std::chrono::seconds kUploadDeadline{600};
// The most of a refused body read (and discarded) so that its sender gets the answer.
inline constexpr size_t kMaxDrain = 16 * 1024 * 1024;

void SendJSON(httplib::Response& res, int status, std::string body);
void SendError(httplib::Response& res, int status, std::string_view message);
// Answer 500 and log `error` with `context`.
void SendInternalError(Service& service, httplib::Response& res, std::string_view context,
                       const Error& error);

using UserHandler = std::function<void(const User&, const httplib::Request&, httplib::Response&)>;
using JSONHandler = std::function<void(const User&, const json::Value& body,
                                       const httplib::Request&, httplib::Response&)>;

// A handler that runs `handler` for the user whose key the request carries; 401 otherwise.
httplib::Server::Handler Authed(Service& service, UserHandler handler);

// As Authed, for requests with a JSON object body of at most `limit` bytes: the key is
// checked before the body is read; a larger body is 413, malformed JSON or another type
// than an object 400.
httplib::Server::HandlerWithContentReader AuthedJSON(Service& service, size_t limit,
                                                     JSONHandler handler);

// Read the request body into `out`, at most `limit` bytes. On failure the answer (413 or
// 400) is set and false returned.
bool ReadBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader, size_t limit, std::string& out);

// Read and throw away the rest of a request body that will not be used, up to kMaxDrain,
// so that a client sending it whole still gets the answer; past that, close the connection.
void DiscardBody(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader);

// Return the text of a required string member `key` of `body`; on a missing, null or
// non-string value answer 400 and return nothing.
std::optional<std::string> RequiredText(const json::Value& body, std::string_view key,
                                        httplib::Response& res);
// Return the text of an optional string member (empty when absent or null); on a wrong
// type answer 400 and return nothing.
std::optional<std::string> OptionalText(const json::Value& body, std::string_view key,
                                        httplib::Response& res);

}  // namespace wendry::server
