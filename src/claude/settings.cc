/*
 * Reads and edits Claude Code's configuration. Hook registration is a read, change and rewrite of
 * settings.json, while MCP servers are registered by running the claude program once for each. The
 * cleanup warning takes its period from the same settings.json, read afresh on every call, so
 * nothing is cached between calls. Lookups go through findMember and changes through setMember,
 * which together make a key that is given twice behave as one.
 */
#include "claude/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"

namespace wendry {
namespace {

// Event name and the script in the scripts directory that it runs. installHooks cleans up only the
// events listed here, so dropping a row leaves the hook already registered for it in users'
// settings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kHookScripts = {{
    {"SessionStart", "wendry-start.sh"},
    {"SessionEnd", "wendry-stop.sh"},
}};

// Settings are a map: the last member of a key counts, and keys match exactly.
const json::Value* findMember(const json::Value& object, std::string_view key) {
  // The result points into `object` and is good only until that object changes, so callers copy
  // what they keep before calling setMember. `object` must already be known to be a JSON object.
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) {
      found = &value;
    }
  }
  return found;
}

// Erasing every member of that name first leaves the key exactly once, now at the end. The changed
// position doesn't show in settings.json, which is written with sorted keys.
void setMember(json::Value& object, const std::string& key, json::Value value) {
  std::erase_if(object.as_object(), [&](const auto& member) { return member.first == key; });
  object.as_object().emplace_back(key, std::move(value));
}

// Return `entries` (an event's list of matcher groups) without our hook command, dropping a
// group that held nothing else.
json::Array withoutOurHook(const json::Value* entries, const std::string& plain,
                           const std::string& quoted) {
  json::Array kept;
  // An event that is missing or not a list counts as empty, so installHooks replaces it with a
  // list holding just our entry.
  if (entries == nullptr || !entries->is_array()) {
    return kept;
  }
  for (const json::Value& entry : entries->as_array()) {
    const json::Value* hooks = entry.is_object() ? findMember(entry, "hooks") : nullptr;
    if (hooks == nullptr || !hooks->is_array()) {
      // A group of a shape we don't know can't be searched for our hook, so it is kept as it
      // stands.
      kept.push_back(entry);
      continue;
    }
    json::Array others;
    for (const json::Value& hook : hooks->as_array()) {
      const json::Value* command = hook.is_object() ? findMember(hook, "command") : nullptr;
      // Both spellings count as ours: for a directory with a blank, /a b/x.sh and '/a b/x.sh'. The
      // match is on the whole command, so the same script with an argument added, or in another
      // directory, is taken for the user's own.
      bool ours = command != nullptr && command->is_string() &&
                  (command->as_string() == plain || command->as_string() == quoted);
      if (!ours) {
        others.push_back(hook);
      }
    }
    // Equal sizes mean nothing of ours was found, which also keeps a group whose hook list was
    // empty from the start.
    if (others.size() == hooks->as_array().size()) {
      kept.push_back(entry);
    } else if (!others.empty()) {
      // Changing a copy keeps the group's other members, such as its matcher: hooks [user's, ours]
      // become [user's] under the same matcher.
      json::Value group = entry;
      setMember(group, "hooks", json::Value::MakeArray(std::move(others)));
      kept.push_back(std::move(group));
    }
  }
  return kept;
}

// Builds {"hooks": [{"type": "command", "command": ...}]}, a group without a matcher.
json::Value ourEntry(const std::string& command) {
  json::Value hook = json::Value::MakeObject();
  setMember(hook, "type", json::Value::String("command"));
  setMember(hook, "command", json::Value::String(command));
  json::Value entry = json::Value::MakeObject();
  setMember(entry, "hooks", json::Value::MakeArray({std::move(hook)}));
  return entry;
}

}  // namespace

std::string ShellQuote(const std::string& path) {
  constexpr std::string_view kLiteral =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./+-=:@%,";
  // A first word like "a=b/..." would be taken as an assignment rather than a command.
  bool assignment = !path.empty() && path[0] != '/' && path.find('=') != std::string::npos;
  // The empty path fails this test and comes out as '', still one word. "/opt/a=b/x" stays bare
  // because it starts with a slash, while "a=b/x" gets quotes.
  if (!path.empty() && path.find_first_not_of(kLiteral) == std::string::npos && !assignment) {
    return path;
  }
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

Result<void> installMCPConfig(const std::string& mcp_json_path) {
  auto text = ReadFile(mcp_json_path);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) {
      return {};
    }
    return std::unexpected(text.error());
  }
  auto config = json::Parse(*text);
  if (!config) {
    return std::unexpected(config.error().Wrap("invalid plugin MCP config"));
  }
  // A file holding just null registers nothing and succeeds, like a missing one; other values that
  // aren't objects are errors.
  if (config->is_null()) {
    return {};
  }
  if (!config->is_object()) {
    return Fail(fmt::format("invalid plugin MCP config: a JSON {} is not an object",
                            config->TypeName()),
                ErrorKind::kBadInput);
  }
  const json::Value* servers = findMember(*config, "mcpServers");
  if (servers == nullptr || !servers->is_object()) {
    return {};
  }
  for (const auto& [name, server] : servers->as_object()) {
    // A name given twice counts once, with its last description.
    if (findMember(*servers, name) != &server || !server.is_object()) {
      continue;
    }
    const json::Value* command = findMember(server, "command");
    if (command == nullptr || !command->is_string()) {
      continue;
    }
    ProcessSpec claude;
    claude.program = "claude";
    // The "--" ends claude's own options, so dashes in the server's command and arguments,
    // appended after it, are not read as options of `claude mcp add`.
    claude.args = {"mcp", "add", name, "--scope", "user", "--", command->as_string()};
    if (const json::Value* args = findMember(server, "args"); args != nullptr && args->is_array()) {
      for (const json::Value& arg : args->as_array()) {
        // An argument that is not a string is dropped and the later ones move up.
        if (arg.is_string()) {
          claude.args.push_back(arg.as_string());
        }
      }
    }
    // With no input a question from claude can't hold up the installation, and its output stays
    // out of our progress line.
    claude.stdin_mode = StreamMode::kNull;
    claude.stdout_mode = StreamMode::kNull;
    claude.stderr_mode = StreamMode::kNull;
    // Best effort: a missing or failing claude leaves the server unregistered, silently.
    (void)RunProcess(claude);
  }
  return {};
}

Result<void> installHooks(const std::string& claude_dir, const std::string& scripts_dir) {
  const std::string path = JoinPath(claude_dir, "settings.json");
  json::Value settings = json::Value::MakeObject();
  auto text = ReadFile(path);
  // Only a missing file may go on with empty settings. Going on after another read error would
  // overwrite the user's settings with our hooks alone.
  if (!text && text.error().kind != ErrorKind::kNotFound) {
    return std::unexpected(text.error().Wrap("failed to read settings"));
  }
  if (text) {
    auto parsed = json::Parse(*text);
    if (!parsed) {
      return std::unexpected(parsed.error().Wrap("failed to parse settings"));
    }
    if (parsed->is_object()) {
      settings = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(fmt::format("failed to parse settings: a JSON {} is not an object",
                              parsed->TypeName()),
                  ErrorKind::kBadInput);
    }
  }

  json::Value hooks = json::Value::MakeObject();
  if (const json::Value* existing = findMember(settings, "hooks");
      existing != nullptr && existing->is_object()) {
    // A copy, since `settings` is changed below; a "hooks" value that is not an object is replaced
    // by a new one.
    hooks = *existing;
  }
  for (const auto& [event, script] : kHookScripts) {
    const std::string command = JoinPath(scripts_dir, script);
    const std::string quoted = ShellQuote(command);
    // Taking our hook out before adding it makes repeated runs end with one entry, last in the
    // event's list, and turns an unquoted registration into the quoted form.
    json::Array entries = withoutOurHook(findMember(hooks, event), command, quoted);
    entries.push_back(ourEntry(quoted));
    setMember(hooks, std::string(event), json::Value::MakeArray(std::move(entries)));
  }
  setMember(settings, "hooks", std::move(hooks));

  json::Writer writer(json::Indented());
  // The whole file is written anew, so the user's own key order and spacing are not kept.
  writer.WriteValue(settings, /*sort_keys=*/true);
  // A settings.json linked in from the user's dotfiles stays a link; its target is replaced.
  if (auto written = WriteFileAtomic(path, writer.str(), 0644, LinkPolicy::kFollowLink);
      !written) {
    return std::unexpected(written.error().Wrap("failed to write settings"));
  }
  return {};
}

int64_t CleanupPeriodDays(const std::string& claude_dir) {
  auto text = ReadFile(JoinPath(claude_dir, "settings.json"));
  if (!text) {
    return kDefaultCleanupPeriodDays;
  }
  auto settings = json::Parse(*text);
  if (!settings || !settings->is_object()) {
    return kDefaultCleanupPeriodDays;
  }
  const json::Value* days = findMember(*settings, "cleanupPeriodDays");
  // Zero, a negative number or a string such as "30" gives the default.
  if (days == nullptr || !days->is_int64() || days->as_int64() <= 0) {
    return kDefaultCleanupPeriodDays;
  }
  return days->as_int64();
}

std::string CleanupWarning(const std::string& claude_dir, std::span<const int64_t> not_held_mtimes,
                           int64_t now_seconds) {
  constexpr int64_t kDay = 24 * 60 * 60;
  constexpr int64_t kWarnDays = 7;
  int64_t days = CleanupPeriodDays(claude_dir);
  // Far beyond any log's age, and kept from overflowing when multiplied.
  int64_t period = std::min<int64_t>(days, int64_t{1} << 20) * kDay;
  size_t doomed = 0;
  int64_t first = INT64_MAX;
  for (int64_t mtime : not_held_mtimes) {
    // With a 30-day period and now at day 100, a log changed on day 74 goes on day 104, 4 days
    // away, and counts; one from day 90 goes on day 120 and doesn't. Logs already overdue give a
    // negative difference and count too.
    int64_t deleted_at = mtime + period;
    if (deleted_at - now_seconds <= kWarnDays * kDay) {
      ++doomed;
      first = std::min(first, deleted_at);
    }
  }
  if (doomed == 0) {
    return "";
  }
  // Division drops the part of a day, so 4.9 days read "in 4 days" and less than one reads "within
  // a day"; overdue logs are raised to 0. The text shows the period as configured, not the capped
  // one.
  int64_t left_days = std::max<int64_t>(0, (first - now_seconds) / kDay);
  return fmt::format(
      "Warning: Claude Code deletes session logs {} days after their last change, and {} log{} "
      "not on the service yet {} within a week (the first {}).\n"
      "To keep them longer, set a larger \"cleanupPeriodDays\" in {}.\n",
      days, doomed, doomed == 1 ? "" : "s", doomed == 1 ? "goes" : "go",
      left_days == 0 ? "within a day" : fmt::format("in {} day{}", left_days, left_days == 1 ? "" : "s"),
      JoinPath(claude_dir, "settings.json"));
}

}  // namespace wendry
