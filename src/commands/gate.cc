#include "commands/gate.h"

#include <fmt/core.h>

#include <cstdio>

#include "base/io.h"
#include "base/strings.h"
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
  std::string answer = ToLowerASCII(TrimSpace(*line));
  return answer.empty() || answer == "y" || answer == "yes";
}

void RunPluginCheck() {
  // The Claude Code plugin is installed here, before the command, once the download server
  // serves it; nothing is installed yet, so there is nothing to check.
}

}  // namespace wendry
