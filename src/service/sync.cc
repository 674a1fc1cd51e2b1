#include "service/sync.h"

#include "service/api_client.h"

namespace wendry {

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
  d.Field("path", out.Path);
  d.Field("size", out.Size);
  d.Field("title", out.Title);
  d.Field("excerpt", out.Excerpt);
  d.Field("tool", out.Tool);
  d.Field("model", out.Model);
  d.Field("duration_minutes", out.DurationMinutes);
  d.Field("total_tokens", out.TotalTokens);
  d.Field("input_tokens", out.InputTokens);
  d.Field("output_tokens", out.OutputTokens);
  d.Field("message_count", out.MessageCount);
  d.Field("tags", tags);
  d.Field("session_date", out.SessionDate);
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
  d.Field("path", out.Path);
  d.Field("key", out.Key);
  d.Field("url", out.URL);
  d.Field("expires_at", out.ExpiresAt);
  d.Field("skipped", out.Skipped);
  d.Field("reason", out.Reason);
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
  json::ObjectDecoder d;
  d.Field("results", [&](const json::Value& x) {
    return ReadRecordList(x, results, DecodeSyncFileResult, "results list");
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return results;
}

}  // namespace wendry
