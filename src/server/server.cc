#include "server/server.h"

#include "base/files.h"
#include "base/paths.h"
#include "server/routes.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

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
  for (const std::string& dir : {paths.root, paths.Uploads(), paths.Downloads(), paths.Scratch()}) {
    if (auto r = MkdirAll(dir, 0700); !r) {
      return std::unexpected(r.error());
    }
  }
  // A directory made earlier by hand, or by a looser umask, would show the secret, the
  // database and every user's logs to other local users.
  struct stat st {};
  if (stat(paths.root.c_str(), &st) != 0) {
    return std::unexpected(ErrnoError(paths.root, errno));
  }
  if ((st.st_mode & 07777) != 0700 && chmod(paths.root.c_str(), 0700) != 0) {
    return std::unexpected(ErrnoError(paths.root, errno));
  }
  return paths;
}

bool NeedsDataDirLock(std::string_view database, std::string_view blobs) {
  // A database named by a URL of another scheme than SQLite's lives outside this node.
  size_t scheme = database.find("://");
  const bool local_database = database.empty() || scheme == std::string_view::npos ||
                              database.starts_with("sqlite:") || database.starts_with("file:");
  const bool local_blobs = blobs.empty() || blobs.starts_with("file:");
  return local_database || local_blobs;
}

void AddRoutes(Router& router, Service& service) {
  // For load balancers: no key, and never a cached answer, which would hide an outage.
  router.Get("/healthz", [&service](Request&, Response& res) {
    auto ping = service.store.Ping();
    auto blobs = service.blobs.Ping();
    json::Writer w;
    w.BeginObject()
        .Key("status")
        .String(ping && blobs ? "ok" : "unavailable")
        .Key("database")
        .String(ping ? "ok" : ping.error().message)
        .Key("blobs")
        .String(blobs ? "ok" : blobs.error().message)
        .EndObject();
    SendJSON(res, ping && blobs ? 200 : 503, w.Take());
    res.headers.Set("Cache-Control", "no-store");
  });
  AddProjectRoutes(router, service);
  AddRuleRoutes(router, service);
  AddSuggestionRoutes(router, service);
  AddPostRoutes(router, service);
  AddAccountRoutes(router, service);
  AddSkillRoutes(router, service);
  AddSyncRoutes(router, service);
  AddSessionRoutes(router, service);
  AddUsageRoutes(router, service);
  AddDownloadRoutes(router, service);
  AddDashboardRoutes(router, service);
  AddDashboardSessionRoutes(router, service);
  AddDashboardRecordRoutes(router, service);
  // Any other request, with or without a body (which the server reads only to throw away).
  router.SetFallback(
      Route{.before_body = [](Request&, Response& res) { SendError(res, 404, "not found"); },
            .handle = {},
            .body_limit = 0});
}

}  // namespace wendry::server
