// The service as a whole: where it keeps its data, and the HTTP server with every route
// and limit in place.
#pragma once

#include "base/error.h"
#include "server/http.h"

#include <httplib.h>

#include <string>

namespace wendry::server {

// Everything the service keeps lies under one directory.
struct DataPaths {
  std::string root;
  std::string Database() const { return root + "/wendry.db"; }
  std::string Secret() const { return root + "/secret"; }
  std::string Uploads() const { return root + "/uploads"; }
  std::string Downloads() const { return root + "/downloads"; }
  std::string Lock() const { return root + "/serve.lock"; }  // held by the running service
};

// Return $XDG_DATA_HOME/wendry-server, else ~/.local/share/wendry-server.
Result<std::string> DefaultDataDir();

// Create the data directory (mode 0700) and its parts when missing, and return its paths.
Result<DataPaths> PrepareDataDir(const std::string& root);

// Time limits per read and write (the whole of a request: ConnectionLimits).
inline constexpr int kReadTimeoutSeconds = 30;
inline constexpr int kWriteTimeoutSeconds = 60;
inline constexpr int kKeepAliveSeconds = 5;

// Put the routes, limits and worker threads of `service` on `server`.
void ConfigureServer(httplib::Server& server, Service& service, int threads);

// Bind `server`, configured for `service`, to `host`:`port` (0 for any free port) with room
// for a burst of connections; return the port, or -1 when it can't be had.
int BindServer(httplib::Server& server, Service& service, const std::string& host, int port);

}  // namespace wendry::server
