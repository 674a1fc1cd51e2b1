#include "commands/dispatch.h"

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/options.h"
#include "base/strings.h"
#include "commands/command_table.h"
#include "commands/gate.h"
#include "commands/usage.h"

namespace wendry {

int Dispatch(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  OptionParser::SetProgramName("wendry");

  // The installer's and the updater's hidden entry points come before everything else:
  // no gate, no plugin check. With other argument counts they are unknown words.
  if (args.size() == 1 && args[0] == "--install-plugin") {
    return RunPluginInstall();
  }
  if (args.size() == 2 && args[0] == "--finish-update") {
    return RunFinishUpdate(args[1]);
  }
  if (args.empty()) {
    PrintUsage(stdout);
    return 1;
  }

  const std::string& word = args[0];
  std::span<const std::string> rest(args.data() + 1, args.size() - 1);
  const CommandEntry* entry = FindCommand(word);

  if (entry != nullptr && entry->gated && CheckAuth()) {
    if (!promptAuth()) {
      return 1;
    }
    // The gated command does not run: the user asked to log in first.
    return runAuth(rest);
  }

  if (entry == nullptr || entry->plugin_check) {
    RunPluginCheck();
  }

  if (entry == nullptr) {
    std::fflush(stdout);
    fmt::print(stderr, "Unknown command: {}\n\n", word);
    std::fflush(stderr);
    PrintUsage(stdout);
    return 1;
  }
  if (entry->handler == nullptr) {
    PrintUsage(stdout);
    return 0;
  }
  return entry->handler(rest);
}

}  // namespace wendry
