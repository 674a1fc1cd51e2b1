// The service client: every endpoint of the service that the commands and the MCP server
// call, with the records they exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "service/sync.h"

namespace wendry {

struct AnswerRule;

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

// A skill or agent of the account, as GET /api/skills (/api/agents) lists it.
struct Skill {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> ActivationTriggers;
  std::string Content;
  bool IsBuiltin = false;
};

struct Agent {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> Model;
  std::string Content;
  bool IsBuiltin = false;
};

// One rule proposed by the lessons flow.
struct Suggestion {
  std::string Scope;
  std::string Instruction;
  std::string Reasoning;
};

// A blog post draft as POST /api/posts takes it.
struct BlogTemplate {
  std::string Title;
  std::string Slug;
  std::string Content;
  std::string Excerpt;
  std::optional<std::vector<std::string>> Tags;
  bool IsDraft = true;
  std::string Tool;
  std::string Model;
  int64_t Duration = 0;
};

// Decoders and writers of the records (members in declared order, timestamps as read).
Result<void> DecodeProject(const json::Value& v, CachedProject& out);
Result<void> DecodeRule(const json::Value& v, CachedRule& out);
void WriteProject(json::Writer& w, const CachedProject& p);
void WriteRule(json::Writer& w, const CachedRule& r);

// Decode a JSON list of records with `decode`: null leaves `out` absent, an array gives one
// record per element; any other value fails with "cannot decode <type> into <what>".
template <typename T, typename DecodeFn>
Result<void> ReadRecordList(const json::Value& v, std::optional<std::vector<T>>& out,
                            DecodeFn decode, std::string_view what = "a list") {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_array()) {
    return Fail("cannot decode " + std::string(v.TypeName()) + " into " + std::string(what),
                ErrorKind::kBadInput);
  }
  std::vector<T> list;
  list.reserve(v.as_array().size());
  for (const json::Value& element : v.as_array()) {
    T record;
    if (auto r = decode(element, record); !r) {
      return r;
    }
    list.push_back(std::move(record));
  }
  out = std::move(list);
  return {};
}

// Percent-encode `s` as one URL path segment.
std::string EscapePathSegment(std::string_view s);

// Return the body of the post request, keys sorted.
std::string EncodePostBody(const BlogTemplate& t, std::string_view session_id);

// The client of the service, bound to one configuration. The endpoints differ in which
// statuses succeed and how their failures read; each keeps its own rules, given below.
class APIClient {
 public:
  // Load the configuration; its error is returned unchanged.
  static Result<APIClient> New();
  explicit APIClient(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  // Send one request: base URL (`APIURL`, or the default when empty) followed by `path`;
  // X-API-Key always; Content-Type only with a body; 30 s limit. Returns the body for a
  // status below 400; otherwise "API error %d: %s". Transport failures are "API request
  // failed: <cause>", a request that cannot be built "failed to create request: <cause>", a
  // body that cannot be read "failed to read response: <cause>". The project, rule and
  // suggestion operations below send through it; their undecodable answers fail with
  // "failed to parse projects|project|rules|rule: <cause>".
  Result<std::string> Request(std::string_view method, std::string_view path,
                              const std::optional<std::string>& body) const;
  Result<std::optional<std::vector<CachedProject>>> ListProjects() const;
  Result<CachedProject> CreateProject(std::string_view name) const;
  Result<RulesAnswer> GetRules(std::string_view project_id) const;
  Result<CachedRule> AddRule(std::string_view project_id, std::string_view content) const;
  Result<void> AddGlobalRule(std::string_view content) const;
  // A suggestion without `project_id` lands in the global inbox.
  Result<void> AddSuggestion(std::string_view instruction, std::string_view project_id) const;
  // POST `files` to /api/sync through Request (any status below 400 succeeds); an
  // undecodable answer is "failed to parse sync results: %w". An absent list stays absent.
  Result<std::optional<std::vector<SyncFileResult>>> RequestUploads(
      const std::vector<SyncFileInput>& files) const;

  // POST one batch to <APIURL>/api/sync; only status 200 is success ("API returned status
  // %d: %s"); an undecodable answer is "invalid API response: %w"; transport errors pass
  // unchanged.
  Result<std::vector<SyncFileResult>> Sync(const std::vector<SyncFileInput>& files) const;

  // PUT the file at `file_path` to `presigned_url`, streamed with its length, no API key;
  // status 400 and above is "upload failed with status %d: %s".
  Result<void> Upload(const std::string& file_path, const std::string& presigned_url) const;

  // GET <APIURL>/api/skills (/api/agents): "failed to create request: %w", "failed to send
  // request: %w", "API returned status %d" for any status but 200, "failed to parse
  // response: %w". A JSON null gives an absent list.
  Result<std::optional<std::vector<Skill>>> FetchSkills() const;
  Result<std::optional<std::vector<Agent>>> FetchAgents() const;

  // GET <APIURL>/api/suggestions/context (10 s limit, status 200 only): the rules the user
  // already has.
  Result<std::optional<std::vector<std::string>>> ExistingRules() const;

  // POST `s` to <APIURL>/api/suggestions (10 s limit), with `project_id` when the
  // suggestion is for the project and one is given. Status 200 and 201 succeed, others are
  // "API returned status %d: %s"; "failed to create request: %w", "API request failed: %w".
  Result<void> PushSuggestion(const Suggestion& s, std::string_view project_id) const;

  // POST the draft to <APIURL>/api/posts. Status 200 and 201 succeed, others are "API
  // returned status %d"; "failed to create request: %w", "failed to send request: %w".
  Result<void> CreatePost(const BlogTemplate& t, std::string_view session_id) const;

 private:
  // Send to <APIURL><path> as the endpoints other than Request do: Content-Type (with a
  // body) before X-API-Key, no default base URL.
  Result<std::string> send(std::string_view method, std::string_view path,
                           std::optional<std::string> body, long timeout_seconds,
                           const AnswerRule& rule) const;

  Config config_;
};

}  // namespace wendry
