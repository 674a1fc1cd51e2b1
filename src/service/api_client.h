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
#include "base/http_client.h"
#include "base/json.h"
#include "config/config.h"
#include "protocol/records.h"
#include "service/sync.h"

namespace wendry {

struct AnswerRule;

struct RulesAnswer {
  Project project;
  std::optional<std::vector<Rule>> rules;  // absent/null vs empty
  std::optional<std::vector<Profile>> profiles;
};

// What a listing of sessions asks for; empty members (and a zero limit) are not sent.
struct SessionQuery {
  std::string Project;
  std::string Query;  // full-text: only sessions with a match
  std::string Since;  // YYYY-MM-DD
  std::string Until;  // YYYY-MM-DD, inclusive
  int64_t Limit = 0;
  std::string Cursor;  // the previous page's `next`
};

// One page of sessions, newest first; Next is empty on the last page.
struct SessionPage {
  std::vector<SessionRecord> Sessions;
  std::string Next;
};

// Percent-encode `s` as one URL path segment.
std::string EscapePathSegment(std::string_view s);

// Return the body of the post request (protocol's WritePostRequest, compact).
std::string EncodePostBody(const Post& p);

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
  Result<std::optional<std::vector<Project>>> ListProjects() const;
  Result<Project> CreateProject(std::string_view name) const;
  Result<RulesAnswer> GetRules(std::string_view project_id) const;
  Result<Rule> AddRule(std::string_view project_id, std::string_view content) const;
  Result<void> AddGlobalRule(std::string_view content) const;
  // A suggestion without `project_id` lands in the global inbox.
  Result<void> AddSuggestion(std::string_view instruction, std::string_view project_id) const;
  // The synced sessions (GET /api/sessions), the full-text search (GET /api/search), the
  // deletion of one session and the state of every registered path (GET /api/files) go
  // through Request, and fail as it does; undecodable answers fail with "failed to parse
  // sessions|search results|files: <cause>". Search sends `limit` and `project` only when set.
  Result<SessionPage> ListSessions(const SessionQuery& query) const;
  Result<std::vector<SearchHit>> Search(std::string_view query, std::string_view project,
                                        int64_t limit) const;
  Result<void> DeleteSession(std::string_view id) const;
  Result<std::vector<ServiceFile>> ListFiles() const;
  // Write the uploaded log of session `id` (GET /api/sessions/{id}/raw) to `fd` as it
  // arrives, with the time limit of an upload; fails as Request does, and with the write's
  // error when `fd` takes no more.
  Result<void> DownloadSessionLog(std::string_view id, int fd) const;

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
  // The same with the log's secrets redacted on the way: `redacted_size` bytes, as the scan
  // counted them. A log whose redacted content no longer has that size fails the upload.
  Result<void> UploadRedacted(const std::string& file_path, int64_t redacted_size,
                              const std::string& presigned_url) const;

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

  // POST the draft (with its SessionID) to <APIURL>/api/posts. Status 200 and 201 succeed, others are "API
  // returned status %d"; "failed to create request: %w", "failed to send request: %w".
  Result<void> CreatePost(const Post& p) const;

 private:
  // Send to <APIURL><path> as the endpoints other than Request do: Content-Type (with a
  // body) before X-API-Key, no default base URL.
  // The request Request sends, without its time limit.
  HttpRequest serviceRequest(std::string_view method, std::string_view path,
                             const std::optional<std::string>& body) const;
  Result<std::string> send(std::string_view method, std::string_view path,
                           std::optional<std::string> body, long timeout_seconds,
                           const AnswerRule& rule) const;

  Config config_;
};

}  // namespace wendry
