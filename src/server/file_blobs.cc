// The blob store in a local directory, and what both kinds of store share: temporary uploads
// named for their node, sealing them, and the check of room on this node's disk.
#include "base/paths.h"
#include "base/strings.h"
#include "server/blobs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace wendry::server {
namespace {

constexpr char kTempPrefix[] = ".upload-";

// When this process began, near enough: set as the program is loaded. A temporary upload
// with this process's id written earlier is an earlier process's.
const timespec kProcessStart = [] {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}();

bool beforeProcessStart(const Time& t) {
  return t.unix_seconds < kProcessStart.tv_sec ||
         (t.unix_seconds == kProcessStart.tv_sec && t.nanos < kProcessStart.tv_nsec);
}

Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    return std::unexpected(ErrnoError(dir, errno));
  }
  return {};
}

// This host's name as it stands in a temporary upload's name: letters, digits and dots only,
// so that the dashes around it delimit it.
const std::string& hostWord() {
  static const std::string word = [] {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
      return std::string("host");
    }
    std::string out;
    for (const char* c = name; *c != '\0'; ++c) {
      bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                   (*c >= '0' && *c <= '9') || *c == '.';
      out += plain ? *c : '_';
    }
    return out;
  }();
  return word;
}

class FileReader : public BlobReader {
 public:
  FileReader(UniqueFd fd, uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t max) override {
    ssize_t got;
    do {
      got = pread(fd_.get(), buffer, max, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return std::unexpected(ErrnoError("read " + path_, errno));
    }
    return static_cast<size_t>(got);
  }

 private:
  UniqueFd fd_;
  uint64_t size_;
  std::string path_;
};

class FileBlobStore : public BlobStore {
 public:
  explicit FileBlobStore(std::string root) : root_(std::move(root)) {}

  std::string Describe() const override { return "file://" + root_; }
  bool Shared() const override { return false; }

  Result<void> CheckRoom(int64_t length) const override { return CheckRoomIn(root_, length); }

  Result<NewFile> Begin(std::string_view key) const override {
    std::string dir = DirName(pathFor(key));
    if (auto r = MkdirAll(dir, 0700); !r) {
      return std::unexpected(r.error());
    }
    return CreateFileIn(dir, TempUploadPattern(), 0600);
  }

  // The temporary file lies beside the log already: it is the staged upload.
  Result<std::string> Stage(NewFile& file, std::string_view, int64_t) const override {
    std::string staged = std::move(file.path);
    file.path.clear();
    file.fd.Reset();
    return staged;
  }

  Result<void> Commit(const std::string& staged, std::string_view key) const override {
    std::string final_path = pathFor(key);
    if (rename(staged.c_str(), final_path.c_str()) != 0) {
      return std::unexpected(ErrnoError(final_path, errno));
    }
    // The rename is durable only once the directory is: the record says "uploaded" after this.
    return syncDir(DirName(final_path));
  }

  void Discard(const std::string& staged) const override { unlink(staged.c_str()); }

  // A staged upload here is the temporary file itself, whose name tells its node but not
  // its registration: it goes by the node's being gone or by its age alone.
  Result<size_t> RemoveLeftovers(Time now, const CommitCheck&) const override {
    auto users = ListDir(root_);
    if (!users) {
      return users.error().kind == ErrorKind::kNotFound ? Result<size_t>(0)
                                                        : std::unexpected(users.error());
    }
    size_t removed = 0;
    for (const std::string& user : *users) {
      if (IsUUID(user)) {
        removed += RemoveUploadLeftoversIn(root_ + "/" + user, now);
      }
    }
    return removed;
  }

  Result<std::unique_ptr<BlobReader>> Open(std::string_view key) const override {
    const std::string path = pathFor(key);
    auto opened = OpenRegularFile(path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    UniqueFd fd(*opened);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
      return std::unexpected(ErrnoError(path, errno));
    }
    return std::make_unique<FileReader>(std::move(fd), static_cast<uint64_t>(st.st_size), path);
  }

  Result<LocalBytes> Fetch(std::string_view key, uint64_t, uint64_t) const override {
    // The stored file itself: readers seek to what they need.
    std::string path = pathFor(key);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      return std::unexpected(ErrnoError(path, errno));
    }
    return LocalBytes(std::move(path), 0, false);
  }

  Result<void> Remove(std::string_view key) const override {
    const std::string path = pathFor(key);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(ErrnoError(path, errno));
    }
    return {};
  }

  Result<void> RemoveUser(std::string_view user_id) const override {
    // The id comes from the store, but a path is made of it: nothing but an id names a
    // directory here.
    if (!IsUUID(user_id)) {
      return Fail("not a user id: " + std::string(user_id));
    }
    return RemoveAll(root_ + "/" + std::string(user_id));
  }

  Result<void> RemoveUsersOtherThan(const std::set<std::string>& users) const override {
    auto names = ListDir(root_);
    if (!names) {
      return names.error().kind == ErrorKind::kNotFound ? Result<void>()
                                                        : std::unexpected(names.error());
    }
    for (const std::string& name : *names) {
      if (IsUUID(name) && !users.contains(name)) {
        if (auto r = RemoveUser(name); !r) {
          return r;
        }
      }
    }
    return {};
  }

  Result<void> Ping() const override {
    if (access(root_.c_str(), W_OK | X_OK) != 0) {
      return std::unexpected(ErrnoError(root_, errno));
    }
    return {};
  }

 private:
  std::string pathFor(std::string_view key) const {
    return root_ + "/" + std::string(key) + ".jsonl";
  }

  std::string root_;
};

}  // namespace

bool IsUUID(std::string_view s) {
  if (s.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsValidStorageKey(std::string_view key) {
  size_t slash = key.find('/');
  return slash != std::string_view::npos && IsUUID(key.substr(0, slash)) &&
         IsUUID(key.substr(slash + 1));
}

LocalBytes::LocalBytes(LocalBytes&& other) noexcept
    : path_(std::move(other.path_)), base_(other.base_), temporary_(other.temporary_) {
  other.temporary_ = false;
}

LocalBytes::~LocalBytes() {
  if (temporary_) {
    unlink(path_.c_str());
  }
}

Result<void> SealUpload(NewFile& file) {
  auto fail = [&](Error e) -> Result<void> {
    AbandonUpload(file);
    return std::unexpected(std::move(e));
  };
  if (fsync(file.fd.get()) != 0) {
    return fail(ErrnoError(file.path, errno));
  }
  if (int err = file.fd.Close(); err != 0) {
    return fail(ErrnoError(file.path, err));
  }
  return {};
}

void AbandonUpload(NewFile& file) {
  file.fd.Reset();
  if (!file.path.empty()) {
    unlink(file.path.c_str());
    file.path.clear();
  }
}

std::string TempUploadPattern() {
  return kTempPrefix + std::to_string(getpid()) + "-" + hostWord() + "-*";
}

bool IsOwnLeftover(std::string_view name, const Time& written) {
  if (!StartsWith(name, kTempPrefix)) {
    return false;
  }
  std::string_view rest = name.substr(sizeof kTempPrefix - 1);
  size_t dash = rest.find('-');
  size_t last = rest.rfind('-');
  pid_t pid = 0;
  if (dash == std::string_view::npos || last == dash ||
      std::from_chars(rest.data(), rest.data() + dash, pid).ptr != rest.data() + dash || pid <= 0) {
    return true;  // the older form, of a service that ran alone
  }
  if (rest.substr(dash + 1, last - dash - 1) != hostWord()) {
    return false;
  }
  // This process's own id on a file older than the process: an earlier process had it (as in
  // a container, where the service is often process 1). On a newer one it is an upload in
  // progress here.
  if (pid == getpid()) {
    return beforeProcessStart(written);
  }
  return kill(pid, 0) != 0 && errno == ESRCH;
}

size_t RemoveUploadLeftoversIn(const std::string& dir, Time now) {
  auto names = ListDir(dir);
  if (!names) {
    return 0;
  }
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (!StartsWith(name, kTempPrefix)) {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const Time written{.unix_seconds = st.st_mtim.tv_sec,
                       .nanos = static_cast<int32_t>(st.st_mtim.tv_nsec)};
    // An upload in progress writes its file as the bytes come, and the staged one lies still
    // only for as long as its record takes: one untouched for a day is nobody's any more.
    const bool abandoned = written.unix_seconds < now.unix_seconds - kUploadLeftoverAge;
    if ((abandoned || IsOwnLeftover(name, written)) && unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

Result<void> CheckRoomIn(const std::string& dir, int64_t length) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) == 0 && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize <
                                            static_cast<unsigned long long>(length)) {
    return std::unexpected(ErrnoError(dir, ENOSPC));
  }
  rlimit most{};
  if (getrlimit(RLIMIT_FSIZE, &most) == 0 && most.rlim_cur != RLIM_INFINITY &&
      most.rlim_cur < static_cast<rlim_t>(length)) {
    return std::unexpected(ErrnoError(dir, EFBIG));
  }
  return {};
}

std::unique_ptr<BlobStore> NewFileBlobStore(std::string root) {
  return std::make_unique<FileBlobStore>(std::move(root));
}

Result<BlobLocation> ParseBlobLocation(std::string_view text) {
  BlobLocation where;
  if (StartsWith(text, "file://")) {
    where.kind = BlobLocation::Kind::kFile;
    where.path = std::string(text.substr(7));
    if (!IsAbsPath(where.path)) {
      return Fail("--blobs: expected file:///ABSOLUTE/PATH, got \"" + std::string(text) + "\"");
    }
    while (where.path.size() > 1 && where.path.back() == '/') {
      where.path.pop_back();
    }
    return where;
  }
  if (StartsWith(text, "s3://")) {
    where.kind = BlobLocation::Kind::kS3;
    std::string_view rest = text.substr(5);
    size_t slash = rest.find('/');
    where.bucket = std::string(rest.substr(0, slash));
    std::string_view prefix = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    while (!prefix.empty() && prefix.back() == '/') {
      prefix.remove_suffix(1);
    }
    where.prefix = std::string(prefix);
    // Bucket names are DNS labels; a prefix of plain characters needs no escaping in a
    // request's path or its signature.
    auto bucketChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    auto prefixChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '/';
    };
    if (where.bucket.size() < 3 || where.bucket.size() > 63 ||
        !std::all_of(where.bucket.begin(), where.bucket.end(), bucketChar) ||
        !std::all_of(where.prefix.begin(), where.prefix.end(), prefixChar) ||
        where.prefix.starts_with('/') || where.prefix.find("//") != std::string::npos) {
      return Fail(
          "--blobs: expected s3://BUCKET/PREFIX (a bucket name of 3 to 63 lower-case "
          "letters, digits, dots and dashes; a prefix of letters, digits and -._/), "
          "got \"" +
          std::string(text) + "\"");
    }
    return where;
  }
  return Fail("--blobs: expected file:///PATH or s3://BUCKET/PREFIX, got \"" + std::string(text) +
              "\"");
}

}  // namespace wendry::server
