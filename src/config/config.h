// The user configuration (API key, service base URL, time of the last automatic update
// check) in $HOME/.config/wendry/config.json, and the Claude Code directory.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "version/version.h"

namespace wendry {

// The service's built-in base URL and its host name.
inline constexpr char kDefaultAPIURL[] = "https://wendry.dev";
inline constexpr char kServiceHost[] = "wendry.dev";

struct Config {
  std::string APIKey;
  std::string APIURL;
  int64_t LastUpdateCheck = 0;
};

// Return $HOME/.config/wendry/config.json, or the home directory lookup's error.
Result<std::string> ConfigPath();

// Load the configuration. Fails with "not logged in - run 'wendry login' first" when the
// file is missing (kNotFound), "invalid config file: <cause>" when it does not decode, and
// "no API key configured - run 'wendry login' first" when the key is empty. An empty
// api_url is replaced by kDefaultAPIURL in memory.
Result<Config> LoadConfig();

// Save `config` (two-space indented JSON, mode 0600, directory 0700), replacing the file
// atomically. An empty APIURL is set to kDefaultAPIURL in `config` first.
Result<void> SaveConfig(Config& config);

// Return the user's configuration directory: $XDG_CONFIG_HOME, or $HOME/.config when it is
// unset or empty. Fails when XDG_CONFIG_HOME is relative, or when neither is set.
Result<std::string> UserConfigDir();
// Remove the API key from the configuration file, keeping every other member as it is, and
// replace the file atomically as SaveConfig does. Return false, changing nothing, when no
// key is stored (no file, or no or an empty key). Fails when the file can't be read or
// written, or is not a JSON object ("invalid config file: <cause>").
Result<bool> RemoveAPIKey();

// Return `.claude` in the home directory.
Result<std::string> GetClaudeDir();

}  // namespace wendry
