// The project and rule tools of the MCP server: their handlers and their rows of the table.
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "config/local_config.h"
#include "mcp/tools.h"

#include <fmt/format.h>

namespace wendry {
namespace {

// Decode a tool's one text argument `name`, which must be given and not empty.
Result<std::string> requiredText(const json::Value* args, std::string_view name) {
  std::string value;
  json::ObjectDecoder d;
  d.Field(name, value);
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  // A missing member leaves `value` as it was initialised, so leaving the argument out and sending
  // "" end in the same error.
  if (value.empty()) {
    return Fail(fmt::format("{} is required", name));
  }
  return value;
}

// Cache saves below ignore their errors: the service operation before them succeeded, and
// the cache is only a local record of it.

Result<std::string> callAddRule(ToolContext& ctx, const json::Value* args) {
  std::string project_id;
  std::string content;
  json::ObjectDecoder d;
  d.Field("project_id", project_id).Field("content", content);
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  // Both checks come before ctx.Service(), so an incomplete call is answered without any request
  // to the service.
  if (project_id.empty()) {
    return Fail("project_id is required");
  }
  if (content.empty()) {
    return Fail("content is required");
  }
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  // The service goes first and the cache follows only on success, so a rule the service refused is
  // not recorded locally.
  auto rule = (*api)->AddRule(project_id, content);
  if (!rule) {
    return std::unexpected(rule.error());
  }
  // Kept under the id the caller asked for, whatever the answer says.
  ctx.cache.AddRule(project_id, *rule);
  (void)ctx.cache.Save();
  // The answer is built from the rule the service returned, not from the `content` argument.
  json::Writer w = ToolTextWriter();
  WriteRule(w, *rule);
  return w.Take();
}

// Asks the service on each call and neither reads nor updates the cache. The answer is cut down to
// names and rule texts, for instance {"profiles":["p"],"project":{"name":"n"},"rules":null}.
Result<std::string> callGetRules(ToolContext& ctx, const json::Value* args) {
  auto project_id_arg = requiredText(args, "project_id");
  if (!project_id_arg) {
    return std::unexpected(project_id_arg.error());
  }
  // Refers into `project_id_arg`, which therefore has to stay alive and unmoved until the function
  // returns.
  const std::string& project_id = *project_id_arg;
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto answer = (*api)->GetRules(project_id);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  // Only the texts the model needs; an empty list reads as null.
  json::Writer w = ToolTextWriter();
  w.BeginObject();
  w.Key("profiles");
  // Tests two things: that the service sent a list, and that it has items. Dereferencing without
  // the first test would be undefined for a list that is not there.
  if (answer->profiles && !answer->profiles->empty()) {
    w.BeginArray();
    for (const Profile& p : *answer->profiles) {
      w.String(p.Name);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  // This EndObject closes only the inner project object; the outer one stays open until after the
  // rules.
  w.Key("project").BeginObject().Key("name").String(answer->project.Name).EndObject();
  w.Key("rules");
  if (answer->rules && !answer->rules->empty()) {
    w.BeginArray();
    for (const Rule& r : *answer->rules) {
      w.String(r.Content);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// Two identifiers are in play: the caller gives a name, but the cache entry goes under the ID the
// service returned. A second call that returns the same ID replaces that entry instead of adding
// another.
Result<std::string> callCreateProject(ToolContext& ctx, const json::Value* args) {
  auto name_arg = requiredText(args, "name");
  if (!name_arg) {
    return std::unexpected(name_arg.error());
  }
  const std::string& name = *name_arg;
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto project = (*api)->CreateProject(name);
  if (!project) {
    return std::unexpected(project.error());
  }
  ctx.cache.SetProject(project->ID, *project);
  (void)ctx.cache.Save();
  json::Writer w = ToolTextWriter();
  WriteProject(w, *project);
  return w.Take();
}

// The arguments are ignored, so whatever the client sends is accepted. Projects are added to the
// cache or replaced there, not removed: one that is no longer listed keeps its entry. The save
// comes once, after the loop, because each save rewrites the whole file.
Result<std::string> callListProjects(ToolContext& ctx, const json::Value*) {
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto projects = (*api)->ListProjects();
  if (!projects) {
    return std::unexpected(projects.error());
  }
  // Two layers are unwrapped: the Result, checked above, and the optional list inside it. A list
  // without a value is still a successful answer, so it skips this loop and the cache is saved all
  // the same.
  if (*projects) {
    for (const Project& p : **projects) {
      ctx.cache.SetProject(p.ID, p);
    }
  }
  (void)ctx.cache.Save();
  json::Writer w = ToolTextWriter();
  w.BeginObject().Key("projects");
  // Unlike in callGetRules, an empty list is kept apart from a missing one: the first is written
  // as [], the second as null.
  if (*projects) {
    w.BeginArray();
    for (const Project& p : **projects) {
      WriteProject(w, p);
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// Takes the project from GetCurrentProjectID, not from the caller, and has two outcomes: a rule on
// the linked project, or a suggestion when there is none. Both answer with a plain sentence and
// not with JSON.
Result<std::string> callImprove(ToolContext& ctx, const json::Value* args) {
  auto rule_arg = requiredText(args, "rule");
  if (!rule_arg) {
    return std::unexpected(rule_arg.error());
  }
  const std::string& rule = *rule_arg;
  std::string project_id = GetCurrentProjectID();
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  if (project_id.empty()) {
    // Returns before the cache code on purpose of the data's shape: the cache files rules under a
    // project ID, and here there is none. The text is only sent once the service has accepted the
    // suggestion.
    if (auto r = (*api)->AddSuggestion(rule, ""); !r) {
      return std::unexpected(r.error());
    }
    return fmt::format(
        "Project not linked. Rule added to incoming suggestions: {}\n\nUse /project <name> to "
        "link this directory to a project.",
        rule);
  }
  auto added = (*api)->AddRule(project_id, rule);
  if (!added) {
    return std::unexpected(added.error());
  }
  ctx.cache.AddRule(project_id, *added);
  (void)ctx.cache.Save();
  return fmt::format("Rule added to project: {}", rule);
}

// Works in a fixed order: find the project or create it, write the local file, then update the
// cache. If the file cannot be written, a project created just before remains on the service, and
// the cache is left untouched.
Result<std::string> callLinkProject(ToolContext& ctx, const json::Value* args) {
  std::string name;
  std::string create_if_missing;
  json::ObjectDecoder d;
  d.Field("name", name).Field("create_if_missing", create_if_missing);
  if (auto r = DecodeToolArguments(args, d); !r) {
    return std::unexpected(r.error());
  }
  if (name.empty()) {
    return Fail("name is required");
  }
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  auto projects = (*api)->ListProjects();
  if (!projects) {
    return std::unexpected(projects.error());
  }
  std::optional<Project> project;
  std::vector<std::string> names;
  if (*projects) {
    for (const Project& p : **projects) {
      // The match is exact, case included, and the first one wins: "app" against "App", "app",
      // "app" picks the second. The loop does not stop there, as it also gathers the names for the
      // message below.
      if (!project && p.Name == name) {
        project = p;
      }
      names.push_back(p.Name);
    }
  }
  if (!project) {
    // Only the exact text "true" creates; anything else leaves the choice to the user.
    if (create_if_missing != "true") {
      // Returned as ordinary text and not as a failure, so the model receives it as a tool result
      // and can pass the choice on. Projects a and b appear as [a b].
      return fmt::format(
          "Project '{}' not found. Available projects: [{}]\n\nUse create_if_missing: 'true' to "
          "create it.",
          name, Join(names, " "));
    }
    auto created = (*api)->CreateProject(name);
    if (!created) {
      return std::unexpected(created.error());
    }
    project = std::move(*created);
  }
  // This is the working directory of the server process, so the link applies to wherever the
  // server was started or has since moved to.
  auto cwd = WorkingDir();
  if (!cwd) {
    return std::unexpected(cwd.error().Wrap("failed to get working directory"));
  }
  // The file is given the project's ID, not its name. The ID comes from the service in both cases,
  // found or created.
  if (auto r = SaveLocalConfig(JoinPath(*cwd, kLocalConfigName), LocalConfig{project->ID}); !r) {
    return std::unexpected(r.error().Wrap("failed to save .wendry file"));
  }
  ctx.cache.SetProject(project->ID, *project);
  (void)ctx.cache.Save();
  return fmt::format("Linked to project '{}' (ID: {}). Created .wendry file.",
                                project->Name, project->ID);
}

// Leaves the cache alone, since a global rule belongs to no project and the cache has no place for
// one.
Result<std::string> callAddGlobalRule(ToolContext& ctx, const json::Value* args) {
  auto rule_arg = requiredText(args, "rule");
  if (!rule_arg) {
    return std::unexpected(rule_arg.error());
  }
  const std::string& rule = *rule_arg;
  auto api = ctx.Service();
  if (!api) {
    return std::unexpected(api.error());
  }
  if (auto r = (*api)->AddGlobalRule(rule); !r) {
    return std::unexpected(r.error());
  }
  return fmt::format("Global rule added: {}", rule);
}

}  // namespace

// The descriptions are read by the model that decides when to call a tool, so their wording
// is part of the interface.
std::span<const Tool> ProjectTools() {
  // Built on the first call and kept for the life of the program, which the returned span depends
  // on: it is a view, and MCPServer holds on to it. A row gives the name, description, parameters,
  // required parameters and handler, in that order. The required names must agree with the
  // handler's own checks; `create_if_missing`, for one, is declared but not required, and
  // callLinkProject accepts its absence.
  static const std::vector<Tool> tools = {
      {"add_rule",
       "Store a rule for a project. Use this when you learn a preference, notice a mistake, or "
       "want to remember something for future sessions.",
       {{"project_id", "string", "The project UUID to store the rule for"},
        {"content", "string",
         "The rule content to store (e.g., 'Authentication uses JWT tokens stored in httpOnly "
         "cookies')"}},
       {"project_id", "content"},
       callAddRule},
      {"get_rules",
       "Retrieve all stored rules for a project. Call this at the start of a session to load "
       "context about the project.",
       {{"project_id", "string", "The project UUID to retrieve rules for"}},
       {"project_id"},
       callGetRules},
      {"create_project",
       "Create a new project or get an existing one by name. Returns the project with its UUID.",
       {{"name", "string", "The project name (e.g., 'wendry', 'my-app')"}},
       {"name"},
       callCreateProject},
      {"list_projects", "List all projects for the authenticated user.", {}, {},
       callListProjects},
      {"improve",
       "Add a rule to the current project. If the project is not linked, adds to incoming "
       "suggestions and tells the user. Use /project to link first.",
       {{"rule", "string", "The rule to add to the project"}},
       {"rule"},
       callImprove},
      {"link_project",
       "Link the current directory to a Wendry project. Creates a .wendry file. If the project "
       "doesn't exist, prompts to create it.",
       {{"name", "string", "The project name to link to"},
        {"create_if_missing", "string", "Set to 'true' to create the project if it doesn't exist"}},
       {"name"},
       callLinkProject},
      {"add_global_rule",
       "Add a rule to the user's global profile. Global rules apply across all projects.",
       {{"rule", "string", "The rule to add to the global profile"}},
       {"rule"},
       callAddGlobalRule},
  };
  return tools;
}

}  // namespace wendry
