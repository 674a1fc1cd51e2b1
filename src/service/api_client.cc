#include "service/api_client.h"

#include "service/request.h"

#include <fmt/format.h>

#include <utility>

namespace wendry {
namespace {

constexpr long kServiceTimeoutSeconds = 30;
constexpr long kSuggestionTimeoutSeconds = 10;
constexpr long kUploadTimeoutSeconds = 300;

// The endpoints fall into families that have always judged answers differently; each
// family's rules stay as they are. Only Request falls back to the default base URL and sends
// the API key before Content-Type.
constexpr AnswerRule kRequestRule{Accept::kBelow400,         "API error", true,
                                  "failed to create request", "API request failed",
                                  "failed to read response"};
constexpr AnswerRule kSyncRule{Accept::kOnly200, "API returned status", true};
constexpr AnswerRule kUploadRule{Accept::kBelow400, "upload failed with status", true};
// A list's status is judged before its body is read.
constexpr AnswerRule kListRule{Accept::kOnly200,           "API returned status",
                               false,                      "failed to create request",
                               "failed to send request",   "failed to parse response",
                               true};
constexpr AnswerRule kSuggestionRule{Accept::k200Or201,        "API returned status", true,
                                     "failed to create request", "API request failed",
                                     "API request failed"};
constexpr AnswerRule kPostRule{Accept::k200Or201,        "API returned status", false,
                               "failed to create request", "failed to send request",
                               "failed to send request"};

// Decode a JSON list of records: null leaves `out` absent, an array gives one record per
// element, anything else fails the whole answer.
template <typename T, typename DecodeFn>
Result<void> ReadRecordList(const json::Value& v, std::optional<std::vector<T>>& out,
                            DecodeFn decode) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_array()) {
    return Fail(fmt::format("cannot decode {} into a list", v.TypeName()), ErrorKind::kBadInput);
  }
  std::vector<T> list;
  list.reserve(v.as_array().size());
  for (const json::Value& element : v.as_array()) {
    T record;
    if (auto r = decode(element, record); !r) {
      return std::unexpected(r.error());
    }
    list.push_back(std::move(record));
  }
  out = std::move(list);
  return {};
}

Result<void> DecodeProfile(const json::Value& v, APIProfile& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID);
  d.Field("user_id", out.UserID);
  d.Field("name", out.Name);
  d.Field("is_global", out.IsGlobal);
  d.Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

Result<void> DecodeSkill(const json::Value& v, Skill& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("name", out.Name).Field("description", out.Description);
  d.Field("activation_triggers", out.ActivationTriggers);
  d.Field("content", out.Content).Field("is_builtin", out.IsBuiltin);
  return d.Decode(v);
}

Result<void> DecodeAgent(const json::Value& v, Agent& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID).Field("name", out.Name).Field("description", out.Description);
  d.Field("model", out.Model).Field("content", out.Content).Field("is_builtin", out.IsBuiltin);
  return d.Decode(v);
}

// Decode a list answer: one JSON array of records, a JSON null giving no list; anything
// else is "failed to parse response: %w".
template <typename T, typename DecodeFn>
Result<std::optional<std::vector<T>>> DecodeListAnswer(std::string_view body, DecodeFn decode) {
  auto value = json::Parse(body);
  if (!value) {
    return std::unexpected(value.error().Wrap("failed to parse response"));
  }
  if (!value->is_null() && !value->is_array()) {
    return std::unexpected(MakeError(fmt::format("cannot decode {} into a list", value->TypeName()),
                                     ErrorKind::kBadInput)
                               .Wrap("failed to parse response"));
  }
  std::optional<std::vector<T>> items;
  if (auto r = ReadRecordList(*value, items, decode); !r) {
    return std::unexpected(r.error().Wrap("failed to parse response"));
  }
  return items;
}

// Parse `body` and decode it with `decode`; any failure is reported under `context`.
template <typename DecodeFn>
Result<void> DecodeBody(std::string_view body, std::string_view context, DecodeFn decode) {
  auto value = json::Parse(body);
  if (!value) {
    return std::unexpected(value.error().Wrap(context));
  }
  if (auto r = decode(*value); !r) {
    return std::unexpected(r.error().Wrap(context));
  }
  return {};
}

std::string CompactJSON(const std::vector<std::pair<std::string_view, std::string_view>>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key).String(value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

Result<void> DecodeProject(const json::Value& v, CachedProject& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID);
  d.Field("user_id", out.UserID);
  d.Field("name", out.Name);
  d.Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

Result<void> DecodeRule(const json::Value& v, CachedRule& out) {
  json::ObjectDecoder d;
  d.Field("id", out.ID);
  d.Field("project_id", out.ProjectID);
  d.Field("user_id", out.UserID);
  d.Field("content", out.Content);
  d.Field("tag", out.Tag);
  d.Field("created_at", out.CreatedAt);
  return d.Decode(v);
}

void WriteProject(json::Writer& w, const CachedProject& p) {
  w.BeginObject();
  w.Key("id").String(p.ID);
  w.Key("user_id").String(p.UserID);
  w.Key("name").String(p.Name);
  w.Key("created_at").TimeValue(p.CreatedAt);
  w.EndObject();
}

void WriteRule(json::Writer& w, const CachedRule& r) {
  w.BeginObject();
  w.Key("id").String(r.ID);
  w.Key("project_id").String(r.ProjectID);
  w.Key("user_id").String(r.UserID);
  w.Key("content").String(r.Content);
  w.Key("tag").String(r.Tag);
  w.Key("created_at").TimeValue(r.CreatedAt);
  w.EndObject();
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      // Reserved characters that carry no meaning inside a single path segment.
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string EncodePostBody(const BlogTemplate& t, std::string_view session_id) {
  json::Writer w;
  w.BeginObject();
  w.Key("content").String(t.Content);
  if (t.Duration > 0) {
    w.Key("duration_minutes").Int(t.Duration);
  }
  w.Key("excerpt").String(t.Excerpt);
  w.Key("is_draft").Bool(t.IsDraft);
  if (!t.Model.empty()) {
    w.Key("model").String(t.Model);
  }
  w.Key("session_id").String(session_id);
  w.Key("slug").String(t.Slug);
  w.Key("tags").StringList(t.Tags);
  w.Key("title").String(t.Title);
  w.Key("tool").String(t.Tool);
  w.EndObject();
  return w.Take();
}

Result<APIClient> APIClient::New() {
  auto config = LoadConfig();
  if (!config) {
    return std::unexpected(config.error());
  }
  return APIClient(std::move(*config));
}

Result<std::string> APIClient::Request(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  // Plain concatenation on purpose: the base is used exactly as configured.
  request.url = (config_.APIURL.empty() ? std::string(kDefaultAPIURL) : config_.APIURL);
  request.url += path;
  request.headers.emplace_back("X-API-Key", config_.APIKey);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.timeout_seconds = kServiceTimeoutSeconds;
  return SendRequest(request, kRequestRule);
}

Result<std::string> APIClient::send(std::string_view method, std::string_view path,
                                    std::optional<std::string> body, long timeout_seconds,
                                    const AnswerRule& rule) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = config_.APIURL + std::string(path);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  request.headers.emplace_back("X-API-Key", config_.APIKey);
  request.timeout_seconds = timeout_seconds;
  return SendRequest(request, rule);
}

Result<std::optional<std::vector<CachedProject>>> APIClient::ListProjects() const {
  auto body = Request("GET", "/api/projects", std::nullopt);
  if (!body) {
    return std::unexpected(body.error());
  }
  std::optional<std::vector<CachedProject>> projects;
  auto r = DecodeBody(*body, "failed to parse projects", [&](const json::Value& v) {
    json::ObjectDecoder d;
    d.Field("projects",
            [&](const json::Value& x) { return ReadRecordList(x, projects, DecodeProject); });
    return d.Decode(v);
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return projects;
}

Result<CachedProject> APIClient::CreateProject(std::string_view name) const {
  auto body = Request("POST", "/api/projects", CompactJSON({{"name", name}}));
  if (!body) {
    return std::unexpected(body.error());
  }
  CachedProject project;
  auto r = DecodeBody(*body, "failed to parse project",
                      [&](const json::Value& v) { return DecodeProject(v, project); });
  if (!r) {
    return std::unexpected(r.error());
  }
  return project;
}

Result<RulesAnswer> APIClient::GetRules(std::string_view project_id) const {
  auto body = Request("GET", "/api/projects/" + EscapePathSegment(project_id) + "/rules",
                      std::nullopt);
  if (!body) {
    return std::unexpected(body.error());
  }
  RulesAnswer answer;
  auto r = DecodeBody(*body, "failed to parse rules", [&](const json::Value& v) {
    json::ObjectDecoder d;
    d.Field("project", [&](const json::Value& x) { return DecodeProject(x, answer.project); });
    d.Field("rules",
            [&](const json::Value& x) { return ReadRecordList(x, answer.rules, DecodeRule); });
    d.Field("profiles", [&](const json::Value& x) {
      return ReadRecordList(x, answer.profiles, DecodeProfile);
    });
    return d.Decode(v);
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return answer;
}

Result<CachedRule> APIClient::AddRule(std::string_view project_id,
                                      std::string_view content) const {
  auto body = Request("POST", "/api/rules",
                      CompactJSON({{"project_id", project_id}, {"content", content}}));
  if (!body) {
    return std::unexpected(body.error());
  }
  CachedRule rule;
  auto r = DecodeBody(*body, "failed to parse rule",
                      [&](const json::Value& v) { return DecodeRule(v, rule); });
  if (!r) {
    return std::unexpected(r.error());
  }
  return rule;
}

Result<void> APIClient::AddGlobalRule(std::string_view content) const {
  auto body = Request("POST", "/api/rules/global",
                      CompactJSON({{"content", content}, {"scope", "global"}}));
  if (!body) {
    return std::unexpected(body.error());
  }
  return {};
}

Result<void> APIClient::AddSuggestion(std::string_view instruction,
                                      std::string_view project_id) const {
  // A suggestion without a project carries no project_id.
  std::string payload =
      project_id.empty()
          ? CompactJSON({{"instruction", instruction}, {"scope", "global"}})
          : CompactJSON(
                {{"instruction", instruction}, {"scope", "project"}, {"project_id", project_id}});
  auto body = Request("POST", "/api/suggestions", payload);
  if (!body) {
    return std::unexpected(body.error());
  }
  return {};
}

Result<std::optional<std::vector<SyncFileResult>>> APIClient::RequestUploads(
    const std::vector<SyncFileInput>& files) const {
  auto body = Request("POST", "/api/sync", EncodeSyncRequest(files));
  if (!body) {
    return std::unexpected(body.error());
  }
  auto results = DecodeSyncResponse(*body);
  if (!results) {
    return std::unexpected(results.error().Wrap("failed to parse sync results"));
  }
  return results;
}

Result<std::vector<SyncFileResult>> APIClient::Sync(const std::vector<SyncFileInput>& files) const {
  auto body = send("POST", "/api/sync", EncodeSyncRequest(files), kServiceTimeoutSeconds,
                   kSyncRule);
  if (!body) {
    return std::unexpected(body.error());
  }
  auto decoded = DecodeSyncResponse(*body);
  if (!decoded) {
    return std::unexpected(decoded.error().Wrap("invalid API response"));
  }
  return decoded->value_or(std::vector<SyncFileResult>{});
}

Result<void> APIClient::Upload(const std::string& file_path,
                               const std::string& presigned_url) const {
  HttpRequest request;
  request.method = "PUT";
  request.url = presigned_url;
  // Upload addresses carry their own authorisation: the API key never goes with them.
  request.headers = {{"Content-Type", "application/x-ndjson"}};
  request.upload_file = file_path;
  request.timeout_seconds = kUploadTimeoutSeconds;
  if (auto r = SendRequest(request, kUploadRule); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<std::optional<std::vector<Skill>>> APIClient::FetchSkills() const {
  auto body = send("GET", "/api/skills", std::nullopt, kServiceTimeoutSeconds, kListRule);
  if (!body) {
    return std::unexpected(body.error());
  }
  return DecodeListAnswer<Skill>(*body, DecodeSkill);
}

Result<std::optional<std::vector<Agent>>> APIClient::FetchAgents() const {
  auto body = send("GET", "/api/agents", std::nullopt, kServiceTimeoutSeconds, kListRule);
  if (!body) {
    return std::unexpected(body.error());
  }
  return DecodeListAnswer<Agent>(*body, DecodeAgent);
}

Result<std::vector<std::string>> APIClient::ExistingRules() const {
  auto body = send("GET", "/api/suggestions/context", std::nullopt, kSuggestionTimeoutSeconds,
                   kSyncRule);
  if (!body) {
    return std::unexpected(body.error());
  }
  std::optional<std::vector<std::string>> rules;
  auto r = DecodeBody(*body, "failed to parse existing rules", [&](const json::Value& v) {
    return json::ObjectDecoder().Field("existing_rules", rules).Decode(v);
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return rules.value_or(std::vector<std::string>{});
}

Result<void> APIClient::PushSuggestion(const Suggestion& s, std::string_view project_id) const {
  json::Writer w;
  w.BeginObject();
  w.Key("instruction").String(s.Instruction);
  if (s.Scope == "project" && !project_id.empty()) {
    w.Key("project_id").String(project_id);
  }
  w.Key("reasoning").String(s.Reasoning);
  w.Key("scope").String(s.Scope);
  w.EndObject();
  if (auto r = send("POST", "/api/suggestions", w.Take(), kSuggestionTimeoutSeconds,
                    kSuggestionRule);
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<void> APIClient::CreatePost(const BlogTemplate& t, std::string_view session_id) const {
  if (auto r = send("POST", "/api/posts", EncodePostBody(t, session_id), kServiceTimeoutSeconds,
                    kPostRule);
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace wendry
