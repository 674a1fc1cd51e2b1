// Time limits on the whole of a connection's phases. cpp-httplib bounds each read and write,
// not their sum: a client trickling its headers or its body a byte at a time would hold a
// worker for ever, and a few hundred such clients would hold them all. A watcher thread
// shuts down the socket of a connection past its deadline; the worker's next read fails and
// the worker goes on to the next connection.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wendry::server {

struct ConnectionLimits {
  using ms = std::chrono::milliseconds;
  // From a worker taking up the connection, or from the end of its previous answer, to the
  // end of the request's headers (the keep-alive wait included).
  ms headers{20'000};
  // While every worker is busy: the most a connection may wait for its headers, so that
  // slow clients cannot keep the others in the queue.
  ms busy_headers{2'000};
  // From the end of the headers to the end of the answer; uploads and downloads take the
  // long one.
  ms request{90'000};
  ms long_request{630'000};
};

// Return the limits with those in `text` ("HEADERS,BUSY,REQUEST,LONG" in milliseconds, any
// left empty keeping its default); nothing when `text` is malformed.
std::optional<ConnectionLimits> ParseConnectionLimits(std::string_view text);

class ConnectionWatch {
 public:
  ConnectionWatch(ConnectionLimits limits, int workers);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // The port the server listens on; connections to it are the ones watched.
  void SetPort(int port);
  // Called in the accepting thread right after a connection was accepted: return `job`
  // (which serves that connection) wrapped so that the connection is watched while it runs.
  std::function<void()> Watch(std::function<void()> job);
  // A request's headers have arrived, or its answer has been sent.
  void HeadersRead(const httplib::Request& req);
  void AnswerSent(const httplib::Request& req);
  // How many connections were cut so far.
  int Cut() const;

 private:
  enum class Phase { kQueued, kHeaders, kRequest, kCut };
  struct Connection {
    std::string peer;  // "address port", as a request names its sender
    Phase phase = Phase::kQueued;
    std::chrono::steady_clock::time_point since;  // start of the phase
    std::chrono::steady_clock::time_point deadline;
  };

  Connection* findPeer(const std::string& peer);
  void begin(int fd, const std::string& peer);
  void end(int fd, const std::string& peer);
  void run();

  const ConnectionLimits limits_;
  const int workers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<int, Connection> connections_;  // by descriptor
  int port_ = 0;
  int busy_ = 0;  // workers serving a connection
  int cut_ = 0;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace wendry::server
