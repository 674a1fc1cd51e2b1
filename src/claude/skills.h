// The account's skills and agents as files: their SKILL.md / AGENT.md texts, and the item
// directory checks shared by the commands and the MCP tools.
#pragma once

#include "base/error.h"
#include "service/api_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

// Return the SKILL.md (AGENT.md) text of an item: YAML front matter, then its content.
std::string BuildSkillFile(const Skill& skill);
std::string BuildAgentFile(const Agent& agent);

// Return the directory of item `name` inside `target_dir`; fails (kBadInput) when the joined
// and cleaned path does not lie inside it ("", ".", "..", "../x") or the name holds a NUL byte.
Result<std::string> ItemDir(std::string_view target_dir, std::string_view name);

// Create the item directory (0755, parents included) and write `file_name` in it (0644 when
// created); return the file's path. Used by the commands and the MCP tools alike.
Result<std::string> WriteItemFile(const std::string& item_dir, std::string_view file_name,
                                  std::string_view text);

// Return the list as `--json` prints it: two-space indented, absent optional fields left out,
// an absent list as null (no final line break).
std::string SkillsJSON(const std::optional<std::vector<Skill>>& skills);
std::string AgentsJSON(const std::optional<std::vector<Agent>>& agents);

// Return the names of the directories directly inside `target_dir`, in name order; plain
// files and symbolic links are left out. A missing `target_dir` gives an empty list.
Result<std::vector<std::string>> ListLocalItemDirs(const std::string& target_dir);

// Return the entries of `local_dirs` that hold no fetched item, sorted by bytes. A local
// directory is kept when an item's name, cleaned, is that directory or lies below it (`a`
// for an item named `a/b`); names that would be refused protect nothing.
std::vector<std::string> FindOrphans(const std::vector<std::string>& item_names,
                                     const std::vector<std::string>& local_dirs);

// Remove the directory `name` directly inside `target_dir` with everything in it. Refuses
// (kBadInput) a name that is not a direct child and an entry that is not a real directory
// (a symbolic link is never followed). A missing entry is success.
Result<void> RemoveOrphanDir(const std::string& target_dir, std::string_view name);

}  // namespace wendry
