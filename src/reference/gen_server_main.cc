// wendry-server-reference VERSION SHARE_DIR: write wendry-server's man page under SHARE_DIR,
// laid out as the install prefix's share/ directory. Run by the build only.
#include "base/files.h"
#include "reference/reference.h"

#include <fmt/core.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: wendry-server-reference VERSION SHARE_DIR\n");
    return 2;
  }
  auto ref = wendry::CollectServerReference(argv[1]);
  if (!ref) {
    fmt::print(stderr, "wendry-server-reference: {}\n", ref.error().message);
    return 1;
  }
  std::string dir = fmt::format("{}/man/man1", argv[2]);
  if (auto made = wendry::MkdirAll(dir, 0755); !made) {
    fmt::print(stderr, "wendry-server-reference: {}\n", made.error().message);
    return 1;
  }
  auto written = wendry::WriteFile(dir + "/wendry-server.1", wendry::ServerManPage(*ref), 0644);
  if (!written) {
    fmt::print(stderr, "wendry-server-reference: {}\n", written.error().message);
    return 1;
  }
  return 0;
}
