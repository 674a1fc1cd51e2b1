// Self-hosted updates: GET /cli/<name> serves the files of the download directory (the
// latest version text, the plugin archive, release executables and their signatures),
// streamed from disk.
#include "base/files.h"
#include "base/strings.h"
#include "server/records.h"
#include "server/routes.h"


namespace wendry::server {
namespace {

const char* contentType(std::string_view name) {
  if (EndsWith(name, ".txt") || EndsWith(name, ".minisig")) {
    return "text/plain; charset=utf-8";
  }
  if (EndsWith(name, ".tar.gz")) {
    return "application/gzip";
  }
  return "application/octet-stream";
}

void serveFile(Service& service, const Request& req, Response& res) {
  const std::string& name = req.captures[0];
  if (service.config.downloads_dir.empty() || !IsPlainName(name, 255)) {
    return SendError(res, 404, "not found");
  }
  const std::string path = service.config.downloads_dir + "/" + name;
  auto opened = OpenRegularFile(path);
  if (!opened) {
    if (opened.error().kind == ErrorKind::kNotFound) {
      return SendError(res, 404, "not found");
    }
    // A directory, a FIFO or an unreadable file is no download either.
    service.Log("download " + name + ": " + opened.error().message);
    return SendError(res, 404, "not found");
  }
  if (auto sent = SendFile(res, UniqueFd(*opened), contentType(name)); !sent) {
    return SendInternalError(service, res, "download", sent.error().Wrap(path));
  }
}

}  // namespace

void AddDownloadRoutes(Router& router, Service& service) {
  router.Get(R"(/cli/(.*))",
             [&service](const Request& req, Response& res) { serveFile(service, req, res); });
}

}  // namespace wendry::server
