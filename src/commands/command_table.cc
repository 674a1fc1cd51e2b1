/*
 * Holds the fixed list of command words with their two flags and handlers, and gives it out whole
 * or one row at a time. Dispatch looks up the typed word here, applies the gate flag, then the
 * plugin-check flag, and calls the handler, or prints the usage text where the handler is null.
 * The rows live in a constant array with static storage, so the span and pointers handed out stay
 * valid for the whole run.
 */
#include "commands/command_table.h"

#include <array>

namespace wendry {
namespace {

// Whatever follows `mcp` on the command line is dropped here; runMCP receives an empty span.
int runMCPIgnoringArgs(Args) { return runMCP({}); }

// In usage-text order.
constexpr std::array kCommands = {
    CommandEntry{"auth", false, true, runAuth},
    CommandEntry{"login", false, true, runLogin},
    CommandEntry{"logout", false, true, runLogout},
    CommandEntry{"sync", true, true, runSyncCmd},
    CommandEntry{"status", true, true, runStatus},
    CommandEntry{"redact", false, false, runRedactCmd},
    CommandEntry{"transcript", false, true, runTranscriptCmd},
    CommandEntry{"search", false, true, runSearchCmd},
    // Offline and at once: no plugin check, which may download.
    CommandEntry{"usage", false, false, runUsageCmd},
    CommandEntry{"sessions", true, true, runSessions},
    CommandEntry{"projects", true, true, runProjects},
    CommandEntry{"project", true, true, runProject},
    CommandEntry{"rules", true, true, runRules},
    CommandEntry{"improve", true, true, runImprove},
    CommandEntry{"global", true, true, runGlobal},
    CommandEntry{"skills", false, true, runSkills},
    CommandEntry{"agents", false, true, runAgents},
    CommandEntry{"mcp", true, true, runMCPIgnoringArgs},
    CommandEntry{"plugin", false, true, runPlugin},
    CommandEntry{"update", false, false, runUpdate},
    CommandEntry{"version", false, true, runVersion},
    CommandEntry{"help", false, true, nullptr},
    CommandEntry{"-h", false, true, nullptr},
    CommandEntry{"--help", false, true, nullptr},
};

}  // namespace

std::span<const CommandEntry> CommandTable() {
  return kCommands;
}

// The loop binds each row by reference because its address is returned; a copy would be gone after
// the loop.
const CommandEntry* FindCommand(std::string_view word) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.word == word) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace wendry
