// The MCP server's sync tools: registering session files for upload (the client uploads
// them), and writing the account's skills and agents into Claude Code's directory.
#include "base/files.h"
#include "base/paths.h"
#include "claude/skills.h"
#include "mcp/tools.h"
#include "session/summary_cache.h"

#include <fmt/format.h>

#include <unordered_map>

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
Result<std::string> writeItems(const std::vector<Item>& items, std::string_view kind,
                                  std::string_view file_name, Build build) {
  if (items.empty()) {
    return fmt::format("No {} to sync", kind);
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
  return text;
}

Result<std::string> callSync(ToolContext& ctx, const json::Value* args) {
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
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  // A log this server can read is registered at its redacted size and uploaded from here,
  // redacted: an upload address handed out for it would send its secrets as they are.
  std::unordered_map<std::string, int64_t> redacted;
  std::vector<std::string> paths;
  for (const SyncFileInput& f : files) {
    paths.push_back(f.Path);
  }
  auto summaries = SummariseLogs(StatSessionLogs(paths), nullptr, ScanOptions{.FindSecrets = true});
  for (size_t i = 0; i < files.size(); ++i) {
    if (summaries[i]) {
      files[i].Size = summaries[i]->RedactedBytes;
      redacted.emplace(files[i].Path, summaries[i]->RedactedBytes);
    }
  }
  // Unlike the sync command, any status below 400 counts as success here.
  auto results = (*api)->RequestUploads(files);
  if (!results) {
    return std::unexpected(results.error());
  }
  if (*results) {
    for (SyncFileResult& r : **results) {
      auto it = redacted.find(r.Path);
      if (it == redacted.end() || r.Skipped || r.URL.empty()) {
        continue;
      }
      auto sent = (*api)->UploadRedacted(r.Path, it->second, r.URL);
      r.URL.clear();  // claimed here, by the upload or its failure
      r.ExpiresAt.clear();
      r.Reason = sent ? "uploaded with its secrets redacted" : "upload failed: " + sent.error().message;
    }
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
  return w.Take();
}

Result<std::string> callSyncSkills(ToolContext& ctx, const json::Value*) {
  // With no API key the fetch itself fails, and is reported like any other fetch failure.
  auto skills = ctx.client.FetchSkills();
  if (!skills) {
    return std::unexpected(skills.error().Wrap("failed to fetch skills"));
  }
  return writeItems(skills->value_or(std::vector<Skill>{}), "skills", "SKILL.md",
                    [](const Skill& s) { return BuildSkillFile(s); });
}

Result<std::string> callSyncAgents(ToolContext& ctx, const json::Value*) {
  auto agents = ctx.client.FetchAgents();
  if (!agents) {
    return std::unexpected(agents.error().Wrap("failed to fetch agents"));
  }
  return writeItems(agents->value_or(std::vector<Agent>{}), "agents", "AGENT.md",
                    [](const Agent& a) { return BuildAgentFile(a); });
}

}  // namespace

std::span<const Tool> SyncTools() {
  static const std::vector<Tool> tools = {
      {"sync",
       // The catalogue's text is what Claude Code has always been given; the results of files
       // this server uploads itself, redacted, say so.
       "Get pre-signed URLs for uploading session files to storage. Returns URLs that can be used "
       "with curl to upload files directly. Files that already exist with the same size are "
       "skipped.",
       {{"files", "array",
         "List of files to sync. Each item should be an object with: 'path' (local file path), "
         "'size' (file size in bytes), 'title' (session title), 'message_count' (number of "
         "messages), and optional: 'excerpt', 'tool', 'model', 'duration_minutes', "
         "'input_tokens', 'output_tokens', 'tags', 'session_date' (RFC3339 format)."}},
       {"files"},
       callSync},
      {"sync_skills",
       "Sync skills to the user's local Claude Code installation. Fetches all available skills "
       "(builtin + user's custom skills) and writes them to ~/.claude/skills/.",
       {},
       {},
       callSyncSkills},
      {"sync_agents",
       "Sync agents to the user's local Claude Code installation. Fetches all available agents "
       "(builtin + user's custom agents) and writes them to ~/.claude/agents/.",
       {},
       {},
       callSyncAgents},
  };
  return tools;
}

}  // namespace wendry
