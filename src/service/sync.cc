#include "service/sync.h"


namespace wendry {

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
    return ReadRecordList(x, results, DecodeSyncFileResult);
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return results;
}

}  // namespace wendry
