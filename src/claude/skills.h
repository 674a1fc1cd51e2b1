// Skills and agents from the service, their SKILL.md / AGENT.md files, and the item
// directory check shared by the commands and the MCP tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace wendry {

struct Skill {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> ActivationTriggers;
  std::string Content;
  bool IsBuiltin = false;

  std::string BuildSkillFile() const;
};

struct Agent {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Model;
  std::string Content;
  bool IsBuiltin = false;

  std::string BuildAgentFile() const;
};

// GET /api/skills (/api/agents): "failed to create request: %w", "failed to send request:
// %w", "API returned status %d", "failed to parse response: %w". A JSON null gives an
// absent list.
Result<std::optional<std::vector<Skill>>> fetchSkills(const Config& config);
Result<std::optional<std::vector<Agent>>> fetchAgents(const Config& config);

// Return the directory of item `name` inside `target_dir`; fails (kBadInput) when the joined
// and cleaned path does not lie inside it ("", ".", "..", "../x").
Result<std::string> ItemDir(std::string_view target_dir, std::string_view name);

// Create the item directory (0755, parents included) and write `file_name` in it (0644 when
// created); return the file's path. Used by the commands and the MCP tools alike.
Result<std::string> WriteItemFile(const std::string& item_dir, std::string_view file_name,
                                  std::string_view text);

}  // namespace wendry
