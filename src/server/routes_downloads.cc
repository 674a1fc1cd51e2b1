// Self-hosted updates: GET /cli/<name> serves the files of the download directory (the
// latest version text, the plugin archive, release executables and their signatures),
// streamed from disk.
#include "base/files.h"
#include "base/strings.h"
#include "server/records.h"
#include "server/routes.h"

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

void serveFile(Service& service, const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1].str();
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
  res.set_content_provider(static_cast<size_t>(st.st_size), contentType(name),
                           [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buffer[kChunk];
                             size_t want = length < sizeof buffer ? length : sizeof buffer;
                             ssize_t got =
                                 pread(fd->get(), buffer, want, static_cast<off_t>(offset));
                             if (got <= 0) {
                               return false;
                             }
                             return sink.write(buffer, static_cast<size_t>(got));
                           });
}

}  // namespace

void AddDownloadRoutes(httplib::Server& server, Service& service) {
  server.Get(R"(/cli/(.*))", [&service](const httplib::Request& req, httplib::Response& res) {
    serveFile(service, req, res);
  });
}

}  // namespace wendry::server
