// The MCP server's local record of the projects and rules it has seen through its tools,
// kept in wendry/cache.json under the user's configuration directory. It is loaded once when
// the server starts and saved after each change; nothing reads it in place of the service.
#pragma once

#include "base/error.h"
#include "base/time.h"
#include "service/api_client.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wendry {

// Return the cache file: $XDG_CONFIG_HOME/wendry/cache.json, or $HOME/.config/wendry/
// cache.json when XDG_CONFIG_HOME is unset or empty. Fails when XDG_CONFIG_HOME is relative
// or when neither variable is set.
Result<std::string> CachePath();

class Cache {
 public:
  // A rule list as read from the file: a list stored as null stays null when written back.
  using RuleList = std::optional<std::vector<Rule>>;

  Cache() = default;
  Cache(Cache&& other) noexcept;
  Cache& operator=(Cache&& other) noexcept;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Set `UpdatedAt` to now and replace the file at CachePath() with the whole cache (two-space
  // indented, file mode 0600 when created, directories 0700 when created; a symbolic link is
  // followed). A failed save leaves the file as it was. Returns the first error.
  Result<void> Save();
  // Store a copy of `project` under `project_id`, replacing any earlier entry.
  void SetProject(const std::string& project_id, const Project& project);
  // Append a copy of `rule` to the list under `project_id`; duplicates are kept.
  void AddRule(const std::string& project_id, const Rule& rule);

  // Copies of the current state, for inspection.
  std::map<std::string, Project> Projects() const;
  std::map<std::string, RuleList> Rules() const;
  Time UpdatedAt() const;

  // Return the cache as the file holds it (two-space indented JSON).
  std::string Encode() const;
  // Decode the file's text; fails on invalid JSON or a member of the wrong type. Missing or
  // null maps come back empty.
  static Result<Cache> Decode(std::string_view text);

 private:
  std::string encodeLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, Project> projects_;
  std::map<std::string, RuleList> rules_;
  Time updated_at_;
};

// Return an empty cache with the zero `UpdatedAt`.
Cache NewCache();

// Load the cache file. A missing or undecodable file gives an empty cache; other read
// errors and a CachePath() failure are returned.
Result<Cache> LoadCache();

}  // namespace wendry
