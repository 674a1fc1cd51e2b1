// The route table: method and path pattern to the steps that answer a request.
#pragma once

#include "server/http_types.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace wendry::server {

using Handler = std::function<void(Request&, Response&)>;

// How a route answers. `before_body`, when set, runs as soon as the headers are in, on a worker:
// it refuses the request by answering (before a byte of the body is read), or says how the body
// is taken (Request::body_limit, Request::sink). `handle` then runs, on a worker, once the body
// is in, or as soon as the sink refuses it. A body over the limit is answered 413 without
// `handle`.
struct Route {
  Handler before_body;
  Handler handle;
  size_t body_limit = 0;
};

class Router {
 public:
  // `pattern` is a regular expression for the whole path; its groups become Request::captures.
  void Add(std::string method, const std::string& pattern, Route route);
  // A route without a body.
  void Get(const std::string& pattern, Handler handle);

  // The route for requests no other route takes.
  void SetFallback(Route route) { fallback_ = std::move(route); }

  // The route for `req` (HEAD as GET), with its captures put into `req`.
  const Route& Find(Request& req) const;

 private:
  struct Entry {
    std::string method;
    std::regex pattern;
    Route route;
  };
  std::vector<Entry> entries_;
  Route fallback_;
};

}  // namespace wendry::server
