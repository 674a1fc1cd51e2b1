// The `version` command.
#include <fmt/core.h>

#include "base/options.h"
#include "commands/handlers.h"
#include "config/config.h"

namespace wendry {

int runVersion(Args args) {
  OptionParser parser("version");
  // Parsing comes before printing: a status of zero or more returns here, and no version line is
  // written.
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  fmt::print("wendry {}\n", kVersion);
  return 0;
}

}  // namespace wendry
