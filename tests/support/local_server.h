// A cpp-httplib server on 127.0.0.1 with an OS-chosen port, run on its own thread for one
// test. It records every request (method, path with query, headers, body) and answers from
// handlers set by the test; unknown routes get 404.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::testing {

struct RecordedRequest {
  std::string method;
  std::string path;     // as sent, query included
  std::string body;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const;
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Answer `method` `path` (exact match on the path without query, as sent: not
  // percent-decoded, "//" kept) with `handler`.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Answer with a fixed status and body.
  void Respond(const std::string& method, const std::string& path, int status, std::string body,
               std::string content_type = "application/json");
  // Requests received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests received so far for `path` (without query).
  std::vector<RecordedRequest> requests_for(const std::string& path) const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace wendry::testing
