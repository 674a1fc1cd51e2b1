/*
 * Keeps routes in the order they were added and returns the first whose method and whole path
 * match, so a narrow pattern must be added before a wider one that covers it.
 */
#include "server/router.h"

namespace wendry::server {

void Router::Add(std::string method, const std::string& pattern, Route route) {
  entries_.push_back(Entry{.method = std::move(method),
                           .pattern = std::regex(pattern, std::regex::ECMAScript),
                           .route = std::move(route)});
}

void Router::Get(const std::string& pattern, Handler handle) {
  Add("GET", pattern, Route{.before_body = {}, .handle = std::move(handle), .body_limit = 0});
}

const Route& Router::Find(Request& req) const {
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  std::smatch match;
  for (const Entry& e : entries_) {
    if (e.method == method && std::regex_match(req.path, match, e.pattern)) {
      req.captures.clear();
      // Group 0 is the whole path and is skipped, so captures[0] is the pattern's first group.
      for (size_t i = 1; i < match.size(); ++i) {
        req.captures.push_back(match[i].str());
      }
      return e.route;
    }
  }
  return fallback_;
}

}  // namespace wendry::server
