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
  std::optional<FileInfo> info;  // of a log, when asked for
};

bool IsJSONLName(std::string_view path) {
  return EndsWith(path, ".jsonl");
}

// Return the entries of the directory at `path` with whether each is a directory itself (a
// symbolic link is not), sorted by name, and with `with_info` the status of each log; false
// when the directory can't be read.
bool ReadEntries(const std::string& path, bool follow_link, bool with_info,
                 std::vector<Entry>& entries) {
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
    Entry e{std::string(name), d->d_type == DT_DIR, std::nullopt};
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since it was listed
      }
      e.is_dir = S_ISDIR(st.st_mode);
    }
    // Asked here, by name in the open directory, while the kernel has it at hand: a stat of
    // the whole path later walks every directory above it again.
    if (with_info && !e.is_dir && IsJSONLName(name)) {
      e.info = StatAt(::dirfd(dir.get()), d->d_name);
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

void Walk(const std::string& dir, bool follow_link, bool with_info, std::vector<SessionLog>& out) {
  std::vector<Entry> entries;
  if (!ReadEntries(dir, follow_link, with_info, entries)) {
    return;
  }
  // JoinPath(dir, name) for each entry, with `dir` cleaned once: a name read from a directory
  // is one element, neither "." nor "..", and needs no cleaning of its own.
  std::string prefix = CleanPath(dir);
  if (prefix == ".") {
    prefix.clear();
  } else if (prefix != "/") {
    prefix += '/';
  }
  for (Entry& e : entries) {
    std::string path = prefix + e.name;
    if (e.is_dir) {
      Walk(path, false, with_info, out);
    } else if (IsJSONLName(e.name)) {
      out.push_back(SessionLog{std::move(path), e.info});
    }
  }
}

Result<std::vector<SessionLog>> find(const std::string& basePath, bool with_info) {
  auto info = Stat(basePath);
  if (!info) {
    return std::unexpected(info.error());
  }
  std::vector<SessionLog> logs;
  if (!info->is_dir) {
    if (!IsJSONLName(basePath)) {
      return Fail(fmt::format("not a JSONL file: {}", basePath));
    }
    logs.push_back(SessionLog{basePath, *info});
    return logs;
  }
  // The root itself is walked even when it is a symbolic link to a directory: people keep
  // ~/.claude/projects elsewhere and link it, and would be surprised to find nothing there.
  // Links below the root are listed or passed over, never followed.
  Walk(basePath, true, with_info, logs);
  return logs;
}

}  // namespace

Result<std::vector<std::string>> findJSONLFiles(const std::string& basePath) {
  auto logs = find(basePath, false);
  if (!logs) {
    return std::unexpected(logs.error());
  }
  std::vector<std::string> paths;
  paths.reserve(logs->size());
  for (SessionLog& log : *logs) {
    paths.push_back(std::move(log.path));
  }
  return paths;
}

Result<std::vector<SessionLog>> FindSessionLogs(const std::string& basePath) {
  return find(basePath, true);
}

std::vector<SessionLog> StatSessionLogs(const std::vector<std::string>& paths) {
  std::vector<SessionLog> logs;
  logs.reserve(paths.size());
  for (const std::string& path : paths) {
    auto info = Stat(path);
    logs.push_back(SessionLog{path, info ? std::optional<FileInfo>(*info) : std::nullopt});
  }
  return logs;
}

}  // namespace wendry
