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
#include <memory>
#include <optional>

namespace wendry::server {
namespace {

constexpr size_t kMaxFilesPerRegistration = 1000;
constexpr size_t kMaxPath = 4096;
constexpr size_t kWriteBuffer = 256 << 10;
// Why an address of an earlier registration of its file no longer serves.
constexpr char kStaleAddress[] =
    "the file was registered again since this address was issued";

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

void registerFiles(Service& service, const User& user, const json::Value& body, const Request& req,
                   Response& res) {
  const json::Value* list = body.Find("files");
  if (list == nullptr || !list->is_array()) {
    return SendError(res, 400, "files: expected a list");
  }
  if (list->as_array().size() > kMaxFilesPerRegistration) {
    return SendError(res, 413, "files: at most 1000 per registration");
  }
  std::string base = service.config.public_url;
  if (base.empty()) {
    std::string host = req.Header("Host");
    if (!isPlainHost(host)) {
      return SendError(res, 400, "missing or malformed Host header");
    }
    base = "http://" + host;
  }

  std::vector<SyncFileInput> files;
  std::vector<SyncFileResult> too_large;
  for (const json::Value& v : list->as_array()) {
    auto file = DecodeBody<SyncFileInput>(v, DecodeSyncFileInput);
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
  std::vector<SyncFileInput> accepted;
  std::vector<size_t> order;  // per input file: index into accepted, or npos for too large
  for (SyncFileInput& f : files) {
    if (f.Size > service.config.max_upload_bytes) {
      order.push_back(std::string::npos);
      too_large.push_back(SyncFileResult{.Path = f.Path,
                                         .Key = "",
                                         .URL = "",
                                         .ExpiresAt = "",
                                         .Skipped = false,
                                         .Reason = tooLarge(f.Size, service.config.max_upload_bytes)});
      continue;
    }
    order.push_back(accepted.size());
    accepted.push_back(std::move(f));
  }

  if (!too_large.empty()) {
    std::vector<RefusedFile> refused;
    for (size_t i = 0; i < files.size(); ++i) {
      if (order[i] == std::string::npos) {
        refused.push_back({files[i].Path, files[i].Size, ""});
      }
    }
    for (size_t i = 0; i < refused.size(); ++i) {
      refused[i].Reason = too_large[i].Reason;
    }
    if (auto r = service.store.RecordRefusals(user.ID, refused); !r) {
      return SendInternalError(service, res, "record refusals", r.error());
    }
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
      WriteSyncFileResult(w, too_large[next_too_large++]);
      continue;
    }
    const Registration& reg = (*registered)[index];
    SyncFileResult result{.Path = reg.Path,
                          .Key = reg.Key,
                          .URL = "",
                          .ExpiresAt = "",
                          .Skipped = reg.Skipped,
                          .Reason = reg.Reason};
    if (!reg.Skipped) {
      result.URL = base + "/upload/" + reg.Key + "?gen=" + std::to_string(reg.Generation) +
                   "&expires=" + std::to_string(expires) +
                   "&sig=" + service.signer.Sign(reg.Key, reg.Generation, expires);
      result.ExpiresAt = expires_at;
    }
    WriteSyncFileResult(w, result);
  }
  w.EndArray().EndObject();
  SendJSON(res, 200, w.Take());
}

// Read the upload at `path` as the service's own record of it: its summary (nothing when it
// could not be read) and its index, whose texts are spooled beside the upload, on this
// node's disk (the room for the upload was checked there).
std::pair<std::optional<ParsedSession>, SessionIndex> readSession(Service& service,
                                                                  const std::string& path) {
  const size_t slash = path.rfind('/');
  SessionReading reading =
      service.readers.Read(path, slash == std::string::npos ? "." : path.substr(0, slash));
  if (!reading.Summary) {
    return {std::nullopt, std::move(reading.Index)};
  }
  const SessionMetadata& meta = *reading.Summary;
  return {ParsedSession{.Title = meta.Title,
                        .Model = meta.Model,
                        .MessageCount = meta.MessageCount,
                        .InputTokens = meta.InputTokens,
                        .OutputTokens = meta.OutputTokens,
                        .TotalTokens = meta.TotalTokens,
                        .CacheCreationTokens = meta.CacheCreationTokens,
                        .CacheReadTokens = meta.CacheReadTokens,
                        .DurationMinutes = meta.DurationMinutes,
                        .SessionDate =
                            meta.SessionDate.IsZero() ? "" : FormatRFC3339(meta.SessionDate, true)},
          std::move(reading.Index)};
}

// Answer a failure to store an upload: a full disk (or quota, or file size limit) is said
// plainly as 507, so the client can tell it from a fault of the service; the details, with
// the service's paths, go to the log only.
void sendStorageError(Service& service, Response& res, std::string_view context,
                      const Error& error) {
  if (error.kind != ErrorKind::kNoSpace) {
    return SendInternalError(service, res, context, error);
  }
  service.Log(std::string(context) + ": " + error.message);
  SendError(res, 507, "insufficient storage: no space left on device");
}

// Writes an upload to its temporary file as it arrives, gathering the pieces (of a few KiB)
// so that the file is written in large blocks, with memory bounded by the buffer whatever
// the upload's size. The sink holds the claim on its address: what is not put in place is
// removed when the sink goes, and the claim given back so that the address can be tried
// again.
class UploadSink : public BodySink {
 public:
  UploadSink(Service& service, NewFile temp, std::string key, int64_t generation,
             int64_t length)
      : service_(service),
        temp_(std::move(temp)),
        key_(std::move(key)),
        generation_(generation),
        length_(length) {
    buffer_.reserve(kWriteBuffer);
  }
  ~UploadSink() override {
    if (!placed_) {
      AbandonUpload(temp_);
      Discard();
      if (auto r = service_.store.ReleaseUpload(key_, generation_); !r) {
        service_.Log("release upload: " + r.error().message);
      }
    }
  }
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  bool Write(std::string_view piece) override {
    if (received_ + static_cast<int64_t>(piece.size()) > length_) {
      return false;
    }
    if (buffer_.size() + piece.size() > kWriteBuffer && !flush()) {
      return false;
    }
    buffer_.append(piece);
    received_ += static_cast<int64_t>(piece.size());
    return true;
  }

  // Put the rest of the upload on disk; the error that stopped it otherwise.
  Result<void> Seal() {
    if (!flush()) {
      return std::unexpected(*write_error_);
    }
    if (received_ != length_) {
      return Fail("upload incomplete");
    }
    return SealUpload(temp_);
  }

  // Do the slow part of putting the sealed upload in place (sending it to a bucket), before
  // the record's transaction: nothing reading the stored log sees it yet.
  Result<void> Stage() {
    auto staged = service_.blobs.Stage(temp_, key_, generation_);
    if (!staged) {
      return std::unexpected(staged.error());
    }
    staged_ = std::move(*staged);
    return {};
  }

  // Remove the staged upload, if any, once it is known it will not be the stored log.
  void Discard() {
    if (staged_ && !placed_) {
      service_.blobs.Discard(*staged_);
    }
    staged_.reset();
  }

  // Make the staged upload the stored log: the short step inside the record's transaction.
  Result<void> Place() {
    auto placed = service_.blobs.Commit(*staged_, key_);
    placed_ = placed.has_value();
    return placed;
  }

  bool failed_to_write() const { return write_error_.has_value(); }
  const std::string& temp_path() const { return temp_.path; }
  const std::string& key() const { return key_; }
  int64_t generation() const { return generation_; }
  int64_t length() const { return length_; }

 private:
  bool flush() {
    if (!write_error_ && !buffer_.empty()) {
      if (auto r = WriteAll(temp_.fd.get(), buffer_, temp_.path); !r) {
        write_error_ = r.error();
      }
    }
    buffer_.clear();
    return !write_error_;
  }

  Service& service_;
  NewFile temp_;
  const std::string key_;
  const int64_t generation_;
  const int64_t length_;
  int64_t received_ = 0;
  std::string buffer_;
  std::optional<Error> write_error_;
  std::optional<std::string> staged_;
  bool placed_ = false;
};

// Decide on an upload to the address of `req` from its headers; when it may go ahead, the
// address is claimed and the body goes to an UploadSink.
void beginUpload(Service& service, Request& req, Response& res) {
  const std::string& key = req.captures[0];
  // The signature decides before anything else is looked at, the body least of all.
  if (!IsValidStorageKey(key)) {
    return SendError(res, 403, "invalid upload signature");
  }
  int64_t generation = 0;
  switch (service.signer.Verify(key, req.Query("gen"), req.Query("expires"), req.Query("sig"),
                                nowSeconds(), generation)) {
    case SignatureCheck::kValid:
      break;
    case SignatureCheck::kExpired:
      return SendError(res, 403, "upload address expired");
    case SignatureCheck::kForged:
      return SendError(res, 403, "invalid upload signature");
  }
  if (!req.HasHeader("Content-Length")) {
    return SendError(res, 411, "Content-Length required");
  }
  const std::string length_text = req.Header("Content-Length");
  int64_t length = -1;
  auto [end, ec] =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size() || length < 0) {
    return SendError(res, 400, "malformed Content-Length");
  }
  if (length > service.config.max_upload_bytes) {
    return SendError(res, 413, tooLarge(length, service.config.max_upload_bytes));
  }
  auto file = service.store.FindFile(key);
  if (!file) {
    return SendInternalError(service, res, "find file", file.error());
  }
  if (!*file) {
    return SendError(res, 404, "no such registered file");
  }
  req.user_id = (*file)->UserID;  // the signature speaks for the user who registered it
  if ((*file)->Generation != generation) {
    return SendError(res, 409, kStaleAddress);
  }
  if (length != (*file)->RegisteredSize) {
    return SendError(res, 400,
                     "size " + std::to_string(length) + " differs from the registered size " +
                         std::to_string((*file)->RegisteredSize));
  }
  if (auto room = service.blobs.CheckRoom(length); !room) {
    return sendStorageError(service, res, "check room for upload", room.error());
  }
  // One upload per address: of uploads to it, at once or one after another, the first to
  // get here has it. A refused one leaves nothing behind.
  auto claim = service.store.ClaimUpload(key, generation);
  if (!claim) {
    return SendInternalError(service, res, "claim upload", claim.error());
  }
  switch (*claim) {
    case Claim::kClaimed:
      break;
    case Claim::kNotFound:
      return SendError(res, 404, "no such registered file");
    case Claim::kRegisteredAgain:
      return SendError(res, 409, kStaleAddress);
    case Claim::kUsed:
      return SendError(res, 409, "this upload address has already been used");
  }
  auto temp = service.blobs.Begin(key);
  if (!temp) {
    if (auto r = service.store.ReleaseUpload(key, generation); !r) {
      service.Log("release upload: " + r.error().message);
    }
    return sendStorageError(service, res, "begin upload", temp.error());
  }
  req.sink = std::make_shared<UploadSink>(service, std::move(*temp), key, generation, length);
}

// Once the body of an upload is in: put it in place and record it, in one step with the
// check that no later registration of the file has come meanwhile. Also called as soon as the
// sink stops taking the body (a write failed), to say why.
void finishUpload(Service& service, Request& req, Response& res) {
  auto& sink = static_cast<UploadSink&>(*req.sink);
  const bool write_failed = sink.failed_to_write();
  if (auto r = sink.Seal(); !r) {
    return sendStorageError(service, res, write_failed ? "write upload" : "store upload",
                            r.error());
  }
  auto [parsed, index] = readSession(service, sink.temp_path());
  // Staged before the transaction, which then holds the store's write lock only for the
  // records and a rename or a copy inside the bucket. An upload found stale there leaves
  // the newer log alone, and its staged copy goes with the sink.
  if (auto r = sink.Stage(); !r) {
    return sendStorageError(service, res, "store upload", r.error());
  }
  auto change = service.store.MarkUploaded(sink.key(), sink.generation(), sink.length(), parsed,
                                           index, [&sink] { return sink.Place(); });
  if (!change || *change == Change::kConflict) {
    sink.Discard();  // before the answer: the client sees the bucket as it is left
  }
  if (!change) {
    return sendStorageError(service, res, "record upload", change.error());
  }
  if (*change == Change::kConflict) {
    return SendError(res, 409, kStaleAddress);
  }
  json::Writer w;
  w.BeginObject().Key("key").String(sink.key()).Key("size").Int(sink.length()).EndObject();
  SendJSON(res, 200, w.Take());
}

}  // namespace

void AddSyncRoutes(Router& router, Service& service) {
  router.Add(
      "POST", "/api/sync",
      AuthedJSON(service, kLargeBody,
                 [&service](const User& user, const json::Value& body, const Request& req,
                            Response& res) { registerFiles(service, user, body, req, res); }));
  router.Add(
      "PUT", R"(/upload/(.*))",
      Route{.before_body = [&service](Request& req,
                                      Response& res) { beginUpload(service, req, res); },
            .handle = [&service](Request& req, Response& res) { finishUpload(service, req, res); },
            .body_limit = 0});
}

}  // namespace wendry::server
