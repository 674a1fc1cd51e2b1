/*
 * Ties a directory tree to a project through a small JSON file: one part reads and writes the
 * file, another climbs the directories to find it. The project lookup chains the two, from working
 * directory to nearest file to id, and turns every failure into an empty string.
 */
#include "config/local_config.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace wendry {

Result<std::optional<LocalConfig>> LoadLocalConfig(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().kind == ErrorKind::kNotFound) {
      return std::optional<LocalConfig>();
    }
    return std::unexpected(data.error());
  }
  auto value = json::Parse(*data);
  if (!value) {
    return std::unexpected(value.error());
  }
  LocalConfig cfg;
  json::ObjectDecoder d;
  d.Field("project_id", cfg.ProjectID);
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return std::optional<LocalConfig>(cfg);
}

Result<void> SaveLocalConfig(const std::string& path, const LocalConfig& cfg) {
  json::Writer w(json::Indented());
  w.BeginObject().Key("project_id").String(cfg.ProjectID).EndObject();
  // A repository may come with `.wendry` as a link to some file of the user's: the link is
  // replaced, never written through.
  return WriteFileAtomic(path, w.str(), 0644, LinkPolicy::kReplaceLink);
}

Result<std::string> FindLocalConfig(const std::string& dir) {
  auto abs = AbsPath(dir);
  if (!abs) {
    return std::unexpected(abs.error());
  }
  std::string current = *abs;
  while (true) {
    std::string candidate = JoinPath(current, kLocalConfigName);
    // The first hit wins, so a link in /a/b hides one in /a.
    if (Exists(candidate)) {
      return candidate;
    }
    std::string parent = DirName(current);
    // The root is its own parent, which ends the climb: /a/b, /a, /, then stop.
    if (parent == current) {
      return std::string();
    }
    current = parent;
  }
}

std::string GetCurrentProjectID() {
  auto wd = WorkingDir();
  if (!wd) {
    return "";
  }
  auto path = FindLocalConfig(*wd);
  if (!path || path->empty()) {
    return "";
  }
  auto cfg = LoadLocalConfig(*path);
  // The file can vanish between the search and this read, which gives an empty optional rather
  // than an error.
  if (!cfg || !cfg->has_value()) {
    return "";
  }
  return (*cfg)->ProjectID;
}

}  // namespace wendry
