/*
 * Compares the published version text with this build's, and spaces the automatic checks by a
 * timestamp kept in the configuration. AutoCheckForUpdate asks whether a check is due, fetches,
 * prints and then records; the first and last steps each load the configuration themselves.
 */
#include "update/update_check.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"
#include "service/download.h"

namespace wendry {
namespace {

constexpr long kLatestTimeoutSeconds = 5;
constexpr int64_t kMaxLatestBytes = 64 * 1024;
constexpr int64_t kCheckIntervalSeconds = 24 * 60 * 60;

std::string_view StripV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') {
    s.remove_prefix(1);
  }
  return s;
}

}  // namespace

Result<UpdateInfo> CheckForUpdate() {
  auto body = Download("/cli/latest.txt", kLatestTimeoutSeconds, kMaxLatestBytes);
  if (!body) {
    return std::unexpected(body.error().Wrap("failed to check for updates"));
  }
  UpdateInfo info;
  info.latest = std::string(TrimSpace(*body));
  // The texts are compared for equality, not order: "v1.2" equals "1.2", and a lower published
  // version also counts as an update.
  info.needs_update = StripV(info.latest) != StripV(kVersion);
  return info;
}

bool ShouldCheckForUpdate() {
  auto config = LoadConfig();
  if (!config || config->LastUpdateCheck == 0) {
    return true;
  }
  auto last = std::chrono::system_clock::time_point(std::chrono::seconds(config->LastUpdateCheck));
  // A recorded time in the future gives a negative difference, so no check is due then.
  return std::chrono::system_clock::now() - last > std::chrono::seconds(kCheckIntervalSeconds);
}

void RecordUpdateCheck() {
  auto config = LoadConfig();
  if (!config) {
    return;
  }
  config->LastUpdateCheck =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  (void)SaveConfig(*config);
}

void AutoCheckForUpdate() {
  if (!ShouldCheckForUpdate()) {
    return;
  }
  auto info = CheckForUpdate();
  if (info && info->needs_update) {
    // Flushed first so that the notice on stderr comes after the output still buffered for stdout.
    std::fflush(stdout);
    fmt::print(stderr, "\nUpdate available: {} -> {} (run 'wendry update' to upgrade)\n", kVersion,
               info->latest);
  }
  RecordUpdateCheck();
}

}  // namespace wendry
