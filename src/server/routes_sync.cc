// Registration of session logs and their upload. A registration answers, per file, either
// "skipped" (this user's service holds that path at that size) or a pre-signed address on
// this service; the upload to that address is authorised by the signature alone.
#include "base/json.h"
#include "base/progress.h"
#include "base/time.h"
#include "server/records.h"
#include "server/routes.h"
#include "session/jsonl.h"

#include <fmt/core.h>

#include <charconv>
#include <chrono>

namespace wendry::server {
namespace {

constexpr size_t kMaxFilesPerRegistration = 1000;
constexpr size_t kMaxPath = 4096;
constexpr size_t kWriteBuffer = 1 << 20;

int64_t nowSeconds() {
  return Now().unix_seconds;
}

// True for a Host header that can stand in an address as it is.
bool isPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) {
    return false;
  }
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == ':' || c == '[' || c == ']')) {
      return false;
    }
  }
  return true;
}

// Why a file of `size` bytes is refused; sizes so close that they read the same rounded are
// given in bytes.
std::string tooLarge(int64_t size, int64_t limit) {
  std::string have = HumanBytes(size);
  std::string most = HumanBytes(limit);
  if (have == most) {
    have = fmt::format("{} bytes", size);
    most = fmt::format("{} bytes", limit);
  }
  return fmt::format("file too large: {}, the service accepts at most {}", have, most);
}

void registerFiles(Service& service, const User& user, const json::Value& body,
                   const httplib::Request& req, httplib::Response& res) {
  const json::Value* list = body.Find("files");
  if (list == nullptr || !list->is_array()) {
    return SendError(res, 400, "files: expected a list");
  }
  if (list->as_array().size() > kMaxFilesPerRegistration) {
    return SendError(res, 413, "files: at most 1000 per registration");
  }
  std::string base = service.config.public_url;
  if (base.empty()) {
    std::string host = req.get_header_value("Host");
    if (!isPlainHost(host)) {
      return SendError(res, 400, "missing or malformed Host header");
    }
    base = "http://" + host;
  }

  std::vector<SessionFileInput> files;
  std::vector<SyncResult> too_large;
  for (const json::Value& v : list->as_array()) {
    auto file = DecodeSessionFile(v);
    if (!file) {
      return SendError(res, 400, "files: " + file.error().message);
    }
    if (file->Path.empty() || file->Path.size() > kMaxPath) {
      return SendError(res, 400, "files: path must be 1 to 4096 bytes");
    }
    if (file->Size < 0) {
      return SendError(res, 400, "files: size must not be negative");
    }
    files.push_back(std::move(*file));
  }

  // A file over the upload limit is refused on its own, with the reason and no address,
  // rather than failing the whole batch: the client's other files still go through. It is
  // never answered as skipped, which would tell the client that the service holds it.
  std::vector<SessionFileInput> accepted;
  std::vector<size_t> order;  // per input file: index into accepted, or npos for too large
  for (SessionFileInput& f : files) {
    if (f.Size > service.config.max_upload_bytes) {
      order.push_back(std::string::npos);
      too_large.push_back(SyncResult{
          .Reg = {.Path = f.Path,
                  .Key = "",
                  .Skipped = false,
                  .Reason = tooLarge(f.Size, service.config.max_upload_bytes)},
          .URL = {},
          .ExpiresAt = {}});
      continue;
    }
    order.push_back(accepted.size());
    accepted.push_back(std::move(f));
  }

  auto registered = service.store.RegisterFiles(user.ID, accepted);
  if (!registered) {
    return SendInternalError(service, res, "register files", registered.error());
  }
  const int64_t expires = nowSeconds() + service.config.upload_url_seconds;
  const std::string expires_at = FormatRFC3339(Time{.unix_seconds = expires}, true);

  json::Writer w;
  w.BeginObject().Key("results").BeginArray();
  size_t next_too_large = 0;
  for (size_t index : order) {
    if (index == std::string::npos) {
      WriteSyncResult(w, too_large[next_too_large++]);
      continue;
    }
    const Registration& reg = (*registered)[index];
    SyncResult result{.Reg = reg, .URL = {}, .ExpiresAt = {}};
    if (!reg.Skipped) {
      result.URL = base + "/upload/" + reg.Key + "?expires=" + std::to_string(expires) +
                   "&sig=" + service.signer.Sign(reg.Key, expires);
      result.ExpiresAt = expires_at;
    }
    WriteSyncResult(w, result);
  }
  w.EndArray().EndObject();
  SendJSON(res, 200, w.Take());
}

std::optional<ParsedSession> readSession(Service& service, const std::string& path) {
  auto meta = service.readers.Read(path);
  if (!meta) {
    return std::nullopt;
  }
  return ParsedSession{
      .Title = meta->Title,
      .Model = meta->Model,
      .MessageCount = meta->MessageCount,
      .InputTokens = meta->InputTokens,
      .OutputTokens = meta->OutputTokens,
      .TotalTokens = meta->TotalTokens,
      .DurationMinutes = meta->DurationMinutes,
      .SessionDate = meta->SessionDate.IsZero() ? "" : FormatRFC3339(meta->SessionDate, true)};
}

// Store the body of an upload to the address of `req`. `body_read` tells whether the body
// was read (all or part).
void upload(Service& service, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader, bool& body_read) {
  const std::string key = req.matches[1].str();
  // The signature decides before anything else is looked at, the body least of all.
  if (!IsValidStorageKey(key)) {
    return SendError(res, 403, "invalid upload signature");
  }
  switch (service.signer.Verify(key, req.get_param_value("expires"), req.get_param_value("sig"),
                                nowSeconds())) {
    case SignatureCheck::kValid:
      break;
    case SignatureCheck::kExpired:
      return SendError(res, 403, "upload address expired");
    case SignatureCheck::kForged:
      return SendError(res, 403, "invalid upload signature");
  }
  auto file = service.store.FindFile(key);
  if (!file) {
    return SendInternalError(service, res, "find file", file.error());
  }
  if (!*file) {
    return SendError(res, 404, "no such registered file");
  }
  // An address stays valid until it expires; once its upload is complete it may not be
  // used again to put other bytes of the same length in place.
  if ((*file)->UploadedSize == (*file)->RegisteredSize) {
    return SendError(res, 409, "already uploaded");
  }
  if (!req.has_header("Content-Length")) {
    return SendError(res, 411, "Content-Length required");
  }
  const std::string length_text = req.get_header_value("Content-Length");
  int64_t length = -1;
  auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size() || length < 0) {
    return SendError(res, 400, "malformed Content-Length");
  }
  if (length > service.config.max_upload_bytes) {
    return SendError(res, 413, "file too large");
  }
  if (length != (*file)->RegisteredSize) {
    return SendError(res, 400,
                     "size " + std::to_string(length) + " differs from the registered size " +
                         std::to_string((*file)->RegisteredSize));
  }

  auto temp = service.uploads.Begin(key);
  if (!temp) {
    return SendInternalError(service, res, "begin upload", temp.error());
  }
  int64_t received = 0;
  std::optional<Error> write_error;
  body_read = true;
  const auto deadline = std::chrono::steady_clock::now() + kUploadDeadline;
  bool too_slow = false;
  // The body arrives in pieces of a few KiB; gather them so the file is written in large
  // blocks, with memory bounded by the buffer whatever the upload's size.
  std::string buffer;
  buffer.reserve(kWriteBuffer);
  auto flush = [&]() {
    if (!write_error && !buffer.empty()) {
      if (auto r = WriteAll(temp->fd.get(), buffer, temp->path); !r) {
        write_error = r.error();
      }
    }
    buffer.clear();
    return !write_error;
  };
  bool complete = reader([&](const char* data, size_t n) {
    if (received + static_cast<int64_t>(n) > length) {
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      too_slow = true;
      return false;
    }
    if (buffer.size() + n > kWriteBuffer && !flush()) {
      return false;
    }
    buffer.append(data, n);
    received += static_cast<int64_t>(n);
    return true;
  });
  flush();
  if (write_error) {
    service.uploads.Abandon(*temp);
    res.set_header("Connection", "close");
    return SendInternalError(service, res, "write upload", *write_error);
  }
  if (!complete || received != length) {
    service.uploads.Abandon(*temp);
    res.set_header("Connection", "close");
    return SendError(res, too_slow ? 408 : 400, too_slow ? "upload too slow" : "upload incomplete");
  }
  if (auto r = service.uploads.Commit(*temp, key); !r) {
    return SendInternalError(service, res, "store upload", r.error());
  }
  std::optional<ParsedSession> parsed = readSession(service, service.uploads.PathFor(key));
  auto change = service.store.MarkUploaded(key, length, parsed);
  if (!change) {
    return SendInternalError(service, res, "record upload", change.error());
  }
  if (*change == Change::kConflict) {
    return SendError(res, 409, "the file was registered again with another size");
  }
  json::Writer w;
  w.BeginObject().Key("key").String(key).Key("size").Int(length).EndObject();
  SendJSON(res, 200, w.Take());
}

}  // namespace

void AddSyncRoutes(httplib::Server& server, Service& service) {
  server.Post("/api/sync",
              AuthedJSON(service, kLargeBody,
                         [&service](const User& user, const json::Value& body,
                                    const httplib::Request& req, httplib::Response& res) {
                           registerFiles(service, user, body, req, res);
                         }));
  server.Put(R"(/upload/(.*))", [&service](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    bool body_read = false;
    upload(service, req, res, reader, body_read);
    if (!body_read) {
      DiscardBody(req, res, reader);
    }
  });
}

}  // namespace wendry::server
