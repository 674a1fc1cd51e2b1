// Our Claude Code plugin: taken from the copy installed with this executable, or else
// downloaded as a signed archive from the download server; its commands, skills and hook
// scripts copied into the Claude Code directory, its hooks and MCP server registered, and the
// installed version recorded in a marker file so that the installation runs again only when
// this program's version changes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

// Where an installed program keeps its own copy of the plugin, relative to the directory of
// the executable (its path with symbolic links resolved): PREFIX/bin/wendry finds
// PREFIX/share/wendry/plugin. The copy holds a `VERSION` file with the version text of the
// build it was installed with.
inline constexpr char kShippedPluginDir[] = "../share/wendry/plugin";

// Return the plugin copy that belongs to the running executable: the directory above when
// its VERSION is this build's version text (one trailing line feed allowed), else "" (no
// copy, or one left by another version, as after `wendry update` replaced the executable).
std::string ShippedPluginDir();

// Return `wendry-plugin-version` in the Claude Code directory.
Result<std::string> GetVersionMarkerPath();

// Return whether the marker is missing, unreadable or differs in any byte from this
// build's version text.
bool NeedsPluginInstall();

// How long a download of the plugin may take.
enum class PluginFetch {
  // Before a command: the command (`wendry mcp` under Claude Code above all) must not wait
  // long for a download server that does not answer.
  kAutomatic,
  // Asked for: `wendry plugin`, the installer's entry point, the end of a self-update.
  kRequested,
};

// Install the plugin, as a command's automatic check, when NeedsPluginInstall says so.
Result<void> EnsurePluginInstalled(std::FILE* log);

// Install the plugin from ShippedPluginDir(), or when there is none download and verify it,
// writing the progress ("Installing plugin...", " done") and the warnings of the hook and MCP
// registration to `log`. Either way the plugin is staged in a temporary directory first
// (links, devices and FIFOs left out), so a plugin that cannot be read or unpacked leaves the
// Claude Code directory as it was. On failure the marker is left as it was, so the next run
// tries again.
Result<void> InstallPlugin(std::FILE* log, PluginFetch fetch);

// Whether `name`, a directory in the Claude Code directory's `kind_dir` ("skills" or
// "agents"), is an item our plugin installs there (plugin/skills/wendry). Those are not the
// account's items: `skills sync` never takes them for orphans.
bool IsPluginItem(std::string_view kind_dir, std::string_view name);

// Copy the tree under `src` into the existing directory `dst`: directories 0755, files
// 0644 where created, same-named files replaced, anything but regular files and directories
// (symbolic links above all) skipped. A missing `src` copies nothing.
Result<void> copyDir(const std::string& src, const std::string& dst);

}  // namespace wendry
