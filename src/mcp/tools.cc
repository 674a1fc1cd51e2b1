#include "mcp/tools.h"

#include "base/json.h"

#include <algorithm>
#include <array>

namespace wendry {
namespace {

// The descriptions are read by the model that decides when to call a tool, so their wording
// is part of the interface.
const std::array<Tool, 10>& catalogue() {
  static const std::array<Tool, 10> tools = {{
      {"add_rule",
       "Store a rule for a project. Use this when you learn a preference, notice a mistake, or "
       "want to remember something for future sessions.",
       {{"project_id", "string", "The project UUID to store the rule for"},
        {"content", "string",
         "The rule content to store (e.g., 'Authentication uses JWT tokens stored in httpOnly "
         "cookies')"}},
       {"project_id", "content"}},
      {"get_rules",
       "Retrieve all stored rules for a project. Call this at the start of a session to load "
       "context about the project.",
       {{"project_id", "string", "The project UUID to retrieve rules for"}},
       {"project_id"}},
      {"create_project",
       "Create a new project or get an existing one by name. Returns the project with its UUID.",
       {{"name", "string", "The project name (e.g., 'wendry', 'my-app')"}},
       {"name"}},
      {"list_projects", "List all projects for the authenticated user.", {}, {}},
      {"improve",
       "Add a rule to the current project. If the project is not linked, adds to incoming "
       "suggestions and tells the user. Use /project to link first.",
       {{"rule", "string", "The rule to add to the project"}},
       {"rule"}},
      {"link_project",
       "Link the current directory to a Wendry project. Creates a .wendry file. If the project "
       "doesn't exist, prompts to create it.",
       {{"name", "string", "The project name to link to"},
        {"create_if_missing", "string", "Set to 'true' to create the project if it doesn't exist"}},
       {"name"}},
      {"add_global_rule",
       "Add a rule to the user's global profile. Global rules apply across all projects.",
       {{"rule", "string", "The rule to add to the global profile"}},
       {"rule"}},
      {"sync",
       "Get pre-signed URLs for uploading session files to storage. Returns URLs that can be used "
       "with curl to upload files directly. Files that already exist with the same size are "
       "skipped.",
       {{"files", "array",
         "List of files to sync. Each item should be an object with: 'path' (local file path), "
         "'size' (file size in bytes), 'title' (session title), 'message_count' (number of "
         "messages), and optional: 'excerpt', 'tool', 'model', 'duration_minutes', "
         "'input_tokens', 'output_tokens', 'tags', 'session_date' (RFC3339 format)."}},
       {"files"}},
      {"sync_skills",
       "Sync skills to the user's local Claude Code installation. Fetches all available skills "
       "(builtin + user's custom skills) and writes them to ~/.claude/skills/.",
       {},
       {}},
      {"sync_agents",
       "Sync agents to the user's local Claude Code installation. Fetches all available agents "
       "(builtin + user's custom agents) and writes them to ~/.claude/agents/.",
       {},
       {}},
  }};
  return tools;
}

void writeTool(json::Writer& w, const Tool& tool) {
  w.BeginObject();
  w.Key("name").String(tool.Name);
  w.Key("description").String(tool.Description);
  w.Key("inputSchema").BeginObject();
  w.Key("type").String("object");
  // The properties form a map, so they go out sorted by name whatever the declared order.
  std::vector<const Property*> props;
  for (const Property& p : tool.Properties) {
    props.push_back(&p);
  }
  std::sort(props.begin(), props.end(),
            [](const Property* a, const Property* b) { return a->Name < b->Name; });
  w.Key("properties").BeginObject();
  for (const Property* p : props) {
    w.Key(p->Name).BeginObject();
    w.Key("type").String(p->Type);
    w.Key("description").String(p->Description);
    w.EndObject();
  }
  w.EndObject();
  if (!tool.Required.empty()) {
    w.Key("required").BeginArray();
    for (const std::string& r : tool.Required) {
      w.String(r);
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::span<const Tool> ToolCatalogue() {
  return catalogue();
}

const std::string& ToolsListResultJSON() {
  static const std::string text = [] {
    json::WriterOptions options;
    options.escape_line_separators = true;
    json::Writer w(options);
    w.BeginObject();
    w.Key("tools").BeginArray();
    for (const Tool& tool : catalogue()) {
      writeTool(w, tool);
    }
    w.EndArray();
    w.EndObject();
    return w.Take();
  }();
  return text;
}

}  // namespace wendry
