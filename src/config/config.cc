/*
 * Reads, writes and edits the JSON file that holds the API key, and works out the directories
 * other commands start from. Loading goes from path to bytes to JSON value to struct, and the
 * first step that fails ends it with an error. Saving encodes the struct afresh, while removing
 * the key edits the parsed document and so keeps members the struct does not know. No state is
 * held between calls; each one finds the path and opens the file again.
 */
#include "config/config.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

#include <utility>
#include <vector>

#include <cstdlib>

namespace wendry {
namespace {

Result<void> DecodeConfig(const json::Value& v, Config& cfg) {
  json::ObjectDecoder d;
  d.Field("api_key", cfg.APIKey);
  d.Field("api_url", cfg.APIURL);
  d.Field("last_update_check", cfg.LastUpdateCheck);
  return d.Decode(v);
}

// Writes only the members Config holds, so others in an existing file do not survive a save.
std::string EncodeConfig(const Config& cfg) {
  json::Writer w(json::Indented());
  w.BeginObject();
  w.Key("api_key").String(cfg.APIKey);
  w.Key("api_url").String(cfg.APIURL);
  // Zero stands for no recorded check and is left out of the file.
  if (cfg.LastUpdateCheck != 0) {
    w.Key("last_update_check").Int(cfg.LastUpdateCheck);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

Result<std::string> ConfigPath() {
  auto home = HomeDir();
  if (!home) {
    return std::unexpected(home.error());
  }
  return JoinPath(*home, ".config/wendry/config.json");
}

Result<Config> LoadConfig() {
  auto path = ConfigPath();
  if (!path) {
    return std::unexpected(path.error());
  }
  auto data = ReadFile(*path);
  if (!data) {
    // A missing file gets its own message but keeps kNotFound, so a caller can tell "never logged
    // in" from a file that can't be read.
    if (data.error().kind == ErrorKind::kNotFound) {
      return Fail("not logged in - run 'wendry login' first", ErrorKind::kNotFound);
    }
    return std::unexpected(data.error());
  }
  Config cfg;
  auto value = json::Parse(*data);
  if (!value) {
    return std::unexpected(value.error().Wrap("invalid config file"));
  }
  if (auto r = DecodeConfig(*value, cfg); !r) {
    return std::unexpected(r.error().Wrap("invalid config file"));
  }
  if (cfg.APIKey.empty()) {
    return Fail("no API key configured - run 'wendry login' first");
  }
  if (cfg.APIURL.empty()) {
    cfg.APIURL = kDefaultAPIURL;
  }
  return cfg;
}

Result<void> SaveConfig(Config& config) {
  auto path = ConfigPath();
  if (!path) {
    return std::unexpected(path.error());
  }
  // The directory has to exist before the file can be written into it.
  if (auto r = MkdirAll(DirName(*path), 0700); !r) {
    return std::unexpected(r.error().Wrap("failed to create config directory"));
  }
  if (config.APIURL.empty()) {
    config.APIURL = kDefaultAPIURL;
  }
  // The file holds the API key: replace it whole so that a crash or a full disk never leaves
  // a truncated key behind.
  if (auto r = WriteFileAtomic(*path, EncodeConfig(config), 0600, LinkPolicy::kReplaceLink); !r) {
    return std::unexpected(r.error().Wrap("failed to write config"));
  }
  return {};
}

// Reads the environment itself, apart from ConfigPath, which ignores XDG_CONFIG_HOME. With
// XDG_CONFIG_HOME=/x this returns /x, while config.json is still looked for under the home
// directory's .config/wendry.
Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (!IsAbsPath(xdg)) {
      return Fail("path in $XDG_CONFIG_HOME is relative");
    }
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

Result<bool> RemoveAPIKey() {
  auto path = ConfigPath();
  if (!path) {
    return std::unexpected(path.error());
  }
  auto data = ReadFile(*path);
  if (!data) {
    if (data.error().kind == ErrorKind::kNotFound) {
      return false;
    }
    return std::unexpected(data.error());
  }
  auto value = json::Parse(*data);
  if (!value) {
    return std::unexpected(value.error().Wrap("invalid config file"));
  }
  if (!value->is_object()) {
    return std::unexpected(json::TypeMismatch("an object", *value).error().Wrap("invalid config file"));
  }
  // The key is read from any member that matches "api_key" (ignoring case), so every such
  // member goes.
  json::Object& members = value->as_object();
  bool stored = false;
  std::erase_if(members, [&](const std::pair<std::string, json::Value>& member) {
    if (!EqualFoldASCII(member.first, "api_key")) {
      return false;
    }
    // Null and the empty string do not count as a key. With "API_KEY": "" and "api_key": "k", both
    // members are erased and `stored` ends true.
    stored = stored || !(member.second.is_null() ||
                         (member.second.is_string() && member.second.as_string().empty()));
    return true;
  });
  // With only null or empty members, the erasing happened in memory alone; returning here leaves
  // the file as it was.
  if (!stored) {
    return false;
  }
  json::Writer w(json::Indented());
  // Unsorted, so the remaining members stay in their order.
  w.WriteValue(*value, /*sort_keys=*/false);
  if (auto r = WriteFileAtomic(*path, w.Take(), 0600, LinkPolicy::kReplaceLink); !r) {
    return std::unexpected(r.error().Wrap("failed to write config"));
  }
  return true;
}

Result<std::string> GetClaudeDir() {
  auto home = HomeDir();
  if (!home) {
    return std::unexpected(home.error());
  }
  return JoinPath(*home, ".claude");
}

}  // namespace wendry
