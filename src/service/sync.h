// Registering session files with the service (POST /api/sync): the request and answer
// bodies around the records of protocol/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/records.h"

namespace wendry {

// Return the compact registration body {"files":[...]}.
std::string EncodeSyncRequest(const std::vector<SyncFileInput>& files);
// Decode a registration answer {"results":[...]}; an absent or null list stays absent.
Result<std::optional<std::vector<SyncFileResult>>> DecodeSyncResponse(std::string_view body);

}  // namespace wendry
