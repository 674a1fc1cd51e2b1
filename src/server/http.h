// What every route shares: the service's state, authentication by X-API-Key, request bodies
// read under a per-route limit, and JSON answers. Every failure is answered as
// {"error": "..."} with a status that says whose fault it is.
#pragma once

#include "base/files.h"
#include "base/json.h"
#include "pricing/prices.h"
#include "server/blobs.h"
#include "server/http_types.h"
#include "server/router.h"
#include "server/session_readers.h"
#include "server/store.h"
#include "server/upload_signing.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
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
  std::string scratch_dir;  // for files of one request (account archives), on the data disk
  PriceTable prices;  // what usage costs: the built-in table, or the file `serve --prices` names
};

struct Service {
  Store& store;
  UploadSigner signer;
  BlobStore& blobs;  // where uploaded logs are kept
  ServiceConfig config;
  std::FILE* log = stderr;
  std::mutex log_mu;
  // Uploaded logs are read back here, two at a time on threads of their own, so that the
  // service's memory stays flat however many clients upload at once.
  SessionReaders readers;

  // Write one line about a failure of the service itself (never a secret).
  void Log(std::string_view line);
};

// Body limits per route kind.
inline constexpr size_t kSmallBody = 64 * 1024;        // projects, rules, suggestions
inline constexpr size_t kLargeBody = 4 * 1024 * 1024;  // sync registrations, posts, skills

void SendJSON(Response& res, int status, std::string body);
void SendError(Response& res, int status, std::string_view message);

// Read the date `name` of the query (YYYY-MM-DD, UTC) into `out` as its first moment, left
// unset when the query has none; answers 400 and returns false when it is malformed.
bool QueryDate(const Request& req, const std::string& name, std::optional<Time>& out,
               Response& res);
// Answer 500 and log `error` with `context`.
void SendInternalError(Service& service, Response& res, std::string_view context,
                       const Error& error);

using UserHandler = std::function<void(const User&, const Request&, Response&)>;
using JSONHandler =
    std::function<void(const User&, const json::Value& body, const Request&, Response&)>;

// A handler that runs `handler` for the user whose key the request carries; 401 otherwise.
Handler Authed(Service& service, UserHandler handler);

// As Authed, for requests with a JSON object body of at most `limit` bytes: the key is
// checked before the body is read; a larger body is 413, malformed JSON or another type
// than an object 400.
Route AuthedJSON(Service& service, size_t limit, JSONHandler handler);

// As Authed, for a request whose body, if any, means nothing (POST .../accept, DELETE): the
// key is checked before the body is read, a body of up to kSmallBody is read and ignored.
Route AuthedAction(Service& service, UserHandler handler);

// Answer 200 with the content of the open file `fd`, of type `type`, read a piece at a time
// while it is sent, so that a file of any size costs one buffer. The length is the file's
// when this is called: a file that shrinks meanwhile ends the connection early instead of
// sending made-up bytes. Fails when the file's size can't be read (nothing is answered).
Result<void> SendFile(Response& res, UniqueFd fd, std::string_view type);

// Answer 204 without a body.
void SendNoContent(Response& res);

// Return the text of a required string member `key` of `body`; on a missing, null or
// non-string value answer 400 and return nothing.
std::optional<std::string> RequiredText(const json::Value& body, std::string_view key,
                                        Response& res);
// Return the text of an optional string member (empty when absent or null); on a wrong
// type answer 400 and return nothing.
std::optional<std::string> OptionalText(const json::Value& body, std::string_view key,
                                        Response& res);

}  // namespace wendry::server
