/*
 * Decides whether a gated command may go ahead, asks the user about logging in, and runs the
 * plugin check. For a gated word, Dispatch calls CheckAuth first and promptAuth when that returns
 * true; a yes leads to runAuth in place of the command.
 */
#include "commands/gate.h"

#include <fmt/core.h>

#include <cstdio>

#include "base/io.h"
#include "base/strings.h"
#include "claude/plugin.h"
#include "config/config.h"

namespace wendry {

bool CheckAuth() { return !LoadConfig().has_value(); }

bool promptAuth() {
  fmt::print(stdout,
             "You need to authenticate to use this command.\n"
             "\n"
             "Options:\n"
             "  1. Run 'wendry auth' to authenticate\n"
             "  2. Create an account at {}\n"
             "\n"
             "Would you like to authenticate now? [Y/n]: ",
             kServiceHost);
  std::fflush(stdout);
  auto line = ReadPromptLine(0);
  if (!line) {
    return false;
  }
  // A typed " YES " becomes "yes", and a bare Enter becomes the empty default.
  std::string answer = ToLowerASCII(TrimSpace(*line));
  return answer.empty() || answer == "y" || answer == "yes";
}

void RunPluginCheck() {
  // Only standard error: `wendry mcp` keeps standard output for the protocol.
  if (auto installed = EnsurePluginInstalled(stderr); !installed) {
    fmt::print(stderr, "Warning: could not install plugin: {}\n", installed.error().message);
    std::fflush(stderr);
  }
}

}  // namespace wendry
