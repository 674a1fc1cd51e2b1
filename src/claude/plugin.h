// Our Claude Code plugin: downloaded as a signed archive from the download server, its
// commands, skills and hook scripts copied into the Claude Code directory, its hooks and MCP
// server registered, and the installed version recorded in a marker file so that the
// installation runs again only when this program's version changes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

// Return `wendry-plugin-version` in the Claude Code directory.
Result<std::string> GetVersionMarkerPath();

// Return whether the marker is missing, unreadable or differs in any byte from this
// build's version text.
bool NeedsPluginInstall();

// Install the plugin when NeedsPluginInstall says so.
Result<void> EnsurePluginInstalled(std::FILE* log);

// Download, verify and install the plugin, writing its progress ("Installing plugin...",
// " done") and the warnings of the hook and MCP registration to `log`. On failure the
// marker is left as it was, so the next run tries again.
Result<void> InstallPlugin(std::FILE* log);

// Whether `name`, a directory in the Claude Code directory's `kind_dir` ("skills" or
// "agents"), is an item our plugin installs there (plugin/skills/wendry). Those are not the
// account's items: `skills sync` never takes them for orphans.
bool IsPluginItem(std::string_view kind_dir, std::string_view name);

// Copy the tree under `src` into the existing directory `dst`: directories 0755, files
// 0644 where created, same-named files replaced. A missing `src` copies nothing.
Result<void> copyDir(const std::string& src, const std::string& dst);

}  // namespace wendry
