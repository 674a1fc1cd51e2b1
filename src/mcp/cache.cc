/*
 * Keeps projects and rule lists in memory behind one mutex and moves them to and from a JSON file.
 * Loading reads the file and hands its text to Decode, which fills a fresh Cache through the two
 * map decoders; Save stamps the time and writes what encodeLocked produces. The public methods
 * that touch the state take the lock themselves, so none of them may call another while holding
 * it: std::mutex cannot be locked twice by one thread.
 */
#include "mcp/cache.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "config/config.h"

namespace wendry {
namespace {

// An entry that fails to decode stops the loop with the earlier ones already in `out`. That does
// no harm in Decode, the caller, which returns the error and drops its half-filled cache.
Result<void> decodeProjects(const json::Value& v, std::map<std::string, Project>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) {
    return Fail("cannot decode " + std::string(v.TypeName()) + " as the projects map",
                ErrorKind::kBadInput);
  }
  for (const auto& [id, value] : v.as_object()) {
    Project p;
    if (auto r = DecodeProject(value, p); !r) {
      return std::unexpected(r.error());
    }
    out[id] = std::move(p);
  }
  return {};
}

Result<void> decodeRules(const json::Value& v, std::map<std::string, Cache::RuleList>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) {
    return Fail("cannot decode " + std::string(v.TypeName()) + " as the rules map",
                ErrorKind::kBadInput);
  }
  for (const auto& [id, value] : v.as_object()) {
    // Starts without a value, and only an array gives it one. So {"a": [], "b": null} loads as an
    // empty list under a and a null list under b, and encodeLocked writes both back as they were.
    Cache::RuleList list;
    if (value.is_array()) {
      list.emplace();
      for (const json::Value& item : value.as_array()) {
        Rule rule;
        if (auto r = DecodeRule(item, rule); !r) {
          return std::unexpected(r.error());
        }
        list->push_back(std::move(rule));
      }
    } else if (!value.is_null()) {
      // One bad entry, such as {"a": 5}, fails the whole map and with it the whole decode;
      // LoadCache then starts from an empty cache.
      return Fail("cannot decode " + std::string(value.TypeName()) + " as a rule list",
                  ErrorKind::kBadInput);
    }
    out[id] = std::move(list);
  }
  return {};
}

}  // namespace

Result<std::string> CachePath() {
  auto dir = UserConfigDir();
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return JoinPath(JoinPath(*dir, "wendry"), "cache.json");
}

// A mutex cannot be moved, so the new object gets its own and only the data is taken, under the
// source's lock. The new mutex needs no locking: no other thread can know this object yet.
Cache::Cache(Cache&& other) noexcept {
  std::lock_guard lock(other.mu_);
  projects_ = std::move(other.projects_);
  rules_ = std::move(other.rules_);
  updated_at_ = other.updated_at_;
}

Cache& Cache::operator=(Cache&& other) noexcept {
  if (this != &other) {
    // std::scoped_lock takes the two mutexes without deadlock, even if another thread assigns in
    // the opposite direction. The self-assignment test must come first, since both names would
    // then mean one mutex.
    std::scoped_lock lock(mu_, other.mu_);
    projects_ = std::move(other.projects_);
    rules_ = std::move(other.rules_);
    updated_at_ = other.updated_at_;
  }
  return *this;
}

Result<void> Cache::Save() {
  std::lock_guard lock(mu_);
  // Set before encoding so that the file carries the time of this save. The new time stays in
  // memory even when a later step fails.
  updated_at_ = Now();
  auto path = CachePath();
  if (!path) {
    return std::unexpected(path.error());
  }
  if (auto r = MkdirAll(DirName(*path), 0700); !r) {
    return r;
  }
  // Replaced whole, so that a save cut short (a kill, a full disk) leaves the cache saved
  // before rather than a truncated file that the next start would drop. Of two servers saving
  // at once, the later save stays. The file is the user's own: a link to it is followed.
  return WriteFileAtomic(*path, encodeLocked(), 0600, LinkPolicy::kFollowLink);
}

void Cache::SetProject(const std::string& project_id, const Project& project) {
  std::lock_guard lock(mu_);
  projects_[project_id] = project;
}

void Cache::AddRule(const std::string& project_id, const Rule& rule) {
  std::lock_guard lock(mu_);
  // operator[] creates an entry without a value for a new id, and a null read from the file looks
  // the same. Both need emplace() before push_back.
  RuleList& list = rules_[project_id];
  if (!list) {
    list.emplace();
  }
  list->push_back(rule);
}

std::map<std::string, Project> Cache::Projects() const {
  std::lock_guard lock(mu_);
  return projects_;
}

std::map<std::string, Cache::RuleList> Cache::Rules() const {
  std::lock_guard lock(mu_);
  return rules_;
}

Time Cache::UpdatedAt() const {
  std::lock_guard lock(mu_);
  return updated_at_;
}

std::string Cache::Encode() const {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

// The caller must hold mu_. Kept apart from Encode so that Save can encode under the lock it
// already has.
std::string Cache::encodeLocked() const {
  json::WriterOptions options;
  options.indent = true;
  options.escape_line_separators = true;
  json::Writer w(options);
  w.BeginObject();
  w.Key("projects").BeginObject();
  for (const auto& [id, project] : projects_) {
    w.Key(id);
    WriteProject(w, project);
  }
  w.EndObject();
  w.Key("rules").BeginObject();
  for (const auto& [id, list] : rules_) {
    w.Key(id);
    if (!list) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Rule& rule : *list) {
      WriteRule(w, rule);
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("updated_at").TimeValue(updated_at_);
  w.EndObject();
  return w.Take();
}

Result<Cache> Cache::Decode(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  Cache cache;
  json::ObjectDecoder d;
  d.Field("projects", [&](const json::Value& v) { return decodeProjects(v, cache.projects_); });
  d.Field("rules", [&](const json::Value& v) { return decodeRules(v, cache.rules_); });
  d.Field("updated_at", cache.updated_at_);
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  // Cache has no copy constructor; this compiles because a returned local is moved into the
  // Result.
  return cache;
}

Cache NewCache() {
  return Cache();
}

Result<Cache> LoadCache() {
  auto path = CachePath();
  if (!path) {
    return std::unexpected(path.error());
  }
  auto text = ReadFile(*path);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) {
      return NewCache();
    }
    return std::unexpected(text.error());
  }
  // Whatever an unreadable file held is dropped; the next save replaces it.
  auto cache = Cache::Decode(*text);
  if (!cache) {
    return NewCache();
  }
  // The explicit move is needed here: `*cache` is not itself a local variable, so it would
  // otherwise be copied, which Cache forbids.
  return std::move(*cache);
}

}  // namespace wendry
