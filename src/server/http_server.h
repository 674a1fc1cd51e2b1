// The HTTP server under the routes, on libmicrohttpd: one event loop (epoll) reads and writes
// every connection, and a pool of workers runs the routes' steps, so that a connection waiting
// for its client costs its socket and a little memory, never a worker.
#pragma once

#include "base/error.h"
#include "server/router.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wendry::server {

struct HttpLimits {
  int workers = 64;  // route steps run at once
  // A connection that sends and receives nothing for this long is closed: headers that stop
  // coming, a body that stalls, an answer not read, an idle kept-alive connection.
  std::chrono::milliseconds idle{30'000};
  // The longest a body may take to arrive, however steadily it trickles in: one held in
  // memory, and one streamed to a BodySink (an upload).
  std::chrono::milliseconds body{60'000};
  std::chrono::milliseconds streamed_body{600'000};
  // Per connection, for its headers and its read and write buffers; larger headers are
  // answered 431.
  size_t connection_memory = 64 * 1024;
  unsigned max_connections = 0;  // 0: as many as the descriptor limit leaves room for
  unsigned per_address = 0;      // connections from one address; 0: no limit
  // The most of a refused body read (and thrown away) once the answer has gone out, for a
  // sender that reads the answer only when it has sent everything; past it the connection is
  // cut.
  size_t max_drain = 16 * 1024 * 1024;
};

// Fills in an answer the server itself makes (a malformed request, a body too large, a
// route that failed).
using ErrorAnswer = std::function<void(Response&, int status, std::string_view message)>;

// Told of each request once it has ended: the bytes of the body sent (0 when the connection
// ended before the answer went out whole), and the time from the headers' arrival.
using RequestDone = std::function<void(const Request&, const Response&, uint64_t bytes_sent,
                                       std::chrono::steady_clock::duration took)>;

class HttpServer {
 public:
  HttpServer(const Router& router, HttpLimits limits, ErrorAnswer error,
             std::function<void(std::string_view)> log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Call `done` after each request; set before Start.
  void OnRequestDone(RequestDone done);

  // Listen on `host`:`port` (0: any free port), alone: a port another process listens on is
  // refused. Serve until Stop; return the port.
  Result<int> Start(const std::string& host, int port);
  // Stop taking connections, let the steps under way finish, and close every connection.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendry::server
