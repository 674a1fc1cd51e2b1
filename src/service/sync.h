// The records of registering session files with the service (POST /api/sync): the files
// sent and the service's answer for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wendry {

// One file as registered with the service.
struct SyncFileInput {
  std::string Path;
  int64_t Size = 0;
  std::string Title;
  std::string Excerpt;
  std::string Tool;
  std::string Model;
  int64_t DurationMinutes = 0;
  int64_t TotalTokens = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t MessageCount = 0;
  std::vector<std::string> Tags;
  std::string SessionDate;
};

// The service's answer for one file.
struct SyncFileResult {
  std::string Path;
  std::string Key;
  std::string URL;
  std::string ExpiresAt;
  bool Skipped = false;
  std::string Reason;
};

// Writers (members in declared order, empty optional members left out) and decoders.
void WriteSyncFileInput(json::Writer& w, const SyncFileInput& f);
Result<void> DecodeSyncFileInput(const json::Value& v, SyncFileInput& out);
void WriteSyncFileResult(json::Writer& w, const SyncFileResult& r);
Result<void> DecodeSyncFileResult(const json::Value& v, SyncFileResult& out);

// Return the compact registration body {"files":[...]}.
std::string EncodeSyncRequest(const std::vector<SyncFileInput>& files);
// Decode a registration answer {"results":[...]}; an absent or null list stays absent.
Result<std::optional<std::vector<SyncFileResult>>> DecodeSyncResponse(std::string_view body);

}  // namespace wendry
