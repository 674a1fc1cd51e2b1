#include "base/options.h"
#include "server/commands.h"
#include "server/crypto.h"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace wendry::server {
namespace {

constexpr char kUsage[] =
    "wendry-server - the self-hosted Wendry service\n"
    "\n"
    "Usage:\n"
    "  wendry-server serve [--listen HOST:PORT] [--data DIR] [options]\n"
    "  wendry-server user add|list [--data DIR] ...\n"
    "  wendry-server key add|list|revoke [--data DIR] ...\n"
    "  wendry-server skill add [--data DIR] ...\n"
    "  wendry-server agent add [--data DIR] ...\n"
    "\n"
    "Options come before the arguments they qualify; -h after a command lists them.\n";

}  // namespace

int Dispatch(Args args) {
  OptionParser::SetProgramName("wendry-server");
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    fmt::print(args.empty() ? stderr : stdout, "{}", kUsage);
    return args.empty() ? 2 : 0;
  }
  if (auto r = InitCrypto(); !r) {
    fmt::print(stderr, "wendry-server: {}\n", r.error().message);
    return 1;
  }
  const std::string& word = args[0];
  Args rest = args.subspan(1);
  if (word == "serve") {
    return runServe(rest);
  }
  if (word == "user") {
    return runUser(rest);
  }
  if (word == "key") {
    return runKey(rest);
  }
  if (word == "skill" || word == "agent") {
    return runItem(rest, word == "skill");
  }
  fmt::print(stderr, "wendry-server: unknown command \"{}\"\n\n{}", word, kUsage);
  return 2;
}

}  // namespace wendry::server

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = wendry::server::Dispatch(args);
    if (std::fflush(stdout) != 0 && status == 0) {
      std::fputs("wendry-server: write /dev/stdout failed\n", stderr);
      return 1;
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wendry-server: %s\n", e.what());
    return 1;
  }
}
