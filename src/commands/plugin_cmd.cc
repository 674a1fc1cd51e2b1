// The `plugin` command.
#include <fmt/core.h>

#include <cstdio>

#include "claude/plugin.h"
#include "commands/handlers.h"

namespace wendry {
namespace {

constexpr char kPluginUsage[] =
    "wendry plugin - Manage Claude plugin\n"
    "\n"
    "Usage:\n"
    "  wendry plugin <subcommand>\n"
    "\n"
    "Subcommands:\n"
    "  install     Install or update the Claude plugin (default)\n"
    "  help        Show this help\n"
    "\n"
    "Examples:\n"
    "  wendry plugin\n"
    "  wendry plugin install\n";

}  // namespace

int runPlugin(Args args) {
  // A bare `wendry plugin` takes the same path as `wendry plugin install`.
  const std::string sub = args.empty() ? "install" : args[0];
  if (sub == "install") {
    return RunPluginInstall();
  }
  if (sub == "help" || sub == "-h" || sub == "--help") {
    fmt::print("{}", kPluginUsage);
    return 0;
  }
  // The complaint goes to standard error and the usage to standard output, as for an unknown
  // command word, and the status is 1 where asking for help gives 0.
  fmt::print(stderr, "Unknown plugin subcommand: {}\n\n", sub);
  std::fflush(stderr);
  fmt::print("{}", kPluginUsage);
  return 1;
}

// Shared by `wendry plugin install` and the hidden `--install-plugin` entry point, so a change
// here affects both.
int RunPluginInstall() {
  if (auto installed = InstallPlugin(stderr, PluginFetch::kRequested); !installed) {
    fmt::print(stderr, "Failed to install plugin: {}\n", installed.error().message);
    return 1;
  }
  return 0;
}

}  // namespace wendry
