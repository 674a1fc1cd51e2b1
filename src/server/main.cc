/*
 * Runs Dispatch on the arguments after the program's name and exits with its status.
 */
#include "server/commands.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = wendry::server::Dispatch(args);
    // Buffered output may fail only here; a command's own failure status is kept.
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
