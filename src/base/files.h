// File system helpers: whole-file reads and writes with creation modes, directory creation,
// listing, temporary directories and the home directory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendry {

// An open directory stream, closed when the pointer dies.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// An owned file descriptor, closed when the object dies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Close now and return the close error (an errno value, 0 when none).
  int Close();
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Open `path` for reading when it is a regular file (symbolic links followed), without
// waiting on anything else: a FIFO fails at once instead of blocking the open until a writer
// comes, and a device that never ends is not read. The caller owns the descriptor. Fails with
// "open <path>: not a regular file", "read <path>: is a directory", or the open error (a
// missing file is kNotFound).
Result<int> OpenRegularFile(const std::string& path);

// Return the whole content of the regular file `path` (see OpenRegularFile); a missing file
// is kNotFound ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

// Write `data` to `path` in place (create or truncate). `mode` applies only when the file is
// created (reduced by the umask); an existing file keeps its mode.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// What WriteFileAtomic does when `path` is a symbolic link.
enum class LinkPolicy {
  // Replace the link itself with the new file and leave its target alone: for files that
  // outside content may have planted as a link (a `.wendry` in a cloned repository).
  kReplaceLink,
  // Replace the file the link leads to (created when the link dangles): for the user's own
  // files kept elsewhere on purpose and linked into place.
  kFollowLink,
};

// Write `data` to `path` so that a crash or a full disk never leaves it truncated: write a
// new file in the same directory and rename it over `path`, or over the file a link leads
// to as `links` says. An existing file's mode is kept; a new file gets `mode` (reduced by the
// umask). Leaves no temporary file behind on failure, and removes those that writes of the
// same file killed before their rename left beside it (".<name>.tmp-" and six letters or
// digits), never one that a running write holds.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             LinkPolicy links);

// A new file created for reading and writing in `dir`, named by `pattern` whose last "*" is
// replaced by a random string, with `mode` reduced by the umask. Fails when none can be
// created there.
struct NewFile {
  std::string path;
  UniqueFd fd;
};
Result<NewFile> CreateFileIn(const std::string& dir, std::string_view pattern, mode_t mode);

// Return a new file open for reading and writing in `dir` that no directory entry names (mode
// 0600): it goes when the descriptor is closed, however the process ends, and nothing else
// can open it by name. Fails when none can be created there.
Result<UniqueFd> CreateNamelessFileIn(const std::string& dir);

// Write all of `data` to `fd`; fails with "write <name>: <cause>".
Result<void> WriteAll(int fd, std::string_view data, std::string_view name);

// Create `path` and any missing parents with `mode` (reduced by the umask); an existing
// directory is success, an existing non-directory fails.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Remove `path` and everything below it; a missing path is success.
Result<void> RemoveAll(const std::string& path);

// Return $HOME; fails when it is unset or empty ("$HOME is not defined").
Result<std::string> HomeDir();

// Return the working directory.
Result<std::string> WorkingDir();

// Status queries that follow symbolic links.
struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t mtime_seconds = 0;
  int32_t mtime_nanos = 0;  // within the second
  mode_t mode = 0;          // permission bits (st_mode & 07777)
  uint64_t device = 0;
  uint64_t inode = 0;
};
Result<FileInfo> Stat(const std::string& path);  // "stat <path>: ..." on failure
// Return what Stat says of `name` in the open directory `dir_fd`; none when it can't be
// queried. Cheaper than Stat of the whole path: the kernel walks no leading directories.
std::optional<FileInfo> StatAt(int dir_fd, const char* name);
bool Exists(const std::string& path);

// The directory entries of `dir` in name order (names only, "." and ".." left out).
Result<std::vector<std::string>> ListDir(const std::string& dir);

// A temporary directory removed with everything in it when the object dies, unless
// Release()d.
class TempDir {
 public:
  // Create a new directory in $TMPDIR (or /tmp) named by `pattern`, whose last "*" is
  // replaced by a random string.
  static Result<TempDir> Create(std::string_view pattern);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Release();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace wendry
