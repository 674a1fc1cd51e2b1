#include "claude/plugin.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/tar_gz.h"
#include "claude/settings.h"
#include "config/config.h"
#include "service/download.h"

namespace wendry {
namespace {

constexpr char kArchivePath[] = "/cli/wendry-plugin.tar.gz";
constexpr long kDownloadTimeoutSeconds = 60;
// The plugin is a few text files; these limits only stop a broken or hostile server.
constexpr int64_t kMaxArchiveBytes = int64_t{64} << 20;
constexpr int64_t kMaxUnpackedBytes = int64_t{256} << 20;

// Where each part of the unpacked plugin goes in the Claude Code directory; messages name
// the part as the archive does.
struct PluginPart {
  const char* from;
  const char* to;
};
constexpr PluginPart kParts[] = {
    {"commands", "commands"},
    {"skills", "skills"},
    {"scripts", "wendry-scripts"},
};

// Files that earlier versions of the plugin installed and this one no longer has (the slash
// command /wendry-link is /project now), removed before the copy so that users don't keep
// both. Only regular files go: a link or a directory of that name is not ours.
struct RetiredFile {
  const char* dir;
  const char* name;
};
constexpr RetiredFile kRetiredFiles[] = {
    {"commands", "wendry-link.md"},
};

// The item directories the plugin's archive holds under skills/ and agents/.
constexpr std::pair<std::string_view, std::string_view> kPluginItems[] = {
    {"skills", "wendry"},
};

// Download the archive into `dir` and check its signature before anything reads it.
Result<std::string> fetchArchive(const std::string& dir) {
  auto archive = Download(kArchivePath, kDownloadTimeoutSeconds, kMaxArchiveBytes);
  if (!archive) {
    return std::unexpected(archive.error().Wrap("failed to download plugin"));
  }
  std::string path = JoinPath(dir, "wendry-plugin.tar.gz");
  if (auto written = WriteFile(path, *archive, 0600); !written) {
    return std::unexpected(written.error().Wrap("failed to download plugin"));
  }
  if (auto verified = VerifyDownload(kArchivePath, path); !verified) {
    return std::unexpected(verified.error().Wrap("failed to verify plugin"));
  }
  return path;
}

// Scripts directly in the scripts directory become executable; failures are left to show
// when Claude Code runs the hook.
void makeScriptsExecutable(const std::string& scripts_dir) {
  auto names = ListDir(scripts_dir);
  if (!names) {
    return;
  }
  for (const std::string& name : *names) {
    std::string path = JoinPath(scripts_dir, name);
    struct stat st;
    if (Extension(name) != ".sh" || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    (void)::chmod(path.c_str(), 0755);
  }
}

}  // namespace

bool IsPluginItem(std::string_view kind_dir, std::string_view name) {
  for (const auto& [dir, item] : kPluginItems) {
    if (dir == kind_dir && item == name) {
      return true;
    }
  }
  return false;
}

Result<std::string> GetVersionMarkerPath() {
  auto claude_dir = GetClaudeDir();
  if (!claude_dir) {
    return std::unexpected(claude_dir.error());
  }
  return JoinPath(*claude_dir, "wendry-plugin-version");
}

bool NeedsPluginInstall() {
  auto marker = GetVersionMarkerPath();
  if (!marker) {
    return true;
  }
  auto content = ReadFile(*marker);
  return !content || *content != kVersion;
}

Result<void> EnsurePluginInstalled(std::FILE* log) {
  if (!NeedsPluginInstall()) {
    return {};
  }
  return InstallPlugin(log);
}

Result<void> InstallPlugin(std::FILE* log) {
  auto claude_dir = GetClaudeDir();
  if (!claude_dir) {
    return std::unexpected(claude_dir.error());
  }
  std::fflush(stdout);
  fmt::print(log, "Installing plugin...");
  std::fflush(log);

  auto temp = TempDir::Create("wendry-plugin-*");
  if (!temp) {
    return std::unexpected(temp.error().Wrap("failed to create temp directory"));
  }
  auto archive = fetchArchive(temp->path());
  if (!archive) {
    return std::unexpected(archive.error());
  }
  // Unpacked beside the archive, never over it.
  const std::string unpacked = JoinPath(temp->path(), "unpacked");
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return std::unexpected(ErrnoError("mkdir " + unpacked, errno).Wrap("failed to extract plugin"));
  }
  if (auto extracted = ExtractTarGz(*archive, unpacked, kMaxUnpackedBytes); !extracted) {
    return std::unexpected(extracted.error().Wrap("failed to extract plugin"));
  }
  const std::string plugin = JoinPath(unpacked, "wendry");

  for (const RetiredFile& retired : kRetiredFiles) {
    std::string path = JoinPath(JoinPath(*claude_dir, retired.dir), retired.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) != 0) {
      fmt::print(log, "\nWarning: could not remove an old plugin file: {}\n",
                 ErrnoError("unlink " + path, errno).message);
    }
  }

  for (const PluginPart& part : kParts) {
    std::string target = JoinPath(*claude_dir, part.to);
    if (auto made = MkdirAll(target, 0755); !made) {
      return std::unexpected(
          made.error().Wrap(fmt::format("failed to create {} directory", part.from)));
    }
    if (auto copied = copyDir(JoinPath(plugin, part.from), target); !copied) {
      return std::unexpected(copied.error().Wrap(fmt::format("failed to copy {}", part.from)));
    }
  }
  const std::string scripts_dir = JoinPath(*claude_dir, "wendry-scripts");
  makeScriptsExecutable(scripts_dir);

  if (auto hooks = installHooks(*claude_dir, scripts_dir); !hooks) {
    fmt::print(log, "\nWarning: could not configure hooks: {}\n", hooks.error().message);
  }
  if (auto mcp = installMCPConfig(JoinPath(plugin, ".mcp.json")); !mcp) {
    fmt::print(log, "\nWarning: could not configure MCP server: {}\n", mcp.error().message);
  }

  auto marker = GetVersionMarkerPath();
  if (!marker) {
    return std::unexpected(marker.error().Wrap("failed to get version marker path"));
  }
  if (auto written = WriteFileAtomic(*marker, kVersion, 0644, LinkPolicy::kReplaceLink); !written) {
    return std::unexpected(written.error().Wrap("failed to write version marker"));
  }
  fmt::print(log, " done\n");
  std::fflush(log);
  return {};
}

Result<void> copyDir(const std::string& src, const std::string& dst) {
  // Walked with a list of pending directories rather than recursion, so the depth of the
  // tree costs no stack.
  std::vector<std::pair<std::string, std::string>> pending = {{src, dst}};
  while (!pending.empty()) {
    auto [from, to] = std::move(pending.back());
    pending.pop_back();
    auto names = ListDir(from);
    if (!names) {
      if (names.error().kind == ErrorKind::kNotFound && from == src) {
        return {};
      }
      return std::unexpected(names.error());
    }
    std::vector<std::pair<std::string, std::string>> subdirs;
    for (const std::string& name : *names) {
      std::string source = JoinPath(from, name);
      std::string target = JoinPath(to, name);
      struct stat st;
      if (::lstat(source.c_str(), &st) != 0) {
        return std::unexpected(ErrnoError("lstat " + source, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto made = MkdirAll(target, 0755); !made) {
          return made;
        }
        subdirs.emplace_back(std::move(source), std::move(target));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        continue;
      }
      auto data = ReadFile(source);
      if (!data) {
        return std::unexpected(data.error());
      }
      if (auto written = WriteFileAtomic(target, *data, 0644, LinkPolicy::kReplaceLink); !written) {
        return written;
      }
    }
    // Depth first, in name order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      pending.push_back(std::move(*it));
    }
  }
  return {};
}

}  // namespace wendry
