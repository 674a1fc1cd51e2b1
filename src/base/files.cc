#include "base/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/paths.h"

namespace wendry {
namespace {

// Return the error for a failed system call `op` on `path`: "op path: text".
Error opError(std::string_view op, std::string_view path, int err) {
  Error e = ErrnoError(path, err);
  e.message = std::string(op) + " " + e.message;
  return e;
}

// Return the errno of a failed write of all of `data` to `fd`, or 0.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The process's file-creation mask, read without changing it (umask(2) can only be read by
// setting it, which races with other threads creating files).
mode_t currentUmask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    char buf[4096];
    std::string text;
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = text.find("\nUmask:");
    if (pos != std::string::npos) {
      return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 7, nullptr, 8));
    }
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())
                                                                       << 32};
  return fmt::format("{}", static_cast<uint32_t>(rng()));
}

// Return `pattern` with its last "*" (or, without one, its end) replaced by a random string.
std::string randomName(std::string_view pattern) {
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    return std::string(pattern) + randomSuffix();
  }
  return fmt::format("{}{}{}", pattern.substr(0, star), randomSuffix(), pattern.substr(star + 1));
}

Result<void> removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(opError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) {
      if (errno != ENOENT) {
        return std::unexpected(opError("open", path, errno));
      }
    } else {
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
          names.emplace_back(name);
        }
      }
      dir.reset();
      for (const std::string& name : names) {
        Result<void> r = removeTree(path + "/" + name);
        if (!r) {
          return r;
        }
      }
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(opError("remove", path, errno));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(opError("remove", path, errno));
  }
  return {};
}

// Return the file that `path` leads to through symbolic links (`path` itself when it is no
// link); a dangling link leads to the path it names. Link texts are joined as they are, not
// cleaned, since ".." after a linked directory means its physical parent.
Result<std::string> followLinks(const std::string& path) {
  std::string current = path;
  // As many links as the kernel follows in one lookup before it gives up with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) {
      return std::unexpected(opError("readlink", current, errno));
    }
    target.resize(static_cast<size_t>(n));
    if (IsAbsPath(target)) {
      current = std::move(target);
    } else {
      size_t slash = current.rfind('/');
      current =
          (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
  }
  return std::unexpected(opError("open", path, ELOOP));
}

// Whether `name` is a name mkostemp makes from `prefix` + "XXXXXX": six letters or digits.
bool isTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
    return false;
  }
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
}

// Remove the temporary files of WriteFileAtomic named `prefix` + six characters in `dir`
// that no write holds any more: what writes killed before their rename left behind, which
// may hold a secret (the configuration's API key). A write holds a lock on its file until the
// rename, and the lock ends with the process however it ends. Failures are ignored: the
// leftovers are tried again on the next write.
void removeLeftovers(const std::string& dir, std::string_view prefix) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d.get())) {
    if (isTempName(entry->d_name, prefix)) {
      names.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : names) {
    UniqueFd fd(
        ::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
    }
  }
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int UniqueFd::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<NewFile> CreateFileIn(const std::string& dir, std::string_view pattern, mode_t mode) {
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = JoinPath(dir, randomName(pattern));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      return NewFile{std::move(path), std::move(fd)};
    }
    if (errno != EEXIST) {
      return std::unexpected(opError("open", JoinPath(dir, pattern), errno));
    }
  }
  return std::unexpected(opError("open", JoinPath(dir, pattern), EEXIST));
}

Result<UniqueFd> CreateNamelessFileIn(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd.valid()) {
    return fd;
  }
  // A file system without unnamed files: a named one, whose name goes at once.
  auto file = CreateFileIn(dir, ".nameless-*", 0600);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (::unlink(file->path.c_str()) != 0) {
    return std::unexpected(opError("unlink", file->path, errno));
  }
  return std::move(file->fd);
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view name) {
  if (int err = writeAll(fd, data); err != 0) {
    return std::unexpected(opError("write", name, err));
  }
  return {};
}

Result<int> OpenRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer; the type is known only
  // once it is open (checking first would race with a swap of the file).
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return std::unexpected(opError("open", path, errno));
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(opError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(opError("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("open {}: not a regular file", path));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(opError("open", path, errno));
  }
  return fd.Release();
}

Result<std::string> ReadFile(const std::string& path) {
  Result<int> opened = OpenRegularFile(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  UniqueFd fd(*opened);
  // Read straight into the string, sized by fstat with a byte to spare, so that the end is
  // seen without growing it: the cache of log summaries is read on every run.
  size_t want = 65536;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string data;
  int err = 0;
  bool at_end = false;
  while (!at_end && err == 0) {
    size_t have = data.size();
    data.resize_and_overwrite(std::max(want, 2 * have), [&](char* p, size_t n) {
      while (have < n) {
        ssize_t got = ::read(fd.get(), p + have, n - have);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          err = got < 0 ? errno : 0;
          at_end = true;
          break;
        }
        have += static_cast<size_t>(got);
      }
      return have;
    });
  }
  if (err != 0) {
    return std::unexpected(opError("read", path, err));
  }
  return data;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    return std::unexpected(opError("open", path, errno));
  }
  if (int err = writeAll(fd.get(), data); err != 0) {
    return std::unexpected(opError("write", path, err));
  }
  if (int err = fd.Close(); err != 0) {
    return std::unexpected(opError("close", path, err));
  }
  return {};
}

Result<void> WriteFileAtomic(const std::string& given, std::string_view data, mode_t mode,
                             LinkPolicy links) {
  std::string path = given;
  if (links == LinkPolicy::kFollowLink) {
    Result<std::string> target = followLinks(given);
    if (!target) {
      return std::unexpected(target.error());
    }
    path = std::move(*target);
  }
  mode_t final_mode = mode & ~currentUmask() & 07777;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    final_mode = st.st_mode & 07777;
  }
  const std::string dir = DirName(path);
  const std::string temp_prefix = "." + BaseName(path) + ".tmp-";
  std::string temp;
  UniqueFd fd(-1);
  auto fail = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(opError(op, path, err));
  };
  // The temporary file is locked until it has been renamed (the copy of the descriptor keeps
  // the lock after the close), so that a write of the same file in another process never takes
  // it for a leftover. One that did so in the moment before the lock was taken has removed it:
  // then another is made.
  for (int attempt = 0;; ++attempt) {
    temp = dir + "/" + temp_prefix + "XXXXXX";
    fd = UniqueFd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return std::unexpected(opError("open", path, errno));
    }
    if (::flock(fd.get(), LOCK_EX) != 0) {
      return fail("lock", errno);
    }
    struct stat locked;
    if (::fstat(fd.get(), &locked) != 0) {
      return fail("stat", errno);
    }
    if (locked.st_nlink > 0) {
      break;
    }
    if (attempt == 10) {
      return std::unexpected(opError("open", path, ENOENT));
    }
  }
  UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (lock.get() < 0) {
    return fail("lock", errno);
  }
  if (::fchmod(fd.get(), final_mode) != 0) {
    return fail("chmod", errno);
  }
  if (int err = writeAll(fd.get(), data); err != 0) {
    return fail("write", err);
  }
  if (::fsync(fd.get()) != 0) {
    return fail("sync", errno);
  }
  if (int err = fd.Close(); err != 0) {
    return fail("close", err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail("rename", errno);
  }
  removeLeftovers(dir, temp_prefix);
  return {};
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(opError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') {
    i--;
  }
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') {
    j--;
  }
  if (j > 1) {
    Result<void> parent = MkdirAll(path.substr(0, j - 1), mode);
    if (!parent) {
      return parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and the like name a directory that already exists by now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(opError("mkdir", path, err));
  }
  return {};
}

Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  if (path == "." || path.ends_with("/.")) {
    return std::unexpected(opError("RemoveAll", path, EINVAL));
  }
  return removeTree(path);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("$HOME is not defined");
  }
  return std::string(home);
}

Result<std::string> WorkingDir() {
  // Prefer $PWD when it names the working directory, so a path reached through a symbolic
  // link reads the way the user typed it.
  struct stat dot;
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && ::stat(".", &dot) == 0) {
    struct stat env;
    if (::stat(pwd, &env) == 0 && env.st_dev == dot.st_dev && env.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return std::unexpected(ErrnoError("", errno).Wrap("getwd"));
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtime_nanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  info.mode = st.st_mode & 07777;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(opError("stat", path, errno));
  }
  return infoOf(st);
}

std::optional<FileInfo> StatAt(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0) {
    return std::nullopt;
  }
  return infoOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  UniqueDir d(::opendir(dir.c_str()));
  if (!d) {
    return std::unexpected(opError("open", dir, errno));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(d.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  int err = errno;
  if (err != 0) {
    return std::unexpected(opError("readdirent", dir, err));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<TempDir> TempDir::Create(std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(fmt::format("pattern contains path separator: {}", pattern), ErrorKind::kBadInput);
  }
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  if (dir.back() != '/') {
    dir += '/';
  }
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = dir + randomName(pattern);
    if (::mkdir(path.c_str(), 0700) == 0) {
      return TempDir(std::move(path));
    }
    if (errno != EEXIST) {
      return std::unexpected(opError("mkdirtemp", dir + std::string(pattern), errno));
    }
  }
  return std::unexpected(opError("mkdirtemp", dir + std::string(pattern), EEXIST));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      (void)RemoveAll(path_);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    (void)RemoveAll(path_);
  }
}

std::string TempDir::Release() {
  std::string path = std::move(path_);
  path_.clear();
  return path;
}

}  // namespace wendry
