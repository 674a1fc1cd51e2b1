/*
 * Turns the account's skills and agents into text files and works out which local directories no
 * longer belong to any of them. For writing, ItemDir checks a name and gives the directory that
 * WriteItemFile then fills. For clearing up, ListLocalItemDirs gives the candidates, FindOrphans
 * sets them against the fetched names, and RemoveOrphanDir checks each name again before deleting.
 * FindOrphans applies ItemDir's rule as well, so both sides agree on which names are valid.
 */
#include "claude/skills.h"

#include "base/files.h"
#include "base/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace wendry {
namespace {

// An absent text and an empty one are treated alike, so neither leaves an empty key in the front
// matter.
bool HasText(const std::optional<std::string>& s) {
  return s && !s->empty();
}

// Return `text` with every line after the first indented by two blanks, so that a text of
// several lines stays inside the YAML folded block it is written into.
std::string IndentFollowingLines(std::string_view text) {
  // "a\nb" becomes "a\n  b". Without the blanks the second line would end the block and be read as
  // YAML of its own, and a line of "---" could close the front matter early.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') {
      out += "  ";
    }
  }
  return out;
}

template <typename T, typename WriteFn>
std::string ItemsJSON(const std::optional<std::vector<T>>& items, WriteFn write) {
  json::Writer w(json::Indented());
  // An absent list prints null, an empty one an empty array, so readers of the JSON can tell them
  // apart.
  if (!items) {
    w.Null();
    return w.Take();
  }
  w.BeginArray();
  for (const T& item : *items) {
    write(w, item);
  }
  w.EndArray();
  return w.Take();
}

// The name of the top-level entry of the target directory that an item named `name` is
// written into, or "" when the name is refused.
std::string TopLevelEntry(std::string_view name) {
  // The root serves only to put the name through ItemDir's check and is cut off again below.
  static constexpr std::string_view kRoot = "/target";
  auto dir = ItemDir(kRoot, name);
  if (!dir) {
    return "";
  }
  // The 1 skips the slash after the root: "/target/a/b" leaves "a/b", which gives "a". Without a
  // further slash, find returns npos and the whole rest is taken.
  std::string_view rel = std::string_view(*dir).substr(kRoot.size() + 1);
  return std::string(rel.substr(0, rel.find('/')));
}

}  // namespace

std::string BuildSkillFile(const Skill& skill) {
  std::string out = "---\nname: " + skill.Name + "\n";
  // One folded block holds both texts, so the key is written when either is there. "Triggers:" is
  // indented and thus part of the description, not a key.
  if (HasText(skill.Description) || HasText(skill.ActivationTriggers)) {
    out += "description: >\n";
    if (HasText(skill.Description)) {
      out += "  " + IndentFollowingLines(*skill.Description) + "\n";
    }
    if (HasText(skill.ActivationTriggers)) {
      out += "  Triggers: " + IndentFollowingLines(*skill.ActivationTriggers) + "\n";
    }
  }
  out += "---\n\n";
  out += skill.Content;
  return out;
}

std::string BuildAgentFile(const Agent& agent) {
  std::string out = "---\nname: " + agent.Name + "\n";
  if (HasText(agent.Description)) {
    out += "description: >\n  " + IndentFollowingLines(*agent.Description) + "\n";
  }
  if (HasText(agent.Model)) {
    out += "model: " + *agent.Model + "\n";
  }
  out += "---\n\n";
  out += agent.Content;
  return out;
}

std::string SkillsJSON(const std::optional<std::vector<Skill>>& skills) {
  return ItemsJSON(skills, WriteSkill);
}

std::string AgentsJSON(const std::optional<std::vector<Agent>>& agents) {
  return ItemsJSON(agents, WriteAgent);
}

Result<std::string> ItemDir(std::string_view target_dir, std::string_view name) {
  // The system calls would read a name only up to a NUL byte, so such a name would reach
  // another directory than the one checked here.
  if (name.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("name \"{}\" holds a NUL byte", name), ErrorKind::kBadInput);
  }
  auto dir = JoinInside(target_dir, name);
  if (!dir) {
    return Fail(fmt::format("name \"{}\" does not lie inside {}", name, target_dir),
                ErrorKind::kBadInput);
  }
  return std::move(*dir);
}

// Neither `item_dir` nor `file_name` is checked here, so the directory must already have passed
// ItemDir.
Result<std::string> WriteItemFile(const std::string& item_dir, std::string_view file_name,
                                  std::string_view text) {
  if (auto r = MkdirAll(item_dir, 0755); !r) {
    return std::unexpected(r.error());
  }
  std::string path = item_dir + "/" + std::string(file_name);
  if (auto r = WriteFile(path, text, 0644); !r) {
    return std::unexpected(r.error());
  }
  return path;
}

Result<std::vector<std::string>> ListLocalItemDirs(const std::string& target_dir) {
  auto entries = ListDir(target_dir);
  if (!entries) {
    if (entries.error().kind == ErrorKind::kNotFound) {
      return std::vector<std::string>();
    }
    return std::unexpected(entries.error());
  }
  std::vector<std::string> dirs;
  // An entry that can't be examined, for instance because it vanished after the listing, is left
  // out rather than failing the whole call.
  for (std::string& name : *entries) {
    struct stat st;
    std::string path = target_dir + "/" + name;
    // lstat: a symbolic link to a directory is not an item directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(name));
    }
  }
  return dirs;
}

// Items "a/b" and "../x" with local directories "a" and "c" give "c": "a" is kept for "a/b", and
// "../x" is refused and keeps nothing. An empty `item_names` makes every local directory an
// orphan, so a failed fetch must not be passed on as an empty list.
std::vector<std::string> FindOrphans(const std::vector<std::string>& item_names,
                                     const std::vector<std::string>& local_dirs) {
  std::set<std::string, std::less<>> kept;
  for (const std::string& name : item_names) {
    if (std::string top = TopLevelEntry(name); !top.empty()) {
      kept.insert(std::move(top));
    }
  }
  std::vector<std::string> orphans;
  for (const std::string& dir : local_dirs) {
    if (!kept.contains(dir)) {
      orphans.push_back(dir);
    }
  }
  std::sort(orphans.begin(), orphans.end());
  return orphans;
}

Result<void> RemoveOrphanDir(const std::string& target_dir, std::string_view name) {
  auto path = JoinInside(target_dir, name);
  // "a/b" lies inside the target, but its parent is not the target itself, so it is refused. The
  // target is cleaned so that a trailing slash doesn't spoil the comparison.
  if (!path || DirName(*path) != CleanPath(target_dir)) {
    return Fail(fmt::format("name \"{}\" is not a directory directly inside {}", name, target_dir),
                ErrorKind::kBadInput);
  }
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(ErrnoError(*path, errno));
  }
  // lstat describes a link itself, so a link to a directory stops here and RemoveAll is never
  // called on it.
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{} is not a directory", *path), ErrorKind::kBadInput);
  }
  return RemoveAll(*path);
}

}  // namespace wendry
