#include "update/self_update.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "claude/plugin.h"
#include "config/config.h"
#include "service/download.h"
#include "update/update_check.h"

namespace wendry {
namespace {

constexpr long kDownloadTimeoutSeconds = 60;
// Far above any release; stops a broken server from filling memory.
constexpr int64_t kMaxExecutableBytes = int64_t{256} << 20;

#if defined(__APPLE__)
constexpr char kOS[] = "darwin";
#else
constexpr char kOS[] = "linux";
#endif

#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__i386__)
constexpr char kArch[] = "386";
#else
constexpr char kArch[] = "unknown";
#endif

// Copy the descriptor `from` into `to` (named `to_name` in errors) and make it durable.
Result<void> copyInto(int from, const std::string& from_name, int to, const std::string& to_name) {
  std::vector<char> buffer(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(ErrnoError("read " + from_name, errno));
    }
    if (n == 0) {
      break;
    }
    if (auto written = WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)),
                                to_name);
        !written) {
      return written;
    }
  }
  if (::fsync(to) != 0) {
    return std::unexpected(ErrnoError("sync " + to_name, errno));
  }
  return {};
}

}  // namespace

std::string ReleaseExecutableName() { return fmt::format("wendry-{}-{}", kOS, kArch); }

Result<void> SelfUpdate(std::FILE* out) {
  auto info = CheckForUpdate();
  if (!info) {
    return std::unexpected(info.error());
  }
  if (!info->needs_update) {
    fmt::print(out, "Already up to date (version {})\n", kVersion);
    return {};
  }
  fmt::print(out, "Updating from {} to {}...\n", kVersion, info->latest);
  std::fflush(out);

  const std::string release_path = "/cli/" + ReleaseExecutableName();
  auto release = Download(release_path, kDownloadTimeoutSeconds, kMaxExecutableBytes);
  if (!release) {
    return std::unexpected(release.error().Wrap("failed to download update"));
  }
  auto exec_path = ExecutablePath();
  if (!exec_path) {
    return std::unexpected(exec_path.error().Wrap("failed to get executable path"));
  }
  auto temp = CreateFileIn(DirName(*exec_path), "wendry-update-*", 0600);
  if (!temp) {
    return std::unexpected(temp.error().Wrap("failed to create temp file"));
  }
  // From here on every failure removes the downloaded copy.
  auto fail = [&](Error error) {
    temp->fd.Reset();
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = WriteAll(temp->fd.get(), *release, temp->path); !written) {
    return fail(written.error().Wrap("failed to download update"));
  }
  if (int err = temp->fd.Close(); err != 0) {
    return fail(ErrnoError("close " + temp->path, err).Wrap("failed to download update"));
  }
  if (auto verified = VerifyDownload(release_path, temp->path, kSignatureTimeoutSeconds);
      !verified) {
    return fail(verified.error().Wrap("failed to verify update"));
  }
  if (::chmod(temp->path.c_str(), 0755) != 0) {
    return fail(ErrnoError("chmod " + temp->path, errno).Wrap("failed to set permissions"));
  }

  fmt::print(out, "Running new binary to complete update...\n");
  std::fflush(out);
  ProcessSpec child;
  child.program = temp->path;
  child.args = {"--finish-update", *exec_path};
  child.stdin_mode = StreamMode::kNull;
  auto finished = RunProcess(child);
  if (!finished) {
    return fail(finished.error().Wrap("failed to run new binary"));
  }
  if (finished->exit_status != 0) {
    return fail(ExitError(*finished).Wrap("failed to run new binary"));
  }
  // The new program removes its own copy once it is in place; a copy left behind by one
  // that failed after that is removed here too.
  ::unlink(temp->path.c_str());
  return {};
}

Result<void> FinishUpdate(const std::string& target_path, std::FILE* out) {
  auto self_path = ExecutablePath();
  if (!self_path) {
    return std::unexpected(self_path.error().Wrap("failed to get executable path"));
  }
  if (auto installed = InstallPlugin(stderr, PluginFetch::kRequested); !installed) {
    fmt::print(stderr, "Warning: plugin install failed: {}\n", installed.error().message);
  }
  UniqueFd source(::open(self_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) {
    return std::unexpected(
        ErrnoError("open " + *self_path, errno).Wrap("failed to open source binary"));
  }
  // The old executable is replaced by renaming a complete copy over it, never rewritten in
  // place: the waiting parent still runs from it, and an interruption must leave a whole
  // program at the target path.
  auto copy = CreateFileIn(DirName(target_path), ".wendry-new-*", 0755);
  if (!copy) {
    return std::unexpected(copy.error().Wrap("failed to create target binary"));
  }
  auto fail = [&](Error error) {
    copy->fd.Reset();
    ::unlink(copy->path.c_str());
    return std::unexpected(error.Wrap("failed to copy binary"));
  };
  if (auto copied = copyInto(source.get(), *self_path, copy->fd.get(), copy->path); !copied) {
    return fail(copied.error());
  }
  if (int err = copy->fd.Close(); err != 0) {
    return fail(ErrnoError("close " + copy->path, err));
  }
  // Run on the installed program itself, there is no separate copy to remove afterwards.
  struct stat self_info {}, target_info {};
  bool self_is_target = ::stat(self_path->c_str(), &self_info) == 0 &&
                        ::stat(target_path.c_str(), &target_info) == 0 &&
                        self_info.st_dev == target_info.st_dev &&
                        self_info.st_ino == target_info.st_ino;
  if (::rename(copy->path.c_str(), target_path.c_str()) != 0) {
    return fail(ErrnoError("rename " + target_path, errno));
  }
  if (!self_is_target) {
    (void)::unlink(self_path->c_str());
  }
  fmt::print(out, "Updated successfully to {}\n", kVersion);
  std::fflush(out);
  return {};
}

}  // namespace wendry
