// The `skills` and `agents` commands: list the account's items, or write them into Claude
// Code's directory and offer to delete local item directories the account no longer holds.
#include "base/files.h"
#include "base/io.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/terminal.h"
#include "claude/plugin.h"
#include "claude/skills.h"
#include "commands/handlers.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wendry {
namespace {

// One fetched item as the commands show and write it.
struct ItemView {
  // Besides being shown, this names the item's directory in a sync and is what local directories
  // are matched against when looking for orphans.
  std::string name;
  std::string kind_label;  // "builtin" or "custom"
  std::string suffix;      // after the label in the list (" [model]" for agents)
  // Absent and empty are treated alike when listing: neither prints a description line.
  std::optional<std::string> description;
  // The whole content that a sync writes to the kind's `file_name`; it is built during the fetch,
  // so `list` carries it too without using it.
  std::string file_text;
};

// Both members come from the same reply, so the JSON and the readable list can't disagree about
// what was fetched.
struct Fetched {
  std::vector<ItemView> items;
  std::string json;  // the list as --json prints it
};

// The words, file names and fetch of one kind of item.
struct ItemKind {
  std::string_view singular;   // "skill"
  // More than wording: this is also the subdirectory of Claude Code's directory that a sync writes
  // to, and the kind passed to `IsPluginItem`. Changing it moves the target.
  std::string_view plural;     // "skills"
  std::string_view file_name;  // "SKILL.md"
  std::string_view usage;
  // Turns the service's own type into `ItemView`s, which lets listing, syncing and orphan handling
  // work for both kinds without knowing `Skill` or `Agent`.
  std::function<Result<Fetched>(const APIClient&)> fetch;
};

std::string_view KindLabel(bool builtin) {
  return builtin ? "builtin" : "custom";
}

Result<Fetched> FetchSkillViews(const APIClient& client) {
  auto skills = client.FetchSkills();
  if (!skills) {
    return std::unexpected(skills.error());
  }
  // The JSON is made from the optional list as fetched, before an absent list is flattened to an
  // empty one for `items` below.
  Fetched fetched{{}, SkillsJSON(*skills)};
  // `value_or` returns a vector by value, and the range-for keeps that temporary alive until the
  // loop ends.
  for (const Skill& s : skills->value_or(std::vector<Skill>{})) {
    fetched.items.push_back(ItemView{s.Name, std::string(KindLabel(s.IsBuiltin)), "", s.Description,
                                     BuildSkillFile(s)});
  }
  return fetched;
}

Result<Fetched> FetchAgentViews(const APIClient& client) {
  auto agents = client.FetchAgents();
  if (!agents) {
    return std::unexpected(agents.error());
  }
  Fetched fetched{{}, AgentsJSON(*agents)};
  for (const Agent& a : agents->value_or(std::vector<Agent>{})) {
    // The leading space belongs to the suffix because the list prints it directly after the
    // closing parenthesis: a model "m1" gives "name (custom) [m1]", while an absent or empty model
    // adds nothing.
    std::string suffix = a.Model && !a.Model->empty() ? fmt::format(" [{}]", *a.Model) : "";
    fetched.items.push_back(ItemView{a.Name, std::string(KindLabel(a.IsBuiltin)), suffix,
                                     a.Description, BuildAgentFile(a)});
  }
  return fetched;
}

const ItemKind kSkills{"skill", "skills", "SKILL.md",
                       "wendry skills - Manage Claude Code skills\n\n"
                       "Usage:\n  wendry skills <command> [options]\n\n"
                       "Commands:\n"
                       "  list      List available skills (builtin + your custom skills)\n"
                       "  sync      Sync skills to your local Claude Code installation\n\n"
                       "Examples:\n  wendry skills list\n  wendry skills sync\n",
                       FetchSkillViews};

const ItemKind kAgents{"agent", "agents", "AGENT.md",
                       "wendry agents - Manage Claude Code agents\n\n"
                       "Usage:\n  wendry agents <command> [options]\n\n"
                       "Commands:\n"
                       "  list      List available agents (builtin + your custom agents)\n"
                       "  sync      Sync agents to your local Claude Code installation\n\n"
                       "Examples:\n  wendry agents list\n  wendry agents sync\n",
                       FetchAgentViews};

// Load the configuration and fetch the items, reporting a failure on standard error.
std::optional<Fetched> LoadAndFetch(const ItemKind& kind) {
  auto client = APIClient::New();
  if (!client) {
    fmt::print(stderr, "Error loading config: {}\nRun 'wendry auth' to configure your API key\n",
               client.error().message);
    return std::nullopt;
  }
  auto fetched = kind.fetch(*client);
  if (!fetched) {
    PrintShown(stderr, "Error fetching {}: {}\n", kind.plural, fetched.error().message);
    return std::nullopt;
  }
  // The value is moved out of the `Result` into the `optional`; callers learn only that the fetch
  // failed, since the message has already been printed.
  return std::move(*fetched);
}

int runList(const ItemKind& kind, Args args) {
  OptionParser parser(fmt::format("{} list", kind.plural));
  bool as_json = false;
  parser.Bool("json", &as_json, "Output as JSON");
  // A negative status means parsing succeeded and the command goes on; zero or above is the exit
  // code to return at once.
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  auto fetched = LoadAndFetch(kind);
  if (!fetched) {
    return 1;
  }
  // Handled before the empty check, so that a script asking for JSON gets JSON even when there are
  // no items, not the "No ... found" sentence.
  if (as_json) {
    fmt::print("{}\n", fetched->json);
    return 0;
  }
  if (fetched->items.empty()) {
    fmt::print("No {} found\n", kind.plural);
    return 0;
  }
  fmt::print("Found {} {}(s):\n\n", fetched->items.size(), kind.singular);
  for (const ItemView& item : fetched->items) {
    PrintShown(stdout, "  {} ({}){}\n", item.name, item.kind_label, item.suffix);
    if (item.description && !item.description->empty()) {
      PrintShown(stdout, "    {}\n", *item.description);
    }
  }
  return 0;
}

// Ask whether to delete the orphans; only a whole line reading "y" or "yes" agrees.
bool promptDeleteOrphans(const ItemKind& kind) {
  fmt::print("Delete these {}? [y/N]: ", kind.plural);
  // The prompt ends without a newline, so a line-buffered stdout could hold it back while the
  // program already waits for the answer.
  std::fflush(stdout);
  // Descriptor 0 is standard input. When no line can be read the answer counts as no, so nothing
  // is deleted without an explicit yes.
  auto line = ReadPromptLine(0);
  if (!line) {
    return false;
  }
  // Trimming and lowercasing make " YES " match "yes", while "yes please" still fails the
  // whole-string comparison.
  std::string answer = ToLowerASCII(TrimSpace(*line));
  return answer == "y" || answer == "yes";
}

// Tries every orphan even after a failure and returns how many were really removed: with three
// names and one error the result is 2.
int deleteOrphans(const std::string& target_dir, const std::vector<std::string>& orphans) {
  int deleted = 0;
  for (const std::string& name : orphans) {
    if (auto r = RemoveOrphanDir(target_dir, name); !r) {
      PrintShown(stderr, "Error deleting {}: {}\n", name, r.error().message);
      continue;
    }
    PrintShown(stdout, "Deleted: {}\n", name);
    ++deleted;
  }
  return deleted;
}

// The local item directories that neither the account nor our plugin holds.
std::vector<std::string> orphansOf(const ItemKind& kind, const std::vector<ItemView>& items,
                                   const std::vector<std::string>& local) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ItemView& item : items) {
    names.push_back(item.name);
  }
  std::vector<std::string> orphans = FindOrphans(names, local);
  // Items belonging to the plugin are not in the account's list, so without this step they would
  // be offered for deletion.
  std::erase_if(orphans, [&](const std::string& name) { return IsPluginItem(kind.plural, name); });
  return orphans;
}

// Mirrors the messages and the orphan search of `runSync` but creates, writes and deletes nothing.
// Keep the two in step, or the preview will no longer match the real run.
void dryRun(const ItemKind& kind, const std::vector<ItemView>& items,
            const std::string& target_dir) {
  if (items.empty()) {
    fmt::print("No {} to sync\n", kind.plural);
  } else {
    fmt::print("Dry run - would sync {} {}(s) to {}:\n", items.size(), kind.singular, target_dir);
    for (const ItemView& item : items) {
      PrintShown(stdout, "  {}/{}\n", item.name, kind.file_name);
    }
  }
  // Reached with an empty item list as well, because local directories can be orphaned even when
  // there is nothing to write.
  auto local = ListLocalItemDirs(target_dir);
  if (!local) {
    fmt::print(stderr, "Error listing local {}: {}\n", kind.plural, local.error().message);
    return;
  }
  auto orphans = orphansOf(kind, items, *local);
  if (orphans.empty()) {
    return;
  }
  fmt::print("\nWould delete {} orphaned {}(s):\n", orphans.size(), kind.singular);
  for (const std::string& name : orphans) {
    PrintShown(stdout, "  {}\n", name);
  }
}

int runSync(const ItemKind& kind, Args args) {
  OptionParser parser(fmt::format("{} sync", kind.plural));
  bool dry_run = false;
  parser.Bool("dry-run", &dry_run, "Show what would be synced without writing files");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  // The fetch must succeed before anything local is touched. If a failed fetch were carried on as
  // an empty list, the account's items would look orphaned further down.
  auto fetched = LoadAndFetch(kind);
  if (!fetched) {
    return 1;
  }
  auto claude_dir = GetClaudeDir();
  if (!claude_dir) {
    fmt::print(stderr, "Error finding Claude directory: {}\n", claude_dir.error().message);
    return 1;
  }
  // Joined and cleaned, so a home directory given with a trailing "/" reads as usual.
  const std::string target_dir = JoinPath(*claude_dir, kind.plural);
  // A reference into `fetched`, which therefore has to stay alive and unmoved until the function
  // returns.
  const std::vector<ItemView>& items = fetched->items;

  // Leaves before the first `MkdirAll`, so a dry run doesn't even create the target directory.
  if (dry_run) {
    dryRun(kind, items, target_dir);
    return 0;
  }

  // An empty account skips only the writing, not the orphan check. The target directory isn't
  // created on this path, so the listing below may be asked about one that doesn't exist.
  if (items.empty()) {
    fmt::print("No {} to sync\n", kind.plural);
  } else {
    if (auto r = MkdirAll(target_dir, 0755); !r) {
      fmt::print(stderr, "Error creating {} directory: {}\n", kind.plural, r.error().message);
      return 1;
    }
    int synced = 0;
    for (const ItemView& item : items) {
      // `ItemDir` can reject a name, and a failed `MkdirAll` is stored in the same `dir` result,
      // so the single check below reports both cases.
      auto dir = ItemDir(target_dir, item.name);
      if (dir) {
        if (auto made = MkdirAll(*dir, 0755); !made) {
          dir = std::unexpected(made.error());
        }
      }
      if (!dir) {
        PrintShown(stderr, "Error creating directory for {} {}: {}\n", kind.singular, item.name,
                   dir.error().message);
        // One bad item doesn't stop the others; it is just missing from the count, so two
        // successes out of three end as "Done: 2/3".
        continue;
      }
      if (auto written = WriteItemFile(*dir, kind.file_name, item.file_text); !written) {
        PrintShown(stderr, "Error writing {} file {}: {}\n", kind.singular,
                   *dir + "/" + std::string(kind.file_name), written.error().message);
        continue;
      }
      PrintShown(stdout, "Synced: {}\n", item.name);
      ++synced;
    }
    fmt::print("\nDone: {}/{} {} synced to {}\n", synced, items.size(), kind.plural, target_dir);
  }

  // Listed after the writing, so directories just created are included; they don't count as
  // orphans because their names are in `items`.
  auto local = ListLocalItemDirs(target_dir);
  if (!local) {
    fmt::print(stderr, "Error listing local {}: {}\n", kind.plural, local.error().message);
    // The items have already been written by now, so a failed listing costs only the orphan check
    // and the exit code stays 0.
    return 0;
  }
  auto orphans = orphansOf(kind, items, *local);
  if (orphans.empty()) {
    return 0;
  }
  fmt::print("\nFound {} orphaned {}(s) not in your account:\n", orphans.size(), kind.singular);
  for (const std::string& name : orphans) {
    PrintShown(stdout, "  {}\n", name);
  }
  // The names are printed before the question, and the same `orphans` vector is then deleted, so
  // the user agrees to exactly what was shown.
  if (promptDeleteOrphans(kind)) {
    int deleted = deleteOrphans(target_dir, orphans);
    fmt::print("Deleted {} orphaned {}(s)\n", deleted, kind.singular);
  }
  return 0;
}

// Shared dispatcher of both commands. Usage that was asked for exits with 0; a missing or unknown
// command prints the same usage but exits with 1.
int runItems(const ItemKind& kind, Args args) {
  if (args.empty()) {
    fmt::print("{}", kind.usage);
    return 1;
  }
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    fmt::print("{}", kind.usage);
    return 0;
  }
  if (command == "list") {
    // `subspan(1)` drops the command word, leaving the option parser only what follows it.
    return runList(kind, args.subspan(1));
  }
  if (command == "sync") {
    return runSync(kind, args.subspan(1));
  }
  fmt::print(stderr, "Unknown {} command: {}\n", kind.plural, command);
  fmt::print("{}", kind.usage);
  return 1;
}

}  // namespace

int runSkills(Args args) {
  return runItems(kSkills, args);
}

int runAgents(Args args) {
  return runItems(kAgents, args);
}

}  // namespace wendry
