// Registering session files with the service and uploading the ones it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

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

// POST one batch to <api_url>/api/sync; only status 200 is success ("API returned status
// %d: %s"); an undecodable answer is "invalid API response: %w".
Result<std::vector<SyncFileResult>> callSyncAPI(const Config& config,
                                                const std::vector<SyncFileInput>& files);

// PUT the file at `file_path` to `presigned_url`, streamed with its length, no API key;
// status 400 and above is "upload failed with status %d: %s".
Result<void> uploadFile(const std::string& file_path, const std::string& presigned_url);

}  // namespace wendry
