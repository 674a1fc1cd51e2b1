// One row per command word: whether it passes the authentication gate, whether the
// automatic plugin check runs before it, and its handler.
#pragma once

#include <span>
#include <string_view>

#include "commands/handlers.h"

namespace wendry {

struct CommandEntry {
  std::string_view word;
  bool gated;
  bool plugin_check;
  int (*handler)(Args);  // nullptr for the help words
};

// Return every row, in usage-text order.
std::span<const CommandEntry> CommandTable();

// Return the row for `word` (exact, case-sensitive), nullptr when it is no command.
const CommandEntry* FindCommand(std::string_view word);

}  // namespace wendry
