// The service's project, rule and suggestion endpoints, and the one request routine that
// the commands' APIClient and the MCP server share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"

namespace wendry {

struct CachedProject {
  std::string ID;
  std::string UserID;
  std::string Name;
  Time CreatedAt;
};

struct CachedRule {
  std::string ID;
  std::string ProjectID;
  std::string UserID;
  std::string Content;
  std::string Tag;
  Time CreatedAt;
};

struct APIProfile {
  std::string ID;
  std::string UserID;
  std::string Name;
  bool IsGlobal = false;
  Time CreatedAt;
};

struct RulesAnswer {
  CachedProject project;
  std::optional<std::vector<CachedRule>> rules;       // absent/null vs empty
  std::optional<std::vector<APIProfile>> profiles;
};

// Decoders and writers of the records (members in declared order, timestamps as read).
Result<void> DecodeProject(const json::Value& v, CachedProject& out);
Result<void> DecodeRule(const json::Value& v, CachedRule& out);
void WriteProject(json::Writer& w, const CachedProject& p);
void WriteRule(json::Writer& w, const CachedRule& r);

// Send one request to the service: base URL (`config.APIURL`, or the default when empty)
// followed by `path`; X-API-Key always; Content-Type only with a body; 30 s limit. Returns
// the body for a status below 400; otherwise "API error %d: %s". Transport failures are
// "API request failed: <cause>", a request that cannot be built "failed to create request:
// <cause>", a body that cannot be read "failed to read response: <cause>".
Result<std::string> ServiceRequest(const Config& config, std::string_view method,
                                   std::string_view path, const std::optional<std::string>& body);

// Percent-encode `s` as one URL path segment.
std::string EscapePathSegment(std::string_view s);

// The service operations on top of ServiceRequest, shared by APIClient and the MCP server.
Result<std::optional<std::vector<CachedProject>>> ListProjectsWith(const Config& config);
Result<CachedProject> CreateProjectWith(const Config& config, std::string_view name);
Result<RulesAnswer> GetRulesWith(const Config& config, std::string_view project_id);
Result<CachedRule> AddRuleWith(const Config& config, std::string_view project_id,
                               std::string_view content);
Result<void> AddGlobalRuleWith(const Config& config, std::string_view content);
Result<void> AddSuggestionWith(const Config& config, std::string_view instruction,
                               std::string_view project_id);

// The commands' client: loads the configuration once and calls the operations above.
class APIClient {
 public:
  // Load the configuration; its error is returned unchanged.
  static Result<APIClient> New();
  explicit APIClient(Config config) : config_(std::move(config)) {}

  Result<std::optional<std::vector<CachedProject>>> ListProjects() const {
    return ListProjectsWith(config_);
  }
  Result<CachedProject> CreateProject(std::string_view name) const {
    return CreateProjectWith(config_, name);
  }
  Result<RulesAnswer> GetRules(std::string_view id) const { return GetRulesWith(config_, id); }
  Result<CachedRule> AddRule(std::string_view id, std::string_view content) const {
    return AddRuleWith(config_, id, content);
  }
  Result<void> AddGlobalRule(std::string_view content) const {
    return AddGlobalRuleWith(config_, content);
  }
  Result<void> AddSuggestion(std::string_view instruction, std::string_view project_id) const {
    return AddSuggestionWith(config_, instruction, project_id);
  }
  const Config& config() const { return config_; }

 private:
  Config config_;
};

}  // namespace wendry
