// The project and rule commands: `projects`, `project`, `rules`, `improve` and `global`.
#include "base/files.h"
#include "base/options.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "commands/handlers.h"
#include "config/local_config.h"
#include "service/api_client.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {
namespace {

// Service answers can end up in the message; a terminal is shown their controls inert.
void PrintError(const Error& error) {
  PrintShown(stderr, "Error: {}\n", error.message);
}

// Parse `args` with a parser of no options; return -1 to go on, else the exit status.
int ParseNoOptions(const char* name, Args args, std::vector<std::string>& positional) {
  OptionParser parser(name);
  int status = OptionParser::ExitStatus(parser.Parse(args));
  // The arguments are taken out before returning because the parser is local to this function.
  // They are filled in even when the status tells the caller to stop.
  positional = parser.Args();
  return status;
}

// Run a command that takes one rule, the positional arguments joined by single spaces (so
// that an unquoted `improve Always use early returns` keeps every word): print `usage` when
// the rule is missing, else make a client and `run` with both.
int RunRuleCommand(const char* name, Args args, std::string_view usage,
                   const std::function<int(const std::string&, APIClient&)>& run) {
  std::vector<std::string> positional;
  if (int status = ParseNoOptions(name, args, positional); status >= 0) {
    return status;
  }
  // Checked before the client is made, so a call without a rule gets the usage text even where
  // APIClient::New would fail.
  if (positional.empty()) {
    fmt::print(stderr, "{}", usage);
    return 1;
  }
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  // The client belongs to this function and is lent to `run` by reference, so a callback must not
  // keep it after returning.
  return run(Join(positional, " "), *client);
}

}  // namespace

int runProjects(Args args) {
  std::vector<std::string> positional;
  if (int status = ParseNoOptions("projects", args, positional); status >= 0) {
    return status;
  }
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  auto projects = client->ListProjects();
  if (!projects) {
    PrintError(projects.error());
    return 1;
  }
  // Two layers are checked: the call itself succeeded above, but the list inside may be absent or
  // empty, and both count as no projects.
  if (!*projects || (*projects)->empty()) {
    fmt::print("No projects found.\n");
    return 0;
  }
  for (const Project& p : **projects) {
    PrintShown(stdout, "- {} ({})\n", p.Name, p.ID);
  }
  return 0;
}

// Finds the project by name, creates it if asked, and writes the link last, so a failure in an
// earlier step leaves the directory's link as it was.
int runProject(Args args) {
  OptionParser parser("project");
  bool create = false;
  parser.Bool("create", &create, "Create the project if it doesn't exist");
  parser.Operands("the name", "NAME");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (parser.Args().empty()) {
    fmt::print(stderr,
               "Usage: wendry project [--create] <name>\n\n"
               "Links the current directory to a Wendry project.\n");
    return 1;
  }
  // Just the first operand is the name, so one with spaces needs quotes, unlike the rule text of
  // `improve`. The reference points into `parser`, which must outlive it.
  const std::string& name = parser.Args()[0];

  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  auto projects = client->ListProjects();
  if (!projects) {
    PrintError(projects.error());
    return 1;
  }
  // An absent list becomes an empty one, so the search and the listing below need no separate
  // check.
  const std::vector<Project> list = projects->value_or(std::vector<Project>{});

  std::optional<Project> linked;
  for (const Project& p : list) {
    // The comparison is exact and case-sensitive, and the first match wins if two projects share a
    // name.
    if (p.Name == name) {
      linked = p;
      break;
    }
  }
  // Without --create an unknown name changes nothing: the known names are listed to help spot a
  // typing mistake, and the status is 1.
  if (!linked && !create) {
    std::string message = fmt::format("Project '{}' not found.\n\nAvailable projects:\n", name);
    for (const Project& p : list) {
      message += fmt::format("  - {}\n", p.Name);
    }
    message += "\nUse --create to create a new project.\n";
    WriteShown(stderr, message);
    return 1;
  }
  // Creation is reached when the search found nothing, so --create with an existing name links to
  // that project and makes no second one. After this block `linked` holds a value on every path,
  // which the code below relies on.
  if (!linked) {
    auto created = client->CreateProject(name);
    if (!created) {
      PrintShown(stderr, "Error creating project: {}\n", created.error().message);
      return 1;
    }
    PrintShown(stdout, "Created project '{}'\n", name);
    linked = std::move(*created);
  }

  // The link always goes into the working directory itself, even below an existing link,
  // so that this directory can point at a project of its own.
  auto wd = WorkingDir();
  if (!wd) {
    PrintError(wd.error());
    return 1;
  }
  // The file records the project's ID and not its name; the name is used for the message below.
  if (auto saved = SaveLocalConfig(*wd + "/" + kLocalConfigName, LocalConfig{linked->ID}); !saved) {
    fmt::print(stderr, "Error saving .wendry file: {}\n", saved.error().message);
    return 1;
  }
  PrintShown(stdout, "Linked to project '{}' (ID: {})\n", linked->Name, linked->ID);
  return 0;
}

// An ID given as an argument takes precedence over the directory's link, so the rules of another
// project can be shown without relinking.
int runRules(Args args) {
  std::vector<std::string> positional;
  if (int status = ParseNoOptions("rules", args, positional); status >= 0) {
    return status;
  }
  // Checked before the configuration is loaded: without an id there is nothing to ask.
  std::string id = positional.empty() ? GetCurrentProjectID() : positional[0];
  if (id.empty()) {
    fmt::print(stderr,
               "No project linked. Use 'wendry project <name>' to link first,\n"
               "or provide a project ID: wendry rules <project-id>\n");
    return 1;
  }
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  auto answer = client->GetRules(id);
  if (!answer) {
    PrintError(answer.error());
    return 1;
  }
  // The whole answer is gathered in one string and written at the end through WriteShown, so names
  // and rule texts from the service pass through it together.
  std::string out = fmt::format("Project: {}\n", answer->project.Name);
  const auto profiles = answer->profiles.value_or(std::vector<Profile>{});
  // The profile heading is left out when there are no profiles, while the rules heading below is
  // printed regardless: an answer with neither gives the project line, "Rules (0):" and "  (no
  // rules)".
  if (!profiles.empty()) {
    out += fmt::format("Profiles ({}):\n", profiles.size());
    for (const Profile& p : profiles) {
      out +=
          p.IsGlobal ? fmt::format("  - {} (global)\n", p.Name) : fmt::format("  - {}\n", p.Name);
    }
  }
  const auto rules = answer->rules.value_or(std::vector<Rule>{});
  out += fmt::format("Rules ({}):\n", rules.size());
  for (const Rule& r : rules) {
    out += fmt::format("  - {}\n", r.Content);
  }
  if (rules.empty()) {
    out += "  (no rules)\n";
  }
  WriteShown(stdout, out);
  return 0;
}

// The directory's link decides where the rule goes: to the linked project, or to the incoming
// suggestions when there is none. Both count as success, and the printed message tells them apart.
int runImprove(Args args) {
  return RunRuleCommand("improve", args,
                        "Usage: wendry improve <rule>\n\n"
                        "Adds a rule to the current project.\n"
                        "If no project is linked, adds to incoming suggestions.\n",
                        [](const std::string& rule, APIClient& client) {
                          std::string project_id = GetCurrentProjectID();
                          if (!project_id.empty()) {
                            // A failure here ends the command with 1; it does not fall back to the
                            // suggestions, which are for an unlinked directory.
                            if (auto added = client.AddRule(project_id, rule); !added) {
                              PrintError(added.error());
                              return 1;
                            }
                            PrintShown(stdout, "Rule added to project: {}\n", rule);
                            return 0;
                          }
                          if (auto added = client.AddSuggestion(rule, ""); !added) {
                            PrintError(added.error());
                            return 1;
                          }
                          fmt::print(
                              "Project not linked. Rule added to incoming suggestions.\n"
                              "Use 'wendry project <name>' to link this directory to a "
                              "project.\n");
                          return 0;
                        });
}

// Does not look up the directory's link, so it behaves the same in a linked and an unlinked
// directory.
int runGlobal(Args args) {
  return RunRuleCommand("global", args,
                        "Usage: wendry global <rule>\n\n"
                        "Adds a rule to your global profile.\n"
                        "Global rules apply across all projects.\n",
                        [](const std::string& rule, APIClient& client) {
                          if (auto added = client.AddGlobalRule(rule); !added) {
                            PrintError(added.error());
                            return 1;
                          }
                          PrintShown(stdout, "Global rule added: {}\n", rule);
                          return 0;
                        });
}

}  // namespace wendry
