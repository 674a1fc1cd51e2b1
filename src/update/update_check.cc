#include "update/update_check.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/http_client.h"
#include "base/strings.h"
#include "config/config.h"

namespace wendry {
namespace {

constexpr long kLatestTimeoutSeconds = 5;
constexpr int64_t kCheckIntervalSeconds = 24 * 60 * 60;

std::string_view StripV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') {
    s.remove_prefix(1);
  }
  return s;
}

}  // namespace

std::string DownloadBaseURL() {
  const char* env = std::getenv("WENDRY_DOWNLOAD_URL");
  if (env != nullptr && *env != '\0') {
    return env;
  }
  return kDefaultDownloadURL;
}

Result<UpdateInfo> CheckForUpdate() {
  HttpRequest request;
  request.url = DownloadBaseURL() + "/cli/latest.txt";
  request.timeout_seconds = kLatestTimeoutSeconds;
  auto response = HttpDo(request);
  if (!response) {
    return std::unexpected(response.error().Wrap("failed to check for updates"));
  }
  if (response->status != 200) {
    return Fail(fmt::format("failed to check for updates: HTTP {}", response->status));
  }
  UpdateInfo info;
  info.latest = std::string(TrimSpace(response->body));
  info.needs_update = StripV(info.latest) != StripV(kVersion);
  return info;
}

bool ShouldCheckForUpdate() {
  auto config = LoadConfig();
  if (!config || config->LastUpdateCheck == 0) {
    return true;
  }
  auto last = std::chrono::system_clock::time_point(std::chrono::seconds(config->LastUpdateCheck));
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
    std::fflush(stdout);
    fmt::print(stderr, "\nUpdate available: {} -> {} (run 'wendry update' to upgrade)\n", kVersion,
               info->latest);
  }
  RecordUpdateCheck();
}

}  // namespace wendry
