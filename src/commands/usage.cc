/*
 * Prints the command summary as one formatted string to a stream the caller picks, taking the host
 * name and default URL from the configuration constants so that the text follows them.
 */
#include "commands/usage.h"

#include <fmt/core.h>

#include "config/config.h"

namespace wendry {

void PrintUsage(std::FILE* out) {
  // The literals join into one format string with two placeholders, filled in order: kServiceHost
  // in the `auth` line, then kDefaultAPIURL in the `--url` line. A placeholder added between them
  // shifts the arguments, and a literal brace in the text has to be doubled. The command list is
  // plain text, tied to no table, so a new or renamed command needs its line edited here by hand.
  fmt::print(out,
             "wendry - CLI for syncing Claude Code sessions\n"
             "\n"
             "Usage:\n"
             "  wendry <command> [options]\n"
             "\n"
             "Commands:\n"
             "  auth        Authenticate with {} (opens browser)\n"
             "  login       Configure API key manually\n"
             "  logout      Remove the stored API key\n"
             "  sync        Sync session files (directory or single file)\n"
             "  status      Show which local sessions are synced, not yet synced or refused\n"
             "  redact      Show the secrets sync removes from the logs\n"
             "  transcript  Parse and display a session transcript\n"
             "  search      Find messages in local session logs\n"
             "  usage       Show token use and estimated cost of sessions\n"
             "  sessions    List, search, show or delete your synced sessions\n"
             "  projects    List all your projects\n"
             "  project     Link current directory to a project\n"
             "  rules       Show rules for current (or specified) project\n"
             "  improve     Add a rule to the current project\n"
             "  global      Add a rule to your global profile\n"
             "  skills      Manage and sync skills to Claude Code\n"
             "  agents      Manage and sync agents to Claude Code\n"
             "  mcp         Run as MCP server (stdio transport)\n"
             "  plugin      Install or update the Claude plugin\n"
             "  update      Update to the latest version\n"
             "  version     Print version (use --check to check for updates)\n"
             "  help        Show this help\n"
             "\n"
             "Options:\n"
             "  --url       Override API URL (default: {})\n"
             "\n"
             "Examples:\n"
             "  wendry auth\n"
             "  wendry sync\n"
             "  wendry usage --by month\n"
             "  wendry projects\n"
             "  wendry project --create my-app\n"
             "  wendry rules\n"
             "  wendry improve \"Always use early returns\"\n"
             "  wendry global \"Prefer composition over inheritance\"\n"
             "  wendry update\n",
             kServiceHost, kDefaultAPIURL);
  // Empties the stdio buffer before returning, so that anything the caller then writes to another
  // stream, or straight to the descriptor, comes after the usage text.
  std::fflush(out);
}

}  // namespace wendry
