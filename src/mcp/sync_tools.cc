// The MCP server's sync tools: registering session files for upload (the client uploads
// them), and writing the account's skills and agents into Claude Code's directory.
#include "base/files.h"
#include "claude/skills.h"
#include "mcp/server.h"

#include <fmt/format.h>

namespace wendry {
namespace {

Result<void> decodeFiles(const json::Value& v, std::vector<SyncFileInput>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) {
    return Fail("cannot decode " + std::string(v.TypeName()) + " as the files list",
                ErrorKind::kBadInput);
  }
  out.clear();
  for (const json::Value& item : v.as_array()) {
    SyncFileInput file;
    if (auto r = DecodeSyncFileInput(item, file); !r) {
      return r;
    }
    out.push_back(std::move(file));
  }
  return {};
}

// Write each item to <target>/<name>/<file_name>. Items whose name leaves the target
// directory, or that fail to write, are listed and skipped; nothing is ever deleted.
template <typename Item, typename Build>
Result<ToolCallResult> writeItems(const std::vector<Item>& items, std::string_view kind,
                                  std::string_view file_name, Build build) {
  if (items.empty()) {
    return ToolCallResult{fmt::format("No {} to sync", kind)};
  }
  auto claude_dir = GetClaudeDir();
  if (!claude_dir) {
    return std::unexpected(claude_dir.error().Wrap("failed to find Claude directory"));
  }
  std::string target = JoinPath(*claude_dir, kind);
  if (auto r = MkdirAll(target, 0755); !r) {
    return std::unexpected(r.error().Wrap(fmt::format("failed to create {} directory", kind)));
  }
  size_t synced = 0;
  std::vector<std::string> errors;
  for (const Item& item : items) {
    auto dir = ItemDir(target, item.Name);
    if (!dir) {
      errors.push_back(fmt::format("{}: {}", item.Name, dir.error().message));
      continue;
    }
    if (auto r = WriteItemFile(*dir, file_name, build(item)); !r) {
      errors.push_back(fmt::format("{}: {}", item.Name, r.error().message));
      continue;
    }
    ++synced;
  }
  std::string text = fmt::format("Synced {}/{} {} to {}", synced, items.size(), kind, target);
  if (!errors.empty()) {
    text += "\nErrors:\n";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) {
        text += '\n';
      }
      text += errors[i];
    }
  }
  return ToolCallResult{std::move(text)};
}

}  // namespace

Result<std::optional<std::vector<SyncFileResult>>> MCPServer::apiSync(
    const std::vector<SyncFileInput>& files) {
  if (auto r = requireLogin(); !r) {
    return std::unexpected(r.error());
  }
  // Unlike the sync command, any status below 400 counts as success here.
  auto body = ServiceRequest(config_, "POST", "/api/sync", EncodeSyncRequest(files));
  if (!body) {
    return std::unexpected(body.error());
  }
  auto results = DecodeSyncResponse(*body);
  if (!results) {
    return std::unexpected(results.error().Wrap("failed to parse sync results"));
  }
  return std::move(*results);
}

Result<ToolCallResult> MCPServer::callSync(const json::Value* args) {
  std::vector<SyncFileInput> files;
  json::ObjectDecoder d;
  d.Field("files", [&files](const json::Value& v) { return decodeFiles(v, files); });
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  if (files.empty()) {
    return Fail("files array is required");
  }
  // Nothing is sent unless every entry names a title and a message count.
  for (const SyncFileInput& f : files) {
    if (f.Title.empty()) {
      return Fail("title is required for file: " + f.Path);
    }
    if (f.MessageCount == 0) {
      return Fail("message_count is required for file: " + f.Path);
    }
  }
  auto results = apiSync(files);
  if (!results) {
    return std::unexpected(results.error());
  }
  json::Writer w = ToolTextWriter();
  if (*results) {
    w.BeginArray();
    for (const SyncFileResult& r : **results) {
      WriteSyncFileResult(w, r);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  return ToolCallResult{w.Take()};
}

Result<ToolCallResult> MCPServer::callSyncSkills() {
  // With no API key the fetch itself fails, and is reported like any other fetch failure.
  auto skills = fetchSkills(config_);
  if (!skills) {
    return std::unexpected(skills.error().Wrap("failed to fetch skills"));
  }
  return writeItems(skills->value_or(std::vector<Skill>{}), "skills", "SKILL.md",
                    [](const Skill& s) { return s.BuildSkillFile(); });
}

Result<ToolCallResult> MCPServer::callSyncAgents() {
  auto agents = fetchAgents(config_);
  if (!agents) {
    return std::unexpected(agents.error().Wrap("failed to fetch agents"));
  }
  return writeItems(agents->value_or(std::vector<Agent>{}), "agents", "AGENT.md",
                    [](const Agent& a) { return a.BuildAgentFile(); });
}

}  // namespace wendry
