// wendry-server's reference, from its own command table.
#include "base/options.h"
#include "reference/reference.h"
#include "server/commands.h"

#include <fmt/core.h>

#include <string>
#include <vector>

namespace wendry {

// Each entry of the server's table becomes one command without sub-commands, in the table's order.
// A command's options come from running it with -h and parsing what it writes to standard error;
// the first failure ends the collection.
Result<Reference> CollectServerReference(std::string_view version) {
  Reference ref;
  ref.name = "wendry-server";
  ref.tagline = "the self-hosted Wendry service";
  ref.version = std::string(version);
  ref.help_options = {"-h", "--help"};
  OptionParser::SetProgramName("wendry-server");
  for (const server::ServerCommand& c : server::ServerCommands()) {
    CommandDoc doc{std::string(c.words),
                   std::string(c.summary),
                   std::string(c.operands),
                   c.operands.empty() ? OperandKind::kNone : OperandKind::kText,
                   {},
                   {}};
    // `help` is listed without options and is not run.
    if (c.words != "help") {
      std::vector<std::string> args = {"-h"};
      int status = -1;
      auto text = CaptureOutput(2, [&] { status = c.run(args); });
      if (!text) {
        return std::unexpected(text.error());
      }
      if (status != 0) {
        return Fail(fmt::format("help of {} exited {}", c.words, status));
      }
      // The heading of the captured text must name the command by the same words as the table, or
      // parsing fails.
      auto options = ParseOptionHelp(*text, c.words);
      if (!options) {
        return std::unexpected(options.error());
      }
      doc.options = std::move(*options);
    }
    ref.commands.push_back(std::move(doc));
  }
  return ref;
}

}  // namespace wendry
