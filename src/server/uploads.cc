/*
 * Keeps each user's logs in a directory of their own under the root and brings new ones in by
 * rename. An upload goes through Begin, the caller's writes to the open descriptor, Seal and
 * Place, in that order; the NewFile carries the descriptor and the temporary path from step to
 * step, and Abandon ends it early. PathFor checks nothing, so a key must have passed
 * IsValidStorageKey before any path is made of it. The remaining methods clear away logs, users
 * and abandoned temporary files.
 */
#include "server/uploads.h"

#include "base/paths.h"
#include "base/strings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace wendry::server {
namespace {

// RemoveLeftovers looks for the prefix ".upload-" spelled out again, so the two must change
// together.
constexpr char kTempPattern[] = ".upload-*";

// Neither '/' nor '.' passes, so a name accepted here stays a single directory level below the
// root.
bool isUUID(std::string_view s) {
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

Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    return std::unexpected(ErrnoError(dir, errno));
  }
  return {};
}

}  // namespace

// Splitting at the first slash is enough: a second one falls into the latter part, which isUUID
// then refuses.
bool IsValidStorageKey(std::string_view key) {
  size_t slash = key.find('/');
  return slash != std::string_view::npos && isUUID(key.substr(0, slash)) &&
         isUUID(key.substr(slash + 1));
}

std::string UploadDir::PathFor(std::string_view key) const {
  return root_ + "/" + std::string(key) + ".jsonl";
}

Result<void> UploadDir::RemoveLeftovers() const {
  auto users = ListDir(root_);
  if (!users) {
    return users.error().kind == ErrorKind::kNotFound ? Result<void>()
                                                      : std::unexpected(users.error());
  }
  for (const std::string& user : *users) {
    auto names = ListDir(root_ + "/" + user);
    // A stray plain file in the root can't be listed either; it must not stop the cleaning of the
    // rest.
    if (!names) {
      continue;
    }
    for (const std::string& name : *names) {
      if (StartsWith(name, ".upload-")) {
        unlink((root_ + "/" + user + "/" + name).c_str());
      }
    }
  }
  return {};
}

Result<void> UploadDir::Remove(std::string_view key) const {
  const std::string path = PathFor(key);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ErrnoError(path, errno));
  }
  return {};
}

Result<void> UploadDir::RemoveUser(std::string_view user_id) const {
  // The id comes from the store, but a path is made of it: nothing but an id names a
  // directory here.
  if (!isUUID(user_id)) {
    return Fail("not a user id: " + std::string(user_id));
  }
  return RemoveAll(root_ + "/" + std::string(user_id));
}

Result<void> UploadDir::RemoveUsersOtherThan(const std::set<std::string>& users) const {
  auto names = ListDir(root_);
  if (!names) {
    return names.error().kind == ErrorKind::kNotFound ? Result<void>()
                                                      : std::unexpected(names.error());
  }
  for (const std::string& name : *names) {
    if (isUUID(name) && !users.contains(name)) {
      if (auto r = RemoveUser(name); !r) {
        return r;
      }
    }
  }
  return {};
}

Result<void> UploadDir::CheckRoom(int64_t length) const {
  struct statvfs fs {};
  // When statvfs itself fails the upload is let through. With 1000 free blocks of 4096 bytes there
  // is room for 4096000 bytes, so a length of 5000000 fails here.
  if (statvfs(root_.c_str(), &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize <
          static_cast<unsigned long long>(length)) {
    return std::unexpected(ErrnoError(root_, ENOSPC));
  }
  rlimit most{};
  // Writing past this limit raises SIGXFSZ, which by default ends the process, so it is checked
  // beforehand.
  if (getrlimit(RLIMIT_FSIZE, &most) == 0 && most.rlim_cur != RLIM_INFINITY &&
      most.rlim_cur < static_cast<rlim_t>(length)) {
    return std::unexpected(ErrnoError(root_, EFBIG));
  }
  return {};
}

Result<NewFile> UploadDir::Begin(std::string_view key) const {
  std::string dir = DirName(PathFor(key));
  if (auto r = MkdirAll(dir, 0700); !r) {
    return std::unexpected(r.error());
  }
  return CreateFileIn(dir, kTempPattern, 0600);
}

Result<void> UploadDir::Seal(NewFile& file) const {
  auto fail = [&](Error e) -> Result<void> {
    Abandon(file);
    return std::unexpected(std::move(e));
  };
  // The data must be on disk before Place renames the file, or a crash could leave the final name
  // on incomplete content.
  if (fsync(file.fd.get()) != 0) {
    return fail(ErrnoError(file.path, errno));
  }
  if (int err = file.fd.Close(); err != 0) {
    return fail(ErrnoError(file.path, err));
  }
  return {};
}

Result<void> UploadDir::Place(NewFile& file, std::string_view key) const {
  std::string final_path = PathFor(key);
  if (rename(file.path.c_str(), final_path.c_str()) != 0) {
    // Taken before Abandon, whose system calls may overwrite errno.
    Error e = ErrnoError(final_path, errno);
    Abandon(file);
    return std::unexpected(std::move(e));
  }
  // The temporary name is gone; with the path empty, a later Abandon unlinks nothing.
  file.path.clear();
  // The rename is durable only once the directory is: the record says "uploaded" after this.
  return syncDir(DirName(final_path));
}

void UploadDir::Abandon(NewFile& file) const {
  file.fd.Reset();
  if (!file.path.empty()) {
    unlink(file.path.c_str());
    file.path.clear();
  }
}

}  // namespace wendry::server
