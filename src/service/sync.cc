#include "service/sync.h"

#include <fmt/core.h>

#include "base/http_client.h"

namespace wendry {
namespace {

constexpr long kSyncTimeoutSeconds = 30;
constexpr long kUploadTimeoutSeconds = 300;

}  // namespace

void WriteSyncFileInput(json::Writer& w, const SyncFileInput& f) {
  w.BeginObject();
  w.Key("path").String(f.Path);
  w.Key("size").Int(f.Size);
  w.Key("title").String(f.Title);
  if (!f.Excerpt.empty()) {
    w.Key("excerpt").String(f.Excerpt);
  }
  if (!f.Tool.empty()) {
    w.Key("tool").String(f.Tool);
  }
  if (!f.Model.empty()) {
    w.Key("model").String(f.Model);
  }
  if (f.DurationMinutes != 0) {
    w.Key("duration_minutes").Int(f.DurationMinutes);
  }
  if (f.TotalTokens != 0) {
    w.Key("total_tokens").Int(f.TotalTokens);
  }
  if (f.InputTokens != 0) {
    w.Key("input_tokens").Int(f.InputTokens);
  }
  if (f.OutputTokens != 0) {
    w.Key("output_tokens").Int(f.OutputTokens);
  }
  w.Key("message_count").Int(f.MessageCount);
  if (!f.Tags.empty()) {
    w.Key("tags").BeginArray();
    for (const std::string& tag : f.Tags) {
      w.String(tag);
    }
    w.EndArray();
  }
  if (!f.SessionDate.empty()) {
    w.Key("session_date").String(f.SessionDate);
  }
  w.EndObject();
}

Result<void> DecodeSyncFileInput(const json::Value& v, SyncFileInput& out) {
  std::optional<std::vector<std::string>> tags;
  json::ObjectDecoder d;
  d.Field("path", [&](const json::Value& x) { return json::ReadString(x, out.Path); });
  d.Field("size", [&](const json::Value& x) { return json::ReadInt64(x, out.Size); });
  d.Field("title", [&](const json::Value& x) { return json::ReadString(x, out.Title); });
  d.Field("excerpt", [&](const json::Value& x) { return json::ReadString(x, out.Excerpt); });
  d.Field("tool", [&](const json::Value& x) { return json::ReadString(x, out.Tool); });
  d.Field("model", [&](const json::Value& x) { return json::ReadString(x, out.Model); });
  d.Field("duration_minutes",
          [&](const json::Value& x) { return json::ReadInt64(x, out.DurationMinutes); });
  d.Field("total_tokens",
          [&](const json::Value& x) { return json::ReadInt64(x, out.TotalTokens); });
  d.Field("input_tokens",
          [&](const json::Value& x) { return json::ReadInt64(x, out.InputTokens); });
  d.Field("output_tokens",
          [&](const json::Value& x) { return json::ReadInt64(x, out.OutputTokens); });
  d.Field("message_count",
          [&](const json::Value& x) { return json::ReadInt64(x, out.MessageCount); });
  d.Field("tags", [&](const json::Value& x) { return json::ReadStringList(x, tags); });
  d.Field("session_date",
          [&](const json::Value& x) { return json::ReadString(x, out.SessionDate); });
  if (auto r = d.Decode(v); !r) {
    return r;
  }
  if (tags) {
    out.Tags = std::move(*tags);
  }
  return {};
}

void WriteSyncFileResult(json::Writer& w, const SyncFileResult& r) {
  w.BeginObject();
  w.Key("path").String(r.Path);
  w.Key("key").String(r.Key);
  if (!r.URL.empty()) {
    w.Key("url").String(r.URL);
  }
  if (!r.ExpiresAt.empty()) {
    w.Key("expires_at").String(r.ExpiresAt);
  }
  if (r.Skipped) {
    w.Key("skipped").Bool(true);
  }
  if (!r.Reason.empty()) {
    w.Key("reason").String(r.Reason);
  }
  w.EndObject();
}

Result<void> DecodeSyncFileResult(const json::Value& v, SyncFileResult& out) {
  json::ObjectDecoder d;
  d.Field("path", [&](const json::Value& x) { return json::ReadString(x, out.Path); });
  d.Field("key", [&](const json::Value& x) { return json::ReadString(x, out.Key); });
  d.Field("url", [&](const json::Value& x) { return json::ReadString(x, out.URL); });
  d.Field("expires_at", [&](const json::Value& x) { return json::ReadString(x, out.ExpiresAt); });
  d.Field("skipped", [&](const json::Value& x) { return json::ReadBool(x, out.Skipped); });
  d.Field("reason", [&](const json::Value& x) { return json::ReadString(x, out.Reason); });
  return d.Decode(v);
}

std::string EncodeSyncRequest(const std::vector<SyncFileInput>& files) {
  json::Writer w;
  w.BeginObject().Key("files").BeginArray();
  for (const SyncFileInput& f : files) {
    WriteSyncFileInput(w, f);
  }
  w.EndArray().EndObject();
  return w.Take();
}

Result<std::optional<std::vector<SyncFileResult>>> DecodeSyncResponse(std::string_view body) {
  auto value = json::Parse(body);
  if (!value) {
    return std::unexpected(value.error());
  }
  std::optional<std::vector<SyncFileResult>> results;
  Result<void> inner;
  json::ObjectDecoder d;
  d.Field("results", [&](const json::Value& x) -> Result<void> {
    if (x.is_null()) {
      return {};
    }
    if (!x.is_array()) {
      return Fail(fmt::format("cannot decode {} into results list", x.TypeName()),
                  ErrorKind::kBadInput);
    }
    std::vector<SyncFileResult> list;
    list.reserve(x.as_array().size());
    for (const json::Value& item : x.as_array()) {
      SyncFileResult r;
      if (auto ok = DecodeSyncFileResult(item, r); !ok) {
        return ok;
      }
      list.push_back(std::move(r));
    }
    results = std::move(list);
    return {};
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return results;
}

Result<std::vector<SyncFileResult>> callSyncAPI(const Config& config,
                                                const std::vector<SyncFileInput>& files) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.APIURL + "/api/sync";
  request.headers = {{"Content-Type", "application/json"}, {"X-API-Key", config.APIKey}};
  request.body = EncodeSyncRequest(files);
  request.timeout_seconds = kSyncTimeoutSeconds;
  auto response = HttpDo(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status != 200) {
    return Fail(fmt::format("API returned status {}: {}", response->status, response->body));
  }
  auto decoded = DecodeSyncResponse(response->body);
  if (!decoded) {
    return std::unexpected(decoded.error().Wrap("invalid API response"));
  }
  return decoded->value_or(std::vector<SyncFileResult>{});
}

Result<void> uploadFile(const std::string& file_path, const std::string& presigned_url) {
  HttpRequest request;
  request.method = "PUT";
  request.url = presigned_url;
  // Upload addresses carry their own authorisation: the API key never goes with them.
  request.headers = {{"Content-Type", "application/x-ndjson"}};
  request.upload_file = file_path;
  request.timeout_seconds = kUploadTimeoutSeconds;
  auto response = HttpDo(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  if (response->status >= 400) {
    return Fail(fmt::format("upload failed with status {}: {}", response->status, response->body));
  }
  return {};
}

}  // namespace wendry
