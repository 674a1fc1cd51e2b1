/*
 * Turns each endpoint into a typed call: a method builds the path and JSON body, sends the request
 * under an AnswerRule that judges the status and words the failures, and decodes the answer. Two
 * senders read the shared configuration: Request, for which serviceRequest builds the request, and
 * send, whose callers choose the rule and the time limit. Log transfers call SendRequest directly,
 * since their bodies are files, streams or descriptors. DecodeAnswer and IgnoreBody finish a call
 * and hand on a failed request's error unchanged, so only decoding adds a context of its own.
 */
#include "service/api_client.h"

#include "service/request.h"
#include "session/redact.h"

#include <utility>

namespace wendry {
namespace {

constexpr long kServiceTimeoutSeconds = 30;
constexpr long kSuggestionTimeoutSeconds = 10;
// A whole log each way: up to the service's upload limit (1 GiB by default).
constexpr long kLogTransferTimeoutSeconds = 300;

// The endpoints fall into families that have always judged answers differently; each
// family keeps its rules. Only Request falls back to the default base URL and sends the API
// key before Content-Type.
constexpr AnswerRule kRequestRule{.accept = Accept::kBelow400,
                                  .status_error = "API error",
                                  .status_error_shows_body = true,
                                  .build_context = "failed to create request",
                                  .send_context = "API request failed",
                                  .read_context = "failed to read response"};
// The sync command's registration (and the lessons flow's read of the existing rules).
constexpr AnswerRule kSyncRule{.accept = Accept::kOnly200,
                               .status_error = "API returned status",
                               .status_error_shows_body = true};
// Shared by Upload and UploadRedacted, so a plain and a redacted transfer fail with the same
// words.
constexpr AnswerRule kUploadRule{.accept = Accept::kBelow400,
                                 .status_error = "upload failed with status",
                                 .status_error_shows_body = true};
// Skills and agents: the status is judged before the body is read.
constexpr AnswerRule kListRule{.accept = Accept::kOnly200,
                               .status_error = "API returned status",
                               .build_context = "failed to create request",
                               .send_context = "failed to send request",
                               .read_context = "failed to parse response",
                               .status_decides_broken_answer = true};
// Stricter than the rule AddSuggestion gets through Request for the same path: a status of 204
// succeeds there and fails here.
constexpr AnswerRule kSuggestionRule{.accept = Accept::k200Or201,
                                     .status_error = "API returned status",
                                     .status_error_shows_body = true,
                                     .build_context = "failed to create request",
                                     .send_context = "API request failed",
                                     .read_context = "API request failed"};
// The answer's body is left out of the error, so a status of 500 reads just "API returned status
// 500".
constexpr AnswerRule kPostRule{.accept = Accept::k200Or201,
                               .status_error = "API returned status",
                               .build_context = "failed to create request",
                               .send_context = "failed to send request",
                               .read_context = "failed to send request"};

// A PUT to a pre-signed upload address, without its body.
HttpRequest uploadRequest(const std::string& presigned_url) {
  // Built apart from serviceRequest and send, because both of those add the API key.
  HttpRequest request;
  request.method = "PUT";
  request.url = presigned_url;
  // Upload addresses carry their own authorisation: the API key never goes with them.
  request.headers = {{"Content-Type", "application/x-ndjson"}};
  request.timeout_seconds = kLogTransferTimeoutSeconds;
  // A pre-signed address is authorised by what its query carries, so the HTTP client is told to
  // treat that part as a secret.
  request.url_query_is_secret = true;
  return request;
}

// Return the answer `body` decoded into a T with `decode`; the request's failure is returned
// as it is, a decoding failure under `context`.
template <typename T, typename DecodeFn>
Result<T> DecodeAnswer(Result<std::string> body, std::string_view context, DecodeFn decode) {
  if (!body) {
    return std::unexpected(body.error());
  }
  auto value = json::Parse(*body);
  if (!value) {
    return std::unexpected(value.error().Wrap(context));
  }
  // T must be default-constructible, as `decode` fills it in place; a value filled only in part is
  // dropped when `decode` fails.
  T out;
  if (auto r = decode(*value, out); !r) {
    return std::unexpected(r.error().Wrap(context));
  }
  return out;
}

// The body isn't parsed, so once the status has passed the rule any content counts as success, an
// empty body included.
Result<void> IgnoreBody(const Result<std::string>& body) {
  if (!body) {
    return std::unexpected(body.error());
  }
  return {};
}

// Members keep the order given and every value is written as a JSON string: the pair "name" and
// "x" gives {"name":"x"}. A body with numbers or nested values needs a Writer of its own.
std::string CompactJSON(const std::vector<std::pair<std::string_view, std::string_view>>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key).String(value);
  }
  w.EndObject();
  return w.Take();
}

// Percent-encode `s` as a query value: everything but the unreserved characters.
std::string escapeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would index kHex out of range
    // after the shift. As unsigned it gives 12 and 3, hence "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Append "name=value" to `path` for each pair whose value is not empty.
std::string withQuery(std::string path,
                      const std::vector<std::pair<std::string_view, std::string>>& params) {
  // Changes only once a parameter has been written, so skipped ones leave no stray separator: an
  // empty project, q "a b" and limit "20" give "?q=a%20b&limit=20". `path` must not contain a
  // query already.
  char separator = '?';
  for (const auto& [name, value] : params) {
    if (value.empty()) {
      continue;
    }
    path += separator;
    path += name;
    path += '=';
    path += escapeQueryValue(value);
    separator = '&';
  }
  return path;
}

// Zero and negative limits become the empty string, which withQuery leaves out of the address.
std::string limitText(int64_t limit) {
  return limit > 0 ? std::to_string(limit) : std::string();
}

}  // namespace

// Works byte by byte, so each byte of a UTF-8 character is escaped separately. Escaping '/', '?'
// and '#' keeps an id from ending its segment or starting a query: "a/b" becomes "a%2Fb".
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
      // A plus stands for itself in a path, but form decoding reads it as a space in a query;
      // escapeQueryValue therefore encodes it while this function doesn't.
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

// CreatePost sends exactly this text, so a caller can see what would go out without sending it.
std::string EncodePostBody(const Post& p) {
  json::Writer w;
  WritePostRequest(w, p);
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
  HttpRequest request = serviceRequest(method, path, body);
  // serviceRequest leaves the time limit open because its two callers differ: 30 seconds here, 300
  // in DownloadSessionLog.
  request.timeout_seconds = kServiceTimeoutSeconds;
  return SendRequest(request, kRequestRule);
}

HttpRequest APIClient::serviceRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  // Plain concatenation on purpose: the base is used exactly as configured.
  request.url = (config_.APIURL.empty() ? std::string(kDefaultAPIURL) : config_.APIURL);
  // Nothing is put between the two parts, so `path` must bring its own leading slash.
  request.url += path;
  request.headers.emplace_back("X-API-Key", config_.APIKey);
  // Presence decides, not length: an empty string still counts as a body and gets a Content-Type,
  // while nullopt sends neither.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  return request;
}

// Unlike Request, this has no fallback address: with an empty APIURL the address is the bare path.
// Callers pass a time limit and a rule because their endpoints differ in both.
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

// The list stays optional, so a caller can tell an absent one from an empty one; ListFiles and
// Search turn both into an empty vector.
Result<std::optional<std::vector<Project>>> APIClient::ListProjects() const {
  return DecodeAnswer<std::optional<std::vector<Project>>>(
      Request("GET", "/api/projects", std::nullopt), "failed to parse projects",
      [](const json::Value& v, auto& projects) {
        return json::ObjectDecoder()
            .Field("projects",
                   [&](const json::Value& x) { return ReadRecordList(x, projects, DecodeProject); })
            .Decode(v);
      });
}

// The answer is the project object itself, not wrapped in a field as the list of ListProjects is.
Result<Project> APIClient::CreateProject(std::string_view name) const {
  return DecodeAnswer<Project>(Request("POST", "/api/projects", CompactJSON({{"name", name}})),
                                     "failed to parse project", DecodeProject);
}

Result<RulesAnswer> APIClient::GetRules(std::string_view project_id) const {
  // The id becomes part of the path here and needs percent-encoding; AddRule puts it in the JSON
  // body, where the writer does the quoting.
  std::string path = "/api/projects/" + EscapePathSegment(project_id) + "/rules";
  return DecodeAnswer<RulesAnswer>(
      Request("GET", path, std::nullopt), "failed to parse rules",
      [](const json::Value& v, RulesAnswer& answer) {
        // One pass over the answer fills all three members. The callbacks refer to `answer`, so
        // Decode has to run while it is alive.
        json::ObjectDecoder d;
        d.Field("project", [&](const json::Value& x) { return DecodeProject(x, answer.project); });
        d.Field("rules",
                [&](const json::Value& x) { return ReadRecordList(x, answer.rules, DecodeRule); });
        d.Field("profiles", [&](const json::Value& x) {
          return ReadRecordList(x, answer.profiles, DecodeProfile);
        });
        return d.Decode(v);
      });
}

Result<Rule> APIClient::AddRule(std::string_view project_id,
                                      std::string_view content) const {
  return DecodeAnswer<Rule>(
      Request("POST", "/api/rules", CompactJSON({{"project_id", project_id}, {"content", content}})),
      "failed to parse rule", DecodeRule);
}

// What the service returns for the new rule is dropped, unlike in AddRule, so the caller learns
// only whether it was accepted.
Result<void> APIClient::AddGlobalRule(std::string_view content) const {
  return IgnoreBody(Request("POST", "/api/rules/global",
                            CompactJSON({{"content", content}, {"scope", "global"}})));
}

// The scope follows from `project_id` alone, whereas PushSuggestion keeps the scope the suggestion
// already has.
Result<void> APIClient::AddSuggestion(std::string_view instruction,
                                      std::string_view project_id) const {
  // A suggestion without a project carries no project_id.
  std::string payload =
      project_id.empty()
          ? CompactJSON({{"instruction", instruction}, {"scope", "global"}})
          : CompactJSON(
                {{"instruction", instruction}, {"scope", "project"}, {"project_id", project_id}});
  return IgnoreBody(Request("POST", "/api/suggestions", payload));
}

Result<SessionPage> APIClient::ListSessions(const SessionQuery& query) const {
  // Members left empty drop out in withQuery, so a default SessionQuery asks for plain
  // "/api/sessions".
  std::string path = withQuery("/api/sessions", {{"project", query.Project},
                                                 {"q", query.Query},
                                                 {"since", query.Since},
                                                 {"until", query.Until},
                                                 {"limit", limitText(query.Limit)},
                                                 {"cursor", query.Cursor}});
  return DecodeAnswer<SessionPage>(
      Request("GET", path, std::nullopt), "failed to parse sessions",
      [](const json::Value& v, SessionPage& page) {
        // ReadRecordList fills an optional list, while the page holds a plain one; this local
        // bridges the two.
        std::optional<std::vector<SessionRecord>> sessions;
        json::ObjectDecoder d;
        d.Field("sessions", [&](const json::Value& x) {
          return ReadRecordList(x, sessions, DecodeSessionRecord);
        });
        d.Field("next", page.Next);
        auto r = d.Decode(v);
        // Runs before the result is looked at, so a failed decoding sets the list too;
        // DecodeAnswer then discards the whole page. An absent list becomes an empty one.
        page.Sessions = std::move(sessions).value_or(std::vector<SessionRecord>{});
        return r;
      });
}

Result<std::vector<SearchHit>> APIClient::Search(std::string_view query, std::string_view project,
                                                 int64_t limit) const {
  // The text is escaped by withQuery and must come in raw, or it would be encoded twice. An empty
  // `query` drops the q parameter itself.
  std::string path = withQuery("/api/search", {{"q", std::string(query)},
                                               {"limit", limitText(limit)},
                                               {"project", std::string(project)}});
  return DecodeAnswer<std::vector<SearchHit>>(
      Request("GET", path, std::nullopt), "failed to parse search results",
      [](const json::Value& v, std::vector<SearchHit>& hits) {
        std::optional<std::vector<SearchHit>> list;
        auto r = json::ObjectDecoder()
                     .Field("hits",
                            [&](const json::Value& x) {
                              return ReadRecordList(x, list, DecodeSearchHit);
                            })
                     .Decode(v);
        // No list and no hits look the same to the caller: both give an empty vector.
        hits = std::move(list).value_or(std::vector<SearchHit>{});
        return r;
      });
}

Result<void> APIClient::DeleteSession(std::string_view id) const {
  // Escaping keeps the id within one segment, so no character in it can point the DELETE at
  // another path.
  return IgnoreBody(Request("DELETE", "/api/sessions/" + EscapePathSegment(id), std::nullopt));
}

// Reads the list through a local optional as Search does, so an answer without "files" is an empty
// result, not an error.
Result<std::vector<ServiceFile>> APIClient::ListFiles() const {
  return DecodeAnswer<std::vector<ServiceFile>>(
      Request("GET", "/api/files", std::nullopt), "failed to parse files",
      [](const json::Value& v, std::vector<ServiceFile>& files) {
        std::optional<std::vector<ServiceFile>> list;
        auto r = json::ObjectDecoder()
                     .Field("files",
                            [&](const json::Value& x) {
                              return ReadRecordList(x, list, DecodeServiceFile);
                            })
                     .Decode(v);
        files = std::move(list).value_or(std::vector<ServiceFile>{});
        return r;
      });
}

// Goes round Request, which would apply the 30 second limit and return the log as a string. As the
// body is written while it arrives, `fd` may hold the beginning of a log after a failure, and a
// caller must treat that as incomplete.
Result<void> APIClient::DownloadSessionLog(std::string_view id, int fd) const {
  HttpRequest request =
      serviceRequest("GET", "/api/sessions/" + EscapePathSegment(id) + "/raw", std::nullopt);
  request.timeout_seconds = kLogTransferTimeoutSeconds;
  request.body_fd = fd;
  // The log itself has gone to the descriptor; what is left to report is whether the transfer
  // succeeded.
  return IgnoreBody(SendRequest(request, kRequestRule));
}

// Posts the same body to the same path as Sync but judges the answer more loosely: a status of 202
// succeeds here and fails there. Their parse errors are worded differently as well.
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
  // Passes through send for the sake of kSyncRule, which also means no default address when APIURL
  // is empty.
  auto body = send("POST", "/api/sync", EncodeSyncRequest(files), kServiceTimeoutSeconds,
                   kSyncRule);
  if (!body) {
    return std::unexpected(body.error());
  }
  auto decoded = DecodeSyncResponse(*body);
  if (!decoded) {
    return std::unexpected(decoded.error().Wrap("invalid API response"));
  }
  // An absent list is flattened to an empty one here, while RequestUploads hands the difference
  // on.
  return decoded->value_or(std::vector<SyncFileResult>{});
}

// The bytes go out as they stand in the file, secrets included; a log that needs redacting goes
// through UploadRedacted.
Result<void> APIClient::Upload(const std::string& file_path,
                               const std::string& presigned_url) const {
  HttpRequest request = uploadRequest(presigned_url);
  request.upload_file = file_path;
  return IgnoreBody(SendRequest(request, kUploadRule));
}

Result<void> APIClient::UploadRedacted(const std::string& file_path, int64_t redacted_size,
                                       const std::string& presigned_url) const {
  // Opened before the request is built, so an unreadable log fails without anything being sent.
  auto log = RedactedLogReader::Open(file_path);
  if (!log) {
    return std::unexpected(log.error());
  }
  HttpRequest request = uploadRequest(presigned_url);
  // The request only borrows the reader, so `log` has to outlive SendRequest.
  request.body_stream = &*log;
  // The length has to be that of the redacted content, not of the file: if redaction shortens a
  // log of 1000 bytes by 30, this must be 970.
  request.body_stream_size = redacted_size;
  return IgnoreBody(SendRequest(request, kUploadRule));
}

// The answer is the list itself, not an object with a field, so ReadRecordList gets the root
// value. FetchAgents works the same way.
Result<std::optional<std::vector<Skill>>> APIClient::FetchSkills() const {
  return DecodeAnswer<std::optional<std::vector<Skill>>>(
      send("GET", "/api/skills", std::nullopt, kServiceTimeoutSeconds, kListRule),
      "failed to parse response",
      [](const json::Value& v, auto& skills) { return ReadRecordList(v, skills, DecodeSkill); });
}

Result<std::optional<std::vector<Agent>>> APIClient::FetchAgents() const {
  return DecodeAnswer<std::optional<std::vector<Agent>>>(
      send("GET", "/api/agents", std::nullopt, kServiceTimeoutSeconds, kListRule),
      "failed to parse response",
      [](const json::Value& v, auto& agents) { return ReadRecordList(v, agents, DecodeAgent); });
}

// Borrows the rule of Sync, so only 200 succeeds and the error shows the body, but gives up after
// 10 seconds instead of 30.
Result<std::optional<std::vector<std::string>>> APIClient::ExistingRules() const {
  return DecodeAnswer<std::optional<std::vector<std::string>>>(
      send("GET", "/api/suggestions/context", std::nullopt, kSuggestionTimeoutSeconds, kSyncRule),
      "failed to parse existing rules", [](const json::Value& v, auto& rules) {
        return json::ObjectDecoder().Field("existing_rules", rules).Decode(v);
      });
}

Result<void> APIClient::PushSuggestion(const Suggestion& s, std::string_view project_id) const {
  Suggestion request = s;
  // Set on a copy, as `s` is const, and in both cases: a project suggestion takes the id passed
  // in, any other scope goes out with an empty one, and whatever ProjectID `s` had is ignored.
  request.ProjectID = s.Scope == "project" ? std::string(project_id) : "";
  json::Writer w;
  WriteSuggestionRequest(w, request);
  return IgnoreBody(
      send("POST", "/api/suggestions", w.Take(), kSuggestionTimeoutSeconds, kSuggestionRule));
}

// The service's answer is dropped, so a caller learns that the post was accepted but gets no
// record of it back.
Result<void> APIClient::CreatePost(const Post& p) const {
  return IgnoreBody(
      send("POST", "/api/posts", EncodePostBody(p), kServiceTimeoutSeconds, kPostRule));
}

}  // namespace wendry
