#include "server/s3_blobs.h"

#include "base/http_client.h"
#include "base/paths.h"
#include "server/pages.h"  // EscapeHTML: its character references are XML's too

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace wendry::server {
namespace {

// A request's whole exchange: long enough for one part of a multipart upload on a slow link.
constexpr long kRequestSeconds = 300;
// A log read back whole (/raw) is fetched a window at a time with ranged GETs, so that the
// service holds one window per reader, however large the log.
constexpr size_t kReadWindow = size_t{1} << 20;
// The most an answer about the bucket (a listing, an error, a multipart upload's id) may be.
constexpr int64_t kMaxControlAnswer = int64_t{4} << 20;
// The payload is not hashed: bodies come from files of up to a gigabyte, read once while
// sent. The signature still covers the method, the address and the headers.
constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
// Between a log's object name and the registration whose upload waits under it to be
// committed: "<user id>/<file id>.jsonl.staged-<generation>".
constexpr char kStagedMark[] = ".staged-";

// Percent-encode everything but the characters S3's signature leaves alone.
std::string uriEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (auto [entity, c] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) {
      out += '&';
    }
  }
  return out;
}

// Return the content of each element <`tag`> of `xml` as it stands, in order. S3's answers
// are flat enough that the elements asked for here never nest in themselves.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> elements;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    size_t begin = at + open.size();
    size_t end = xml.find(close, begin);
    if (end == std::string_view::npos) {
      break;
    }
    elements.push_back(xml.substr(begin, end - begin));
    at = end + close.size();
  }
  return elements;
}

// Return the text of each element <`tag`> of `xml`, in order.
std::vector<std::string> xmlTexts(std::string_view xml, std::string_view tag) {
  std::vector<std::string> texts;
  for (std::string_view element : xmlElements(xml, tag)) {
    texts.push_back(xmlUnescape(element));
  }
  return texts;
}

std::string xmlText(std::string_view xml, std::string_view tag) {
  auto texts = xmlTexts(xml, tag);
  return texts.empty() ? "" : texts.front();
}

// An object of a listing: its name, and when it was last written, when the answer said.
struct ListedObject {
  std::string name;
  std::optional<Time> modified;
};

// A staged upload named by a listing, relative to the store's prefix.
struct StagedName {
  std::string key;
  int64_t generation = 0;
};

// Read "<user id>/<file id>.jsonl.staged-<generation>"; nothing for any other name, which is
// then none of the sweep's business.
std::optional<StagedName> parseStagedName(std::string_view name) {
  const std::string mark = std::string(".jsonl") + kStagedMark;
  const size_t at = name.find(mark);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  StagedName staged{.key = std::string(name.substr(0, at))};
  const std::string_view digits = name.substr(at + mark.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), staged.generation);
  if (!IsValidStorageKey(staged.key) || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || staged.generation < 0) {
    return std::nullopt;
  }
  return staged;
}

// One part of a file sent as a request body, read from the file as curl asks for it.
class FileRange : public BodyStream {
 public:
  FileRange(int fd, uint64_t offset, uint64_t length, std::string name)
      : fd_(fd), offset_(offset), length_(length), name_(std::move(name)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - done_));
    if (want == 0) {
      return 0;
    }
    ssize_t got;
    do {
      got = pread(fd_, buffer.data(), want, static_cast<off_t>(offset_ + done_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return std::unexpected(ErrnoError("read " + name_, errno));
    }
    done_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  Result<void> Rewind() override {
    done_ = 0;
    return {};
  }
  std::string Name() const override { return name_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t done_ = 0;
  std::string name_;
};

class S3BlobStore;

// A stored log read a window at a time.
class S3Reader : public BlobReader {
 public:
  S3Reader(const S3BlobStore& store, std::string object, uint64_t size)
      : store_(store), object_(std::move(object)), size_(size) {}
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t max) override;

 private:
  const S3BlobStore& store_;
  std::string object_;
  uint64_t size_;
  uint64_t window_begin_ = 0;
  std::string window_;
};

class S3BlobStore : public BlobStore {
 public:
  explicit S3BlobStore(S3Config config) : config_(std::move(config)) {
    while (!config_.endpoint.empty() && config_.endpoint.back() == '/') {
      config_.endpoint.pop_back();
    }
  }

  std::string Describe() const override {
    return "s3://" + config_.bucket + (config_.prefix.empty() ? "" : "/" + config_.prefix);
  }
  bool Shared() const override { return true; }

  Result<void> CheckRoom(int64_t length) const override {
    return CheckRoomIn(config_.temp_dir, length);
  }

  Result<NewFile> Begin(std::string_view) const override {
    if (auto r = MkdirAll(config_.temp_dir, 0700); !r) {
      return std::unexpected(r.error());
    }
    return CreateFileIn(config_.temp_dir, TempUploadPattern(), 0600);
  }

  // The staging object is named for the registration, which one upload at a time claims:
  // uploads of other registrations of the file never share it.
  Result<std::string> Stage(NewFile& file, std::string_view key,
                            int64_t generation) const override {
    std::string staged = objectOf(key) + kStagedMark + std::to_string(generation);
    auto put = upload(file.path, staged);
    AbandonUpload(file);
    if (!put) {
      // A multipart upload leaves nothing; a single PUT that failed late may have.
      Discard(staged);
      return std::unexpected(put.error());
    }
    return staged;
  }

  // A copy inside the bucket: no byte of the log passes through this node.
  Result<void> Commit(const std::string& staged, std::string_view key) const override {
    const std::string object = objectOf(key);
    HttpRequest req = request("PUT", objectURL(object));
    req.headers.emplace_back("x-amz-copy-source", "/" + config_.bucket + "/" + staged);
    req.body = "";
    auto copied = send(req, "copy " + staged + " to " + object);
    if (!copied) {
      return std::unexpected(copied.error());
    }
    // As when completing a multipart upload, a failure may come as 200 with an error body.
    if (copied->status != 200 || copied->body.find("<Error>") != std::string::npos) {
      return std::unexpected(answerError(*copied, "copy " + staged + " to " + object));
    }
    // The log is in place; a staging object left by a failure here only costs room, and
    // goes with the user's logs.
    (void)removeObject(staged);
    return {};
  }

  void Discard(const std::string& staged) const override { (void)removeObject(staged); }

  // Objects go one by one as each page of the listing is read, so that memory holds one
  // page however many objects the bucket has.
  Result<size_t> RemoveLeftovers(Time now, const CommitCheck& may_commit) const override {
    size_t removed = RemoveUploadLeftoversIn(config_.temp_dir, now);
    const std::string root = withPrefix("");
    auto swept = listEach(root, config_.list_page, [&](const ListedObject& object) -> Result<bool> {
      auto staged = parseStagedName(std::string_view(object.name).substr(root.size()));
      if (!staged) {
        return true;
      }
      bool abandoned = object.modified.has_value() &&
                       object.modified->unix_seconds < now.unix_seconds - kUploadLeftoverAge;
      if (!abandoned) {
        auto open = may_commit(staged->key, staged->generation);
        if (!open) {
          return std::unexpected(open.error().Wrap("check staged upload " + object.name));
        }
        abandoned = !*open;
      }
      if (!abandoned) {
        return true;
      }
      auto gone = removeObject(object.name);
      if (!gone) {
        return std::unexpected(gone.error());
      }
      ++removed;
      return true;
    });
    if (!swept) {
      return std::unexpected(swept.error());
    }
    return removed;
  }

  Result<std::unique_ptr<BlobReader>> Open(std::string_view key) const override {
    std::string object = objectOf(key);
    auto head = send(request("HEAD", objectURL(object)), "head " + object);
    if (!head) {
      return std::unexpected(head.error());
    }
    if (head->status != 200) {
      return std::unexpected(answerError(*head, "head " + object));
    }
    uint64_t size = 0;
    std::string length = head->Header("Content-Length");
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || end != length.data() + length.size()) {
      return Fail("s3: head " + object + ": no Content-Length in the answer");
    }
    return std::make_unique<S3Reader>(*this, std::move(object), size);
  }

  Result<LocalBytes> Fetch(std::string_view key, uint64_t begin, uint64_t end) const override {
    if (auto r = MkdirAll(config_.temp_dir, 0700); !r) {
      return std::unexpected(r.error());
    }
    auto file = CreateFileIn(config_.temp_dir, ".fetch-*", 0600);
    if (!file) {
      return std::unexpected(file.error());
    }
    LocalBytes bytes(file->path, begin, true);
    if (begin >= end) {
      return bytes;
    }
    std::string object = objectOf(key);
    HttpRequest req = request("GET", objectURL(object));
    if (begin > 0 || end != UINT64_MAX) {
      req.headers.emplace_back("Range", end == UINT64_MAX
                                            ? fmt::format("bytes={}-", begin)
                                            : fmt::format("bytes={}-{}", begin, end - 1));
    }
    req.body_fd = file->fd.get();
    auto got = send(req, "get " + object);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (got->status != 200 && got->status != 206) {
      return std::unexpected(answerError(*got, "get " + object));
    }
    if (got->status == 200) {
      bytes.set_base(0);  // a service that ignores Range sends the object whole
    }
    return bytes;
  }

  Result<void> Remove(std::string_view key) const override { return removeObject(objectOf(key)); }

  Result<void> RemoveUser(std::string_view user_id) const override {
    if (!IsUUID(user_id)) {
      return Fail("not a user id: " + std::string(user_id));
    }
    return listEach(withPrefix(std::string(user_id) + "/"), config_.list_page,
                    [&](const ListedObject& object) -> Result<bool> {
                      auto gone = removeObject(object.name);
                      if (!gone) {
                        return std::unexpected(gone.error());
                      }
                      return true;
                    });
  }

  Result<void> RemoveUsersOtherThan(const std::set<std::string>& users) const override {
    const std::string root = withPrefix("");
    return listEach(root, config_.list_page, [&](const ListedObject& object) -> Result<bool> {
      std::string_view rest = std::string_view(object.name).substr(root.size());
      std::string_view user = rest.substr(0, rest.find('/'));
      if (!IsUUID(user) || rest.size() == user.size() || users.contains(std::string(user))) {
        return true;
      }
      auto gone = removeObject(object.name);
      if (!gone) {
        return std::unexpected(gone.error());
      }
      return true;
    });
  }

  // One page of one object answers whether the bucket can be listed at all.
  Result<void> Ping() const override {
    return listEach(withPrefix(""), 1, [](const ListedObject&) -> Result<bool> { return false; });
  }

  // Return bytes [`begin`, `begin` + `length`) of `object`, fewer at its end.
  Result<std::string> ReadRange(const std::string& object, uint64_t begin, size_t length) const {
    HttpRequest req = request("GET", objectURL(object));
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", begin, begin + length - 1));
    req.max_body_bytes = static_cast<int64_t>(length) + 1;
    auto got = send(req, "get " + object);
    if (!got) {
      return std::unexpected(got.error());
    }
    if (got->status != 206 && !(got->status == 200 && begin == 0)) {
      return std::unexpected(answerError(*got, "get " + object));
    }
    if (got->body.size() > length) {
      got->body.resize(length);
    }
    return std::move(got->body);
  }

 private:
  std::string withPrefix(const std::string& rest) const {
    return config_.prefix.empty() ? rest : config_.prefix + "/" + rest;
  }
  std::string objectOf(std::string_view key) const {
    return withPrefix(std::string(key) + ".jsonl");
  }
  std::string bucketURL() const {
    if (config_.endpoint.empty()) {
      return "https://" + config_.bucket + ".s3." + config_.region + ".amazonaws.com";
    }
    return config_.endpoint + "/" + config_.bucket;
  }
  // Objects are named by the prefix (plain characters, checked when parsed) and storage keys
  // (UUIDs): nothing in them needs escaping.
  std::string objectURL(const std::string& object) const { return bucketURL() + "/" + object; }

  HttpRequest request(std::string method, std::string url) const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout_seconds = kRequestSeconds;
    req.max_body_bytes = kMaxControlAnswer;
    req.aws_sigv4 = AWSSigning{.scope = "aws:amz:" + config_.region + ":s3",
                               .key_id = config_.key_id,
                               .secret = config_.secret};
    req.headers.emplace_back("x-amz-content-sha256", kUnsignedPayload);
    if (!config_.session_token.empty()) {
      req.headers.emplace_back("x-amz-security-token", config_.session_token);
    }
    return req;
  }

  Result<HttpResponse> send(const HttpRequest& req, std::string_view what) const {
    auto got = HttpDo(req);
    if (!got) {
      return std::unexpected(got.error().Wrap("s3: " + std::string(what)));
    }
    return got;
  }

  // The failure an answer other than the one expected stands for: S3's own code and message
  // when it gave them (never the rest of its error, which may quote the request).
  static Error answerError(const HttpResponse& answer, std::string_view what) {
    std::string code = xmlText(answer.body, "Code");
    std::string message = xmlText(answer.body, "Message");
    std::string cause = fmt::format("status {}", answer.status);
    if (!code.empty()) {
      cause += ": " + code;
    }
    if (!message.empty()) {
      cause += ": " + message;
    }
    return MakeError(fmt::format("s3: {}: {}", what, cause),
                     answer.status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther);
  }

  Result<void> upload(const std::string& path, const std::string& object) const {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      return std::unexpected(ErrnoError(path, errno));
    }
    if (st.st_size <= config_.part_bytes) {
      HttpRequest req = request("PUT", objectURL(object));
      req.upload_file = path;
      auto put = send(req, "put " + object);
      if (!put) {
        return std::unexpected(put.error());
      }
      if (put->status != 200) {
        return std::unexpected(answerError(*put, "put " + object));
      }
      return {};
    }
    return uploadParts(path, static_cast<uint64_t>(st.st_size), object);
  }

  Result<void> uploadParts(const std::string& path, uint64_t size,
                           const std::string& object) const {
    const std::string what = "multipart upload of " + object;
    HttpRequest start = request("POST", objectURL(object) + "?uploads=");
    start.body = "";
    auto started = send(start, what);
    if (!started) {
      return std::unexpected(started.error());
    }
    std::string id = xmlText(started->body, "UploadId");
    if (started->status != 200 || id.empty()) {
      return std::unexpected(answerError(*started, what));
    }
    const std::string upload_query = "uploadId=" + uriEncode(id);
    auto sent = sendParts(path, size, object, upload_query, what);
    if (!sent) {
      // Parts of an upload never completed are kept (and billed) until it is aborted.
      (void)send(request("DELETE", objectURL(object) + "?" + upload_query), what);
    }
    return sent;
  }

  Result<void> sendParts(const std::string& path, uint64_t size, const std::string& object,
                         const std::string& upload_query, const std::string& what) const {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return std::unexpected(ErrnoError("open " + path, errno));
    }
    std::string done = "<CompleteMultipartUpload>";
    const auto part_bytes = static_cast<uint64_t>(config_.part_bytes);
    int number = 1;
    for (uint64_t offset = 0; offset < size; offset += part_bytes, ++number) {
      const uint64_t length = std::min(part_bytes, size - offset);
      FileRange body(fd.get(), offset, length, path);
      // Query parameters in the order the signature sorts them.
      HttpRequest part = request(
          "PUT", objectURL(object) + "?partNumber=" + std::to_string(number) + "&" + upload_query);
      part.body_stream = &body;
      part.body_stream_size = static_cast<int64_t>(length);
      auto put = send(part, what);
      if (!put) {
        return std::unexpected(put.error());
      }
      std::string etag = put->Header("ETag");
      if (put->status != 200 || etag.empty()) {
        return std::unexpected(answerError(*put, what));
      }
      done += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                          EscapeHTML(etag));
    }
    done += "</CompleteMultipartUpload>";
    HttpRequest complete = request("POST", objectURL(object) + "?" + upload_query);
    complete.body = std::move(done);
    complete.headers.emplace_back("Content-Type", "application/xml");
    auto completed = send(complete, what);
    if (!completed) {
      return std::unexpected(completed.error());
    }
    // The answer to completing can be 200 with an error in its body, when the failure came
    // after S3 had begun to answer.
    if (completed->status != 200 || completed->body.find("<Error>") != std::string::npos) {
      return std::unexpected(answerError(*completed, what));
    }
    return {};
  }

  Result<void> removeObject(const std::string& object) const {
    auto removed = send(request("DELETE", objectURL(object)), "delete " + object);
    if (!removed) {
      return std::unexpected(removed.error());
    }
    if (removed->status != 204 && removed->status != 200 && removed->status != 404) {
      return std::unexpected(answerError(*removed, "delete " + object));
    }
    return {};
  }

  // Call `each` on the objects whose names begin with `prefix`, in name order, a page of at
  // most `page` at a time, until it returns false or fails (which is the result). Objects
  // removed meanwhile do not upset the listing: its next page starts after the last name.
  Result<void> listEach(const std::string& prefix, int page,
                        const std::function<Result<bool>(const ListedObject&)>& each) const {
    std::string token;
    for (;;) {
      // Query parameters in the order the signature sorts them.
      std::string query = "?";
      if (!token.empty()) {
        query += "continuation-token=" + uriEncode(token) + "&";
      }
      query += "list-type=2&max-keys=" + std::to_string(page) + "&prefix=" + uriEncode(prefix);
      auto listed = send(request("GET", bucketURL() + query), "list " + prefix);
      if (!listed) {
        return std::unexpected(listed.error());
      }
      if (listed->status != 200) {
        return std::unexpected(answerError(*listed, "list " + prefix));
      }
      for (std::string_view contents : xmlElements(listed->body, "Contents")) {
        ListedObject object{.name = xmlText(contents, "Key"), .modified = std::nullopt};
        if (auto modified = ParseRFC3339(xmlText(contents, "LastModified")); modified) {
          object.modified = *modified;
        }
        auto more = each(object);
        if (!more) {
          return std::unexpected(more.error());
        }
        if (!*more) {
          return {};
        }
      }
      token = xmlText(listed->body, "NextContinuationToken");
      if (xmlText(listed->body, "IsTruncated") != "true" || token.empty()) {
        return {};
      }
    }
  }

  S3Config config_;
};

Result<size_t> S3Reader::ReadAt(uint64_t offset, char* buffer, size_t max) {
  if (offset >= size_) {
    return 0;
  }
  if (offset < window_begin_ || offset >= window_begin_ + window_.size()) {
    auto window = store_.ReadRange(
        object_, offset, static_cast<size_t>(std::min<uint64_t>(kReadWindow, size_ - offset)));
    if (!window) {
      return std::unexpected(window.error());
    }
    if (window->empty()) {
      return Fail("s3: get " + object_ + ": the object ended early");
    }
    window_begin_ = offset;
    window_ = std::move(*window);
  }
  const size_t at = static_cast<size_t>(offset - window_begin_);
  const size_t n = std::min(max, window_.size() - at);
  std::memcpy(buffer, window_.data() + at, n);
  return n;
}

}  // namespace

std::unique_ptr<BlobStore> NewS3BlobStore(S3Config config) {
  return std::make_unique<S3BlobStore>(std::move(config));
}

}  // namespace wendry::server
