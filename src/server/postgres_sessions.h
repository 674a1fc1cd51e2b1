// The PostgreSQL store's session logs: registration, uploads and their claims, sessions read
// back, full-text search, token use and expiry. The store calls the writes inside a
// transaction on the connection it lends them.
#pragma once

#include "base/error.h"
#include "server/postgres_connection.h"
#include "server/store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server::pg {

using RemoveFile = std::function<Result<void>(const std::string& key)>;

// Run by RegisterFiles in one transaction, so an error returned here takes back the rows of the
// whole batch, not just those of the file that failed.
Result<std::vector<Registration>> RegisterFilesIn(Connection& c, std::string_view user_id,
                                                  const std::vector<SyncFileInput>& files);
Result<std::optional<StoredFile>> FindFileIn(Connection& c, std::string_view key);
// Claiming and releasing run through Read, with no transaction of the store around them: the
// connection goes back to the pool when the call ends and isn't held while the upload lasts.
Result<Claim> ClaimUploadIn(Connection& c, std::string_view key, int64_t generation);
Result<void> ReleaseUploadIn(Connection& c, std::string_view key, int64_t generation);
// The store's transaction stays open while `put_in_place` runs, and a rollback restores rows only:
// whatever `put_in_place` did outside the database remains if the commit then fails.
Result<Change> MarkUploadedIn(Connection& c, std::string_view key, int64_t generation, int64_t size,
                              const std::optional<ParsedSession>& parsed, const SessionIndex& index,
                              const std::function<Result<void>()>& put_in_place);
Result<std::vector<StoredSession>> ListSessionsIn(Connection& c, std::string_view user_id);
Result<void> RecordRefusalsIn(Connection& c, std::string_view user_id,
                              const std::vector<RefusedFile>& files);
Result<std::vector<RegisteredFile>> ListFilesIn(Connection& c, std::string_view user_id);

Result<SessionPage> ListSessionRecordsIn(Connection& c, std::string_view user_id,
                                         const SessionQuery& query);
Result<std::optional<SessionDetail>> GetSessionIn(Connection& c, std::string_view user_id,
                                                  std::string_view id);
// The store commits only after this returns. A rollback brings back the session's rows but not
// what `remove_file` took away outside the database, so a failure after that call leaves the two
// apart.
Result<Change> DeleteSessionIn(Connection& c, std::string_view user_id, std::string_view id,
                               const RemoveFile& remove_file);
Result<std::vector<SearchHit>> SearchIn(Connection& c, std::string_view user_id,
                                        std::string_view text, std::string_view project,
                                        size_t limit);
Result<std::vector<UsageSum>> SumUsageIn(Connection& c, std::string_view user_id,
                                         const UsageQuery& query);
// Delete at most `batch` expired sessions (see Store::DeleteExpiredSessions); returns how
// many went.
Result<size_t> DeleteExpiredSessionsIn(Connection& c, Time now, int64_t server_days, size_t batch,
                                       const RemoveFile& remove_file);

}  // namespace wendry::server::pg
