#include "server/server.h"

#include "base/files.h"
#include "base/paths.h"
#include "server/routes.h"

#include <cstdlib>
#include <sys/socket.h>

namespace wendry::server {

Result<std::string> DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && IsAbsPath(xdg)) {
    return JoinPath(xdg, "wendry-server");
  }
  auto home = HomeDir();
  if (!home) {
    return std::unexpected(home.error());
  }
  return JoinPath(*home, ".local/share/wendry-server");
}

Result<DataPaths> PrepareDataDir(const std::string& root) {
  auto abs = AbsPath(root);
  if (!abs) {
    return std::unexpected(abs.error());
  }
  DataPaths paths{*abs};
  for (const std::string& dir : {paths.root, paths.Uploads(), paths.Downloads()}) {
    if (auto r = MkdirAll(dir, 0700); !r) {
      return std::unexpected(r.error());
    }
  }
  return paths;
}

namespace {

// The worker threads, each connection watched from its acceptance on.
class WatchedPool : public httplib::ThreadPool {
 public:
  WatchedPool(int threads, std::shared_ptr<ConnectionWatch> watch)
      : httplib::ThreadPool(static_cast<size_t>(threads)), watch_(std::move(watch)) {}
  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue(watch_->Watch(std::move(fn)));
  }

 private:
  std::shared_ptr<ConnectionWatch> watch_;
};

}  // namespace

void ConfigureServer(httplib::Server& server, Service& service, int threads) {
  auto watch = std::make_shared<ConnectionWatch>(service.config.connection_limits, threads);
  service.connections = watch;
  server.new_task_queue = [threads, watch] { return new WatchedPool(threads, watch); };
  server.set_pre_routing_handler([watch](const httplib::Request& req, httplib::Response&) {
    watch->HeadersRead(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called once the answer has been written.
  server.set_logger(
      [watch](const httplib::Request& req, const httplib::Response&) { watch->AnswerSent(req); });
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(100);
  // The largest body any route takes; each route reads its own under a smaller limit.
  server.set_payload_max_length(static_cast<size_t>(service.config.max_upload_bytes));

  AddProjectRoutes(server, service);
  AddRuleRoutes(server, service);
  AddSuggestionRoutes(server, service);
  AddPostRoutes(server, service);
  AddSkillRoutes(server, service);
  AddSyncRoutes(server, service);
  AddDownloadRoutes(server, service);
  AddDashboardRoutes(server, service);

  // A request with a body for no route of ours would otherwise be read whole into memory
  // before it is answered 404.
  auto not_found = [](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    SendError(res, 404, "not found");
    DiscardBody(req, res, reader);
  };
  server.Post(".*", not_found);
  server.Put(".*", not_found);
  server.Patch(".*", not_found);
  server.Delete(".*", not_found);

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      SendError(res, res.status, "HTTP status " + std::to_string(res.status));
    }
  });
  server.set_exception_handler(
      [&service](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        service.Log(req.method + " " + req.path + ": " + what);
        SendError(res, 500, "internal error");
      });
}

int BindServer(httplib::Server& server, Service& service, const std::string& host, int port) {
  // cpp-httplib listens with a backlog of 5: clients of a burst beyond that wait on
  // retransmissions, long enough to fail. The listening socket is kept to widen its queue
  // once bound.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound >= 0 && listen_fd >= 0) {
    ::listen(listen_fd, SOMAXCONN);
  }
  if (bound >= 0 && service.connections) {
    service.connections->SetPort(bound);
  }
  return bound;
}

}  // namespace wendry::server
