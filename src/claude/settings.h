// Making Claude Code use our plugin: its MCP servers registered through `claude mcp add`,
// and its session start and end hooks in Claude Code's settings.json.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace wendry {

// Register each server of the plugin's .mcp.json at `mcp_json_path` with
// `claude mcp add <name> --scope user -- <command> <args...>`, waiting for each; claude's
// output, exit status and absence are not looked at. A missing file does nothing. Fails
// only when the file can't be read or is not a JSON object ("invalid plugin MCP config: ...").
Result<void> installMCPConfig(const std::string& mcp_json_path);

// Put the plugin's hooks into `claude_dir`/settings.json: SessionStart runs
// `scripts_dir`/wendry-start.sh and SessionEnd `scripts_dir`/wendry-stop.sh, each exactly
// once; the user's other hooks and settings stay. The file is replaced atomically (through a
// symbolic link, its target), keeping its mode; a new one gets 0644. Fails with
// "failed to read settings: ...", "failed to parse settings: ..." (the file left untouched)
// or "failed to write settings: ...".
Result<void> installHooks(const std::string& claude_dir, const std::string& scripts_dir);

// Claude Code deletes session logs this many days after their last change unless
// settings.json says otherwise.
inline constexpr int64_t kDefaultCleanupPeriodDays = 30;

// Return "cleanupPeriodDays" of `claude_dir`/settings.json; kDefaultCleanupPeriodDays when
// the file or the setting is missing, unreadable or not a positive integer.
int64_t CleanupPeriodDays(const std::string& claude_dir);

// Return a warning, lines ending in "\n", when Claude Code will delete some local logs the
// service does not hold within a week of `now_seconds` (Unix time), judged by their
// modification times `not_held_mtimes` (Unix time) and the cleanup period of `claude_dir`;
// empty when none will. The warning says how to keep them longer.
std::string CleanupWarning(const std::string& claude_dir, std::span<const int64_t> not_held_mtimes,
                           int64_t now_seconds);

// Return `path` as a word for /bin/sh: unchanged when it holds only characters the shell
// takes literally, else in single quotes.
std::string ShellQuote(const std::string& path);

}  // namespace wendry
