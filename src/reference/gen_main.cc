// wendry-reference VERSION SHARE_DIR: write the man page and the shell completions under
// SHARE_DIR, laid out as the install prefix's share/ directory. Run by the build only.
#include "base/files.h"
#include "reference/reference.h"

#include <fmt/core.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: wendry-reference VERSION SHARE_DIR\n");
    return 2;
  }
  auto ref = wendry::CollectReference(argv[1]);
  if (!ref) {
    fmt::print(stderr, "wendry-reference: {}\n", ref.error().message);
    return 1;
  }
  for (const wendry::GeneratedFile& file : wendry::kGeneratedFiles) {
    std::string path = fmt::format("{}/{}", argv[2], file.path);
    auto dir = wendry::MkdirAll(path.substr(0, path.rfind('/')), 0755);
    if (!dir) {
      fmt::print(stderr, "wendry-reference: {}\n", dir.error().message);
      return 1;
    }
    if (auto written = wendry::WriteFile(path, file.write(*ref), 0644); !written) {
      fmt::print(stderr, "wendry-reference: {}\n", written.error().message);
      return 1;
    }
  }
  return 0;
}
