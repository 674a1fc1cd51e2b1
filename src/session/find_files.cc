#include "session/find_files.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wendry {

namespace {

struct Entry {
  std::string name;
  bool is_dir = false;
};

// Return the entries of the directory at `path` with whether each is a directory itself (a
// symbolic link is not), sorted by name; false when the directory can't be read.
bool ReadEntries(const std::string& path, bool follow_link, std::vector<Entry>& entries) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  UniqueDir dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (true) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    Entry e{std::string(name), d->d_type == DT_DIR};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since it was listed
      }
      e.is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(e));
  }
  dir.reset();
  if (!ok) {
    // A listing cut short by an error leaves the whole directory out, not part of it.
    entries.clear();
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

bool IsJSONLName(std::string_view path) {
  return EndsWith(path, ".jsonl");
}

void Walk(const std::string& dir, bool follow_link, std::vector<std::string>& out) {
  std::vector<Entry> entries;
  if (!ReadEntries(dir, follow_link, entries)) {
    return;
  }
  for (const Entry& e : entries) {
    std::string path = JoinPath(dir, e.name);
    if (e.is_dir) {
      Walk(path, false, out);
    } else if (IsJSONLName(e.name)) {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

Result<std::vector<std::string>> findJSONLFiles(const std::string& basePath) {
  auto info = Stat(basePath);
  if (!info) {
    return std::unexpected(info.error());
  }
  std::vector<std::string> files;
  if (!info->is_dir) {
    if (!IsJSONLName(basePath)) {
      return Fail(fmt::format("not a JSONL file: {}", basePath));
    }
    files.push_back(basePath);
    return files;
  }
  // The root itself is walked even when it is a symbolic link to a directory: people keep
  // ~/.claude/projects elsewhere and link it, and would be surprised to find nothing there.
  // Links below the root are listed or passed over, never followed.
  Walk(basePath, true, files);
  return files;
}

}  // namespace wendry
