// The `update` and `version` commands.
#include <fmt/core.h>

#include <cstdio>

#include "base/options.h"
#include "base/terminal.h"
#include "commands/handlers.h"
#include "config/config.h"
#include "update/self_update.h"
#include "update/update_check.h"

namespace wendry {

int runUpdate(Args args) {
  OptionParser parser("update");
  bool check = false;
  parser.Bool("check", &check, "Only check for updates, don't install");
  // A status of zero or more ends the command with that exit code; a negative one means the
  // options parsed and the work goes on.
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (!check) {
    if (auto updated = SelfUpdate(stdout); !updated) {
      // SelfUpdate was given stdout to write to, so its buffered text is pushed out first.
      // Otherwise the error could appear ahead of it when both streams reach the same terminal or
      // file.
      std::fflush(stdout);
      PrintShown(stderr, "Error: {}\n", updated.error().message);
      return 1;
    }
    return 0;
  }
  auto info = CheckForUpdate();
  if (!info) {
    PrintShown(stderr, "Error: {}\n", info.error().message);
    return 1;
  }
  if (info->needs_update) {
    // The version text comes from the download server.
    PrintShown(stdout, "Update available: {} -> {}\nRun 'wendry update' to upgrade\n", kVersion,
               info->latest);
  } else {
    fmt::print("Already up to date (version {})\n", kVersion);
  }
  return 0;
}

int RunFinishUpdate(const std::string& target_path) {
  // Hands the path and stdout to FinishUpdate and turns its result into an exit status, 1 on
  // failure.
  if (auto finished = FinishUpdate(target_path, stdout); !finished) {
    std::fflush(stdout);
    fmt::print(stderr, "Failed to finish update: {}\n", finished.error().message);
    return 1;
  }
  return 0;
}

int runVersion(Args args) {
  OptionParser parser("version");
  bool check = false;
  parser.Bool("check", &check, "Check for updates");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  fmt::print("wendry {}\n", kVersion);
  if (!check) {
    return 0;
  }
  auto info = CheckForUpdate();
  // The version is already printed by now, so a failed check is only a warning and the command
  // still returns 0, unlike `update --check`, which returns 1.
  if (!info) {
    std::fflush(stdout);
    fmt::print(stderr, "Warning: could not check for updates: {}\n", info.error().message);
  } else if (info->needs_update) {
    PrintShown(stdout, "Update available: {} (run 'wendry update' to upgrade)\n", info->latest);
  } else {
    fmt::print("Up to date\n");
  }
  return 0;
}

}  // namespace wendry
