// The `sync` command: summarise the session logs, register them with the service in
// batches and upload the files it asks for.
#include "base/files.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/terminal.h"
#include "base/time.h"
#include "claude/settings.h"
#include "commands/handlers.h"
#include "config/config.h"
#include "service/api_client.h"
#include "service/sync.h"
#include "session/jsonl.h"
#include "session/redact.h"
#include "update/update_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendry {
namespace {

constexpr size_t kSyncBatchSize = 50;

struct SyncOptions {
  bool DryRun = false;
  bool NoRedact = false;
  std::string APIURLOverride;
};

// Where a sync stands, drawn on standard error while it runs at a terminal: files registered
// and uploaded, bytes done and the time they suggest is left.
class SyncProgress {
 public:
  SyncProgress(size_t files, int64_t bytes) : files_(files), total_bytes_(bytes) {}

  // Print `text` to stdout, with the status line out of its way.
  void Say(std::string_view text) {
    line_.Clear();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    draw(true);
  }
  // The same for a line on standard error.
  void SayError(std::string_view text) {
    line_.Clear();
    std::fflush(stdout);
    WriteShown(stderr, text);
    draw(true);
  }
  void Registered(size_t files) {
    registered_ += files;
    draw(true);
  }
  // A file the service already holds or one uploaded: its bytes are done either way.
  void Done(int64_t bytes, bool uploaded) {
    done_bytes_ += bytes;
    if (uploaded) {
      ++uploaded_;
    }
    draw(false);
  }
  void Clear() { line_.Clear(); }

 private:
  void draw(bool force) {
    if (!line_.Active()) {
      return;
    }
    std::string text =
        fmt::format("Syncing: {}/{} registered, {} uploaded, {} of {}", registered_, files_,
                    uploaded_, HumanBytes(done_bytes_), HumanBytes(total_bytes_));
    auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    if (done_bytes_ > 0 && elapsed >= 1 && done_bytes_ < total_bytes_) {
      double left = elapsed * static_cast<double>(total_bytes_ - done_bytes_) /
                    static_cast<double>(done_bytes_);
      text += fmt::format(", about {} left", HumanDuration(static_cast<int64_t>(left + 0.5)));
    }
    line_.Show(text, force);
  }

  using Clock = std::chrono::steady_clock;
  Progress line_{stderr};
  Clock::time_point start_ = Clock::now();
  size_t files_;
  size_t registered_ = 0;
  int uploaded_ = 0;
  int64_t total_bytes_;
  int64_t done_bytes_ = 0;
};

// What a run has done so far, across batches.
struct SyncCounts {
  int uploaded = 0;
  int skipped = 0;
  int failed = 0;
  std::vector<std::string> failed_paths;
};

// Upload the files of `batch` (with what the scan saw of each, `logs`) that `results` ask
// for. A file that the service refused, or that changed after it was registered, is reported
// on standard error and counted as failed, and the others still go; only a failure to reach
// the service stops the run.
Result<void> uploadBatch(const APIClient& client, const std::vector<SyncFileInput>& batch,
                         std::span<const ScannedLog> logs,
                         const std::vector<SyncFileResult>& results, bool redact,
                         SyncCounts& counts, SyncProgress& progress) {
  std::unordered_map<std::string_view, size_t> registered;
  for (size_t i = 0; i < batch.size(); ++i) {
    registered.emplace(batch[i].Path, i);
  }
  auto fail = [&](const SyncFileInput& file, std::string_view reason) {
    ++counts.failed;
    counts.failed_paths.push_back(file.Path);
    progress.Done(file.Size, false);
    progress.SayError(fmt::format("Error: failed to upload {}: {}\n", file.Path, reason));
  };
  // The log was appended to since it was registered: the service would refuse it, and the
  // next sync registers it at its new size.
  auto changed = [&](const SyncFileInput& file, const ScannedLog& log) {
    auto info = Stat(file.Path);
    int64_t read_size = log.read_size;
    if (!info || info->size == read_size) {
      return false;
    }
    fail(file, fmt::format("the log changed after it was registered ({} bytes, now {}); the "
                           "next sync uploads it",
                           read_size, info->size));
    return true;
  };
  for (const SyncFileResult& result : results) {
    if (result.Skipped) {
      ++counts.skipped;
      if (auto it = registered.find(result.Path); it != registered.end()) {
        progress.Done(batch[it->second].Size, false);
      }
      continue;
    }
    // Only the service's answer drives uploads, and only for files of this batch.
    auto it = registered.find(result.Path);
    if (it == registered.end()) {
      continue;
    }
    const SyncFileInput& file = batch[it->second];
    const ScannedLog& log = logs[it->second];
    if (result.URL.empty()) {
      fail(file, result.Reason.empty() ? "the service gave no upload address" : result.Reason);
      continue;
    }
    if (changed(file, log)) {
      continue;
    }
    auto uploaded = redact ? client.UploadRedacted(file.Path, file.Size, result.URL)
                           : client.Upload(file.Path, result.URL);
    if (!uploaded) {
      if (changed(file, log)) {
        continue;
      }
      if (uploaded.error().kind == ErrorKind::kRefused) {
        fail(file, uploaded.error().message);
        continue;
      }
      return std::unexpected(
          uploaded.error().Wrap(fmt::format("failed to upload {}", result.Path)));
    }
    ++counts.uploaded;
    progress.Done(file.Size, true);
    progress.Say(fmt::format("  Uploaded: {}\n", BaseName(result.Path)));
  }
  return {};
}

// Warn when Claude Code is about to delete logs the service lacks, modified at
// `not_held_mtimes`.
void warnOfCleanup(std::span<const int64_t> not_held_mtimes) {
  if (not_held_mtimes.empty()) {
    return;
  }
  auto claude_dir = GetClaudeDir();
  if (!claude_dir) {
    return;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  WriteShown(stdout, CleanupWarning(*claude_dir, not_held_mtimes, now));
}

Result<void> RunSync(const std::string& path, const SyncOptions& opts) {
  auto config = LoadConfig();
  if (!config) {
    return std::unexpected(config.error());
  }
  if (!opts.APIURLOverride.empty()) {
    config->APIURL = opts.APIURLOverride;
  }
  const APIClient client(std::move(*config));

  auto files = FindSessionFiles(path);
  if (!files) {
    return std::unexpected(files.error().Wrap("failed to find session files"));
  }
  if (files->empty()) {
    fmt::print("No session files found\n");
    return {};
  }
  fmt::print("Found {} session file(s)\n", files->size());

  SyncScan scan = ScanForSync(*files, !opts.NoRedact);
  for (const std::string& warning : scan.warnings) {
    WriteShown(stdout, warning);
  }
  std::vector<SyncFileInput>& inputs = scan.inputs;

  if (inputs.empty()) {
    fmt::print("No valid sessions to sync\n");
    return {};
  }
  if (scan.files_with_secrets > 0) {
    fmt::print("{} {} in {} file{}\n", opts.DryRun ? "Would redact" : "Redacted",
               DescribeSecrets(scan.secrets), scan.files_with_secrets,
               scan.files_with_secrets == 1 ? "" : "s");
  }

  if (opts.DryRun) {
    std::string out = fmt::format("\nDry run - would sync {} session(s):\n", inputs.size());
    out.reserve(out.size() + inputs.size() * 80);  // a log's name and counts
    for (const SyncFileInput& f : inputs) {
      // Paths of found logs end in their name, never in a slash: no copy of it is needed.
      std::string_view name = f.Path;
      name.remove_prefix(name.rfind('/') + 1);
      fmt::format_to(std::back_inserter(out), "  {} ({} messages, {} tokens)\n", name,
                     f.MessageCount, f.TotalTokens);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The times the walk found: a dry run reads nothing that would change them.
    std::vector<int64_t> mtimes;
    mtimes.reserve(scan.logs.size());
    for (const ScannedLog& log : scan.logs) {
      if (log.mtime_seconds) {
        mtimes.push_back(*log.mtime_seconds);
      }
    }
    warnOfCleanup(mtimes);
    return {};
  }

  size_t n = inputs.size();
  fmt::print("Syncing {} session(s) in batches of {}...\n", n, kSyncBatchSize);
  int64_t total_bytes = 0;
  for (const SyncFileInput& f : inputs) {
    total_bytes += f.Size;  // sizes of files on one disk: far from the int64 limit
  }
  SyncProgress progress(n, total_bytes);
  size_t batches = (n + kSyncBatchSize - 1) / kSyncBatchSize;
  SyncCounts counts;
  for (size_t i = 0; i < n; i += kSyncBatchSize) {
    std::vector<SyncFileInput> batch(inputs.begin() + i,
                                     inputs.begin() + std::min(i + kSyncBatchSize, n));
    progress.Say(fmt::format("\nBatch {}/{} ({} files)...\n", i / kSyncBatchSize + 1, batches,
                             batch.size()));
    auto results = client.Sync(batch);
    if (!results) {
      return std::unexpected(results.error().Wrap("API error"));
    }
    progress.Registered(batch.size());
    std::span<const ScannedLog> logs(scan.logs.begin() + i, batch.size());
    if (auto r = uploadBatch(client, batch, logs, *results, !opts.NoRedact, counts, progress); !r) {
      return r;
    }
  }
  progress.Clear();
  std::string done = fmt::format("\nDone: {} uploaded", counts.uploaded);
  if (counts.skipped > 0) {
    done += fmt::format(", {} skipped (already synced)", counts.skipped);
  }
  if (counts.failed > 0) {
    done += fmt::format(", {} failed", counts.failed);
  }
  fmt::print("{}\n", done);
  // Asked again: a log that failed may have changed since the scan, and these are few.
  std::vector<int64_t> failed_mtimes;
  for (const std::string& failed : counts.failed_paths) {
    if (auto info = Stat(failed)) {
      failed_mtimes.push_back(info->mtime_seconds);
    }
  }
  warnOfCleanup(failed_mtimes);
  std::fflush(stdout);
  if (counts.failed > 0) {
    return Fail(fmt::format("{} file(s) not synced", counts.failed));
  }
  AutoCheckForUpdate();
  return {};
}

}  // namespace

int runSyncCmd(Args args) {
  SyncOptions opts;
  OptionParser parser("sync");
  parser.Bool("dry-run", &opts.DryRun, "Show what would be synced without uploading");
  parser.Bool("no-redact", &opts.NoRedact,
              "Upload the logs as they are, without removing the secrets in them");
  parser.String("url", &opts.APIURLOverride, "Override API URL");
  parser.Operands("the path", "PATH");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  std::string path = parser.Args().empty() ? std::string() : parser.Args()[0];
  if (auto r = RunSync(path, opts); !r) {
    std::fflush(stdout);
    PrintShown(stderr, "Error: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

}  // namespace wendry
