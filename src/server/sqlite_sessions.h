// The SQLite store's session logs: registration, lookup by storage key, the record of a
// completed upload. The store calls these under its lock, writes inside a transaction.
#pragma once

#include "base/error.h"
#include "server/sqlite_statement.h"
#include "server/store_values.h"
#include "server/store.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace wendry::server {

Result<std::vector<Registration>> RegisterFilesIn(StatementCache& statements,
                                                  std::string_view user_id,
                                                  const std::vector<SyncFileInput>& files);
Result<std::optional<StoredFile>> FindFileIn(StatementCache& statements, std::string_view key);
Result<Claim> ClaimUploadIn(StatementCache& statements, std::string_view key,
                           int64_t generation);
Result<void> ReleaseUploadIn(StatementCache& statements, std::string_view key,
                             int64_t generation);
Result<Change> MarkUploadedIn(StatementCache& statements, std::string_view key, int64_t generation,
                              int64_t size, const std::optional<ParsedSession>& parsed,
                              const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place);
Result<std::vector<StoredSession>> ListSessionsIn(StatementCache& statements,
                                                  std::string_view user_id);
Result<void> RecordRefusalsIn(StatementCache& statements, std::string_view user_id,
                              const std::vector<RefusedFile>& files);
Result<std::vector<RegisteredFile>> ListFilesIn(StatementCache& statements,
                                                std::string_view user_id);

// Sessions read back (sqlite_session_records.cc).
Result<SessionPage> ListSessionRecordsIn(StatementCache& statements, std::string_view user_id,
                                         const SessionQuery& query);
Result<std::optional<SessionDetail>> GetSessionIn(StatementCache& statements,
                                                  std::string_view user_id, std::string_view id);
Result<Change> DeleteSessionIn(
    StatementCache& statements, std::string_view user_id, std::string_view id,
    const std::function<Result<void>(const std::string& key)>& remove_file);
Result<size_t> DeleteExpiredSessionsIn(
    StatementCache& statements, int64_t now_key, int64_t server_days, size_t batch,
    const std::function<Result<void>(const std::string& key)>& remove_file);

// Token use (sqlite_usage.cc).
// Replace the usage rows of the file `key` of `user_id` by `usage`.
Result<void> ReplaceUsageIn(StatementCache& statements, std::string_view key,
                            std::string_view user_id, const std::vector<DayUsage>& usage);
// Remove the usage rows of the file `key`.
Result<void> RemoveUsageIn(StatementCache& statements, std::string_view key);
Result<std::vector<UsageSum>> SumUsageIn(StatementCache& statements, std::string_view user_id,
                                         const UsageQuery& query);

}  // namespace wendry::server
