// The service as a whole: where it keeps its data, and its table of routes.
#pragma once

#include "base/error.h"
#include "server/http.h"
#include "server/router.h"

#include <string>

namespace wendry::server {

// Everything the service keeps lies under one directory.
struct DataPaths {
  std::string root;
  std::string Database() const { return root + "/wendry.db"; }
  std::string Secret() const { return root + "/secret"; }
  std::string Uploads() const { return root + "/uploads"; }
  std::string Downloads() const { return root + "/downloads"; }
  std::string Scratch() const { return root + "/tmp"; }  // files of one request
  std::string Lock() const { return root + "/serve.lock"; }  // held by the running service
  // This node's uploads in progress and fetched ranges, when logs are kept in a bucket.
  std::string Incoming() const { return root + "/incoming"; }
};

// Return whether `serve` must hold the data directory's lock, given its database (`database`,
// empty for the data directory's own SQLite file) and where its logs go (`blobs`, empty for
// the data directory): one service per data directory, unless both its records and its logs
// are shared with other nodes, which then run side by side with no state of their own.
bool NeedsDataDirLock(std::string_view database, std::string_view blobs);

// Return $XDG_DATA_HOME/wendry-server, else ~/.local/share/wendry-server.
Result<std::string> DefaultDataDir();

// Create the data directory and its parts when missing, make it private (mode 0700, however
// it was made), and return its paths.
Result<DataPaths> PrepareDataDir(const std::string& root);

// Put every route of `service` in `router`.
void AddRoutes(Router& router, Service& service);

}  // namespace wendry::server
