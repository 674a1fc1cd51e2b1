// The project and rule tools of the MCP server, and the service calls behind them.
#include "base/files.h"
#include "config/local_config.h"
#include "mcp/server.h"

#include <fmt/format.h>

namespace wendry {
namespace {

json::ObjectDecoder::Setter text(std::string& out) {
  return [&out](const json::Value& v) { return json::ReadString(v, out); };
}

// Decode a tool's one text argument `name`, which must be given and not empty.
Result<std::string> requiredText(const json::Value* args, std::string_view name) {
  std::string value;
  json::ObjectDecoder d;
  d.Field(name, text(value));
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  if (value.empty()) {
    return Fail(fmt::format("{} is required", name));
  }
  return value;
}

ToolCallResult textResult(std::string text) {
  return ToolCallResult{std::move(text)};
}

// Names printed as a list, "[a b]", "[]" when there are none.
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += names[i];
  }
  out += ']';
  return out;
}

}  // namespace

Result<std::optional<std::vector<CachedProject>>> MCPServer::apiListProjects() {
  if (auto r = requireLogin(); !r) {
    return std::unexpected(r.error());
  }
  return ListProjectsWith(config_);
}

Result<CachedProject> MCPServer::apiCreateProject(std::string_view name) {
  if (auto r = requireLogin(); !r) {
    return std::unexpected(r.error());
  }
  return CreateProjectWith(config_, name);
}

Result<RulesAnswer> MCPServer::apiGetRules(std::string_view project_id) {
  if (auto r = requireLogin(); !r) {
    return std::unexpected(r.error());
  }
  return GetRulesWith(config_, project_id);
}

Result<CachedRule> MCPServer::apiAddRule(std::string_view project_id, std::string_view content) {
  if (auto r = requireLogin(); !r) {
    return std::unexpected(r.error());
  }
  return AddRuleWith(config_, project_id, content);
}

Result<void> MCPServer::apiAddGlobalRule(std::string_view content) {
  if (auto r = requireLogin(); !r) {
    return r;
  }
  return AddGlobalRuleWith(config_, content);
}

Result<void> MCPServer::apiImprove(std::string_view rule, std::string_view project_id) {
  if (auto r = requireLogin(); !r) {
    return r;
  }
  return AddSuggestionWith(config_, rule, project_id);
}

// Cache saves below ignore their errors: the service operation before them succeeded, and
// the cache is only a local record of it.

Result<ToolCallResult> MCPServer::callAddRule(const json::Value* args) {
  std::string project_id;
  std::string content;
  json::ObjectDecoder d;
  d.Field("project_id", text(project_id)).Field("content", text(content));
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  if (project_id.empty()) {
    return Fail("project_id is required");
  }
  if (content.empty()) {
    return Fail("content is required");
  }
  auto rule = apiAddRule(project_id, content);
  if (!rule) {
    return std::unexpected(rule.error());
  }
  // Kept under the id the caller asked for, whatever the answer says.
  cache_.AddRule(project_id, *rule);
  (void)cache_.Save();
  json::Writer w = ToolTextWriter();
  WriteRule(w, *rule);
  return textResult(w.Take());
}

Result<ToolCallResult> MCPServer::callGetRules(const json::Value* args) {
  auto project_id_arg = requiredText(args, "project_id");
  if (!project_id_arg) {
    return std::unexpected(project_id_arg.error());
  }
  const std::string& project_id = *project_id_arg;
  auto answer = apiGetRules(project_id);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Only the texts the model needs; an empty list reads as null.
  json::Writer w = ToolTextWriter();
  w.BeginObject();
  w.Key("profiles");
  if (answer->profiles && !answer->profiles->empty()) {
    w.BeginArray();
    for (const APIProfile& p : *answer->profiles) {
      w.String(p.Name);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("project").BeginObject().Key("name").String(answer->project.Name).EndObject();
  w.Key("rules");
  if (answer->rules && !answer->rules->empty()) {
    w.BeginArray();
    for (const CachedRule& r : *answer->rules) {
      w.String(r.Content);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return textResult(w.Take());
}

Result<ToolCallResult> MCPServer::callCreateProject(const json::Value* args) {
  auto name_arg = requiredText(args, "name");
  if (!name_arg) {
    return std::unexpected(name_arg.error());
  }
  const std::string& name = *name_arg;
  auto project = apiCreateProject(name);
  if (!project) {
    return std::unexpected(project.error());
  }
  cache_.SetProject(project->ID, *project);
  (void)cache_.Save();
  json::Writer w = ToolTextWriter();
  WriteProject(w, *project);
  return textResult(w.Take());
}

Result<ToolCallResult> MCPServer::callListProjects() {
  auto projects = apiListProjects();
  if (!projects) {
    return std::unexpected(projects.error());
  }
  if (*projects) {
    for (const CachedProject& p : **projects) {
      cache_.SetProject(p.ID, p);
    }
  }
  (void)cache_.Save();
  json::Writer w = ToolTextWriter();
  w.BeginObject().Key("projects");
  if (*projects) {
    w.BeginArray();
    for (const CachedProject& p : **projects) {
      WriteProject(w, p);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return textResult(w.Take());
}

Result<ToolCallResult> MCPServer::callImprove(const json::Value* args) {
  auto rule_arg = requiredText(args, "rule");
  if (!rule_arg) {
    return std::unexpected(rule_arg.error());
  }
  const std::string& rule = *rule_arg;
  std::string project_id = GetCurrentProjectID();
  if (project_id.empty()) {
    if (auto r = apiImprove(rule, ""); !r) {
      return std::unexpected(r.error());
    }
    return textResult(fmt::format(
        "Project not linked. Rule added to incoming suggestions: {}\n\nUse /project <name> to "
        "link this directory to a project.",
        rule));
  }
  auto added = apiAddRule(project_id, rule);
  if (!added) {
    return std::unexpected(added.error());
  }
  cache_.AddRule(project_id, *added);
  (void)cache_.Save();
  return textResult(fmt::format("Rule added to project: {}", rule));
}

Result<ToolCallResult> MCPServer::callLinkProject(const json::Value* args) {
  std::string name;
  std::string create_if_missing;
  json::ObjectDecoder d;
  d.Field("name", text(name)).Field("create_if_missing", text(create_if_missing));
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  if (name.empty()) {
    return Fail("name is required");
  }
  auto projects = apiListProjects();
  if (!projects) {
    return std::unexpected(projects.error());
  }
  std::optional<CachedProject> project;
  std::vector<std::string> names;
  if (*projects) {
    for (const CachedProject& p : **projects) {
      if (!project && p.Name == name) {
        project = p;
      }
      names.push_back(p.Name);
    }
  }
  if (!project) {
    // Only the exact text "true" creates; anything else leaves the choice to the user.
    if (create_if_missing != "true") {
      return textResult(fmt::format(
          "Project '{}' not found. Available projects: {}\n\nUse create_if_missing: 'true' to "
          "create it.",
          name, listText(names)));
    }
    auto created = apiCreateProject(name);
    if (!created) {
      return std::unexpected(created.error());
    }
    project = std::move(*created);
  }
  auto cwd = WorkingDir();
  if (!cwd) {
    return std::unexpected(cwd.error().Wrap("failed to get working directory"));
  }
  if (auto r = SaveLocalConfig(JoinPath(*cwd, kLocalConfigName), LocalConfig{project->ID}); !r) {
    return std::unexpected(r.error().Wrap("failed to save .wendry file"));
  }
  cache_.SetProject(project->ID, *project);
  (void)cache_.Save();
  return textResult(fmt::format("Linked to project '{}' (ID: {}). Created .wendry file.",
                                project->Name, project->ID));
}

Result<ToolCallResult> MCPServer::callAddGlobalRule(const json::Value* args) {
  auto rule_arg = requiredText(args, "rule");
  if (!rule_arg) {
    return std::unexpected(rule_arg.error());
  }
  const std::string& rule = *rule_arg;
  if (auto r = apiAddGlobalRule(rule); !r) {
    return std::unexpected(r.error());
  }
  return textResult(fmt::format("Global rule added: {}", rule));
}

}  // namespace wendry
