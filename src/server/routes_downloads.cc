// Self-hosted updates: GET /cli/<name> serves the files of the download directory (the
// latest version text, the plugin archive, release executables and their signatures),
// streamed from disk.
#include "base/files.h"
#include "base/strings.h"
#include "server/records.h"
#include "server/routes.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace wendry::server {
namespace {

constexpr size_t kChunk = 64 * 1024;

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
  auto fd = std::make_shared<UniqueFd>(*opened);
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) {
    return SendInternalError(service, res, "download", ErrnoError(path, errno));
  }
  // The length is fixed when the answer starts; a file that shrinks meanwhile ends the
  // connection early instead of sending made-up bytes.
  res.status = 200;
  res.headers.Set("Content-Type", contentType(name));
  res.stream = std::make_shared<StreamedBody>(StreamedBody{
      .size = static_cast<uint64_t>(st.st_size),
      .read = [fd](uint64_t offset, char* buffer, size_t max) -> ssize_t {
        return pread(fd->get(), buffer, std::min(max, kChunk), static_cast<off_t>(offset));
      }});
}

}  // namespace

void AddDownloadRoutes(Router& router, Service& service) {
  router.Get(R"(/cli/(.*))",
             [&service](const Request& req, Response& res) { serveFile(service, req, res); });
}

}  // namespace wendry::server
