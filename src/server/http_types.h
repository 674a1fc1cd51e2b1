// What the service's routes see of HTTP: a request with its headers, query and body, and the
// answer they fill in. The server that carries them (http_server.h) is the only part that knows
// the HTTP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace wendry::server {

// Header fields in the order they came, names matched without regard to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replace every field `name` with one of `value`.
  void Set(std::string_view name, std::string value);
  bool Has(std::string_view name) const;
  // The value of the first field `name`, "" when there is none.
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Parse "a=1&b=two+words&c=%2F" (a query or a form body); later duplicates are dropped.
std::map<std::string, std::string> ParseForm(std::string_view text);

// Takes a request body piece by piece as it arrives, for bodies too large to hold in memory.
// Pieces come on the server's own thread, in order. Returning false refuses the rest: the
// route's `handle` runs at once to say why, its answer goes out with the connection to be
// closed, and the server reads the rest only to throw it away (past a limit, it cuts the
// connection). The sink is dropped before that answer is sent.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool Write(std::string_view piece) = 0;
};

struct Request {
  std::string method;
  std::string path;                   // without the query
  std::vector<std::string> captures;  // the groups of the route's pattern
  std::map<std::string, std::string> query;
  Headers headers;
  std::string body;  // the whole body, for routes that take one to hold
  std::string user_id;  // the caller, once a key or a dashboard session named one

  // Set by a route's first step, from the headers alone (see Router):
  size_t body_limit = 0;           // the most of a body taken into `body`; larger is 413
  std::shared_ptr<BodySink> sink;  // takes the body instead of `body`, whatever its size
  std::shared_ptr<void> state;     // what the first step leaves for the second

  std::string Header(std::string_view name) const { return headers.Get(name); }
  bool HasHeader(std::string_view name) const { return headers.Has(name); }
  std::string Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
  }
};

// A body produced while it is sent: `read` fills up to `max` bytes at `offset` and returns
// how many, 0 or less when it cannot go on (the connection is then cut). It runs on a
// worker, one call after another, so it may wait (on a bucket, say) without holding up
// other connections.
struct StreamedBody {
  uint64_t size = 0;
  std::function<ssize_t(uint64_t offset, char* buffer, size_t max)> read;
};

struct Response {
  int status = 0;  // 0: not answered yet
  Headers headers;
  std::string body;
  std::shared_ptr<StreamedBody> stream;  // when set, sent in place of `body`
  bool close = false;                    // end the connection after this answer

  bool answered() const { return status != 0; }
  void SetContent(std::string content, std::string_view type) {
    body = std::move(content);
    headers.Set("Content-Type", std::string(type));
  }
};

}  // namespace wendry::server
