#include "service/api_client.h"

#include "base/http_client.h"

#include <fmt/format.h>

#include <utility>

namespace wendry {
namespace {

constexpr long kServiceTimeoutSeconds = 30;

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
  d.Field("id", [&](const json::Value& x) { return json::ReadString(x, out.ID); });
  d.Field("user_id", [&](const json::Value& x) { return json::ReadString(x, out.UserID); });
  d.Field("name", [&](const json::Value& x) { return json::ReadString(x, out.Name); });
  d.Field("is_global", [&](const json::Value& x) { return json::ReadBool(x, out.IsGlobal); });
  d.Field("created_at", [&](const json::Value& x) { return json::ReadTime(x, out.CreatedAt); });
  return d.Decode(v);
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
  d.Field("id", [&](const json::Value& x) { return json::ReadString(x, out.ID); });
  d.Field("user_id", [&](const json::Value& x) { return json::ReadString(x, out.UserID); });
  d.Field("name", [&](const json::Value& x) { return json::ReadString(x, out.Name); });
  d.Field("created_at", [&](const json::Value& x) { return json::ReadTime(x, out.CreatedAt); });
  return d.Decode(v);
}

Result<void> DecodeRule(const json::Value& v, CachedRule& out) {
  json::ObjectDecoder d;
  d.Field("id", [&](const json::Value& x) { return json::ReadString(x, out.ID); });
  d.Field("project_id", [&](const json::Value& x) { return json::ReadString(x, out.ProjectID); });
  d.Field("user_id", [&](const json::Value& x) { return json::ReadString(x, out.UserID); });
  d.Field("content", [&](const json::Value& x) { return json::ReadString(x, out.Content); });
  d.Field("tag", [&](const json::Value& x) { return json::ReadString(x, out.Tag); });
  d.Field("created_at", [&](const json::Value& x) { return json::ReadTime(x, out.CreatedAt); });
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

Result<std::string> ServiceRequest(const Config& config, std::string_view method,
                                   std::string_view path, const std::optional<std::string>& body) {
  HttpRequest request;
  request.method = std::string(method);
  // Plain concatenation on purpose: the base is used exactly as configured.
  request.url = (config.APIURL.empty() ? std::string(kDefaultAPIURL) : config.APIURL);
  request.url += path;
  request.headers.emplace_back("X-API-Key", config.APIKey);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.timeout_seconds = kServiceTimeoutSeconds;

  long answer_status = 0;
  auto response = HttpDo(request, &answer_status);
  if (!response) {
    if (answer_status != 0) {
      return std::unexpected(response.error().Wrap("failed to read response"));
    }
    if (response.error().kind == ErrorKind::kBadInput) {
      return std::unexpected(response.error().Wrap("failed to create request"));
    }
    return std::unexpected(response.error().Wrap("API request failed"));
  }
  if (response->status >= 400) {
    return Fail(fmt::format("API error {}: {}", response->status, response->body));
  }
  return std::move(response->body);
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

Result<std::optional<std::vector<CachedProject>>> ListProjectsWith(const Config& config) {
  auto body = ServiceRequest(config, "GET", "/api/projects", std::nullopt);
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

Result<CachedProject> CreateProjectWith(const Config& config, std::string_view name) {
  auto body = ServiceRequest(config, "POST", "/api/projects", CompactJSON({{"name", name}}));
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

Result<RulesAnswer> GetRulesWith(const Config& config, std::string_view project_id) {
  std::string path = "/api/projects/" + EscapePathSegment(project_id) + "/rules";
  auto body = ServiceRequest(config, "GET", path, std::nullopt);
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

Result<CachedRule> AddRuleWith(const Config& config, std::string_view project_id,
                               std::string_view content) {
  auto body = ServiceRequest(config, "POST", "/api/rules",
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

Result<void> AddGlobalRuleWith(const Config& config, std::string_view content) {
  auto body = ServiceRequest(config, "POST", "/api/rules/global",
                             CompactJSON({{"content", content}, {"scope", "global"}}));
  if (!body) {
    return std::unexpected(body.error());
  }
  return {};
}

Result<void> AddSuggestionWith(const Config& config, std::string_view instruction,
                               std::string_view project_id) {
  // A suggestion without a project lands in the global inbox and carries no project_id.
  std::string payload =
      project_id.empty()
          ? CompactJSON({{"instruction", instruction}, {"scope", "global"}})
          : CompactJSON(
                {{"instruction", instruction}, {"scope", "project"}, {"project_id", project_id}});
  auto body = ServiceRequest(config, "POST", "/api/suggestions", payload);
  if (!body) {
    return std::unexpected(body.error());
  }
  return {};
}

Result<APIClient> APIClient::New() {
  auto config = LoadConfig();
  if (!config) {
    return std::unexpected(config.error());
  }
  return APIClient(std::move(*config));
}

}  // namespace wendry
