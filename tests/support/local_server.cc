#include "support/local_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace wendry::testing {
namespace {

// The target as it arrived, without its query: handlers and lookups match paths exactly as
// the client wrote them ("//api/x", "%2F" left encoded).
std::string pathOf(const std::string& target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

LocalServer::LocalServer() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.target;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace(name, value);
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(recorded));
      auto it = handlers_.find({req.method, pathOf(req.target)});
      if (it != handlers_.end()) {
        handler = it->second;
      }
    }
    // Handlers run unlocked, so one that waits does not hold up the recording of others.
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    }
  };
  // Catch-all routes, so that every path reaches `serve` after httplib has read the body.
  const std::string any = "[\\s\\S]*";
  server_.Get(any, serve);
  server_.Post(any, serve);
  server_.Put(any, serve);
  server_.Patch(any, serve);
  server_.Delete(any, serve);
  server_.Options(any, serve);

  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "LocalServer: cannot bind to 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the server runs, so the destructor must not race ahead of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_.is_running()) {
    ADD_FAILURE() << "LocalServer: the server did not start";
  }
}

LocalServer::~LocalServer() {
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string LocalServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LocalServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

void LocalServer::Respond(const std::string& method, const std::string& path, int status,
                          std::string body, std::string content_type) {
  Handle(method, path,
         [status, body = std::move(body), content_type = std::move(content_type)](
             const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type.c_str());
         });
}

std::vector<RecordedRequest> LocalServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> LocalServer::requests_for(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    if (pathOf(request.path) == path) {
      matching.push_back(request);
    }
  }
  return matching;
}

}  // namespace wendry::testing
