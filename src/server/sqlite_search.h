// The SQLite store's full-text search over session logs (FTS5): the texts of each upload,
// replaced whole when the log is uploaded again, and queries made of a user's words.
#pragma once

#include "base/error.h"
#include "server/sqlite_statement.h"
#include "server/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Replace the texts of the file `key` of `user_id` in project `project` by those of `texts`,
// read from the spool a batch at a time.
Result<void> ReplaceTextsIn(StatementCache& statements, std::string_view key,
                            std::string_view user_id, std::string_view project,
                            const TextSpool& texts);
// Remove the texts of the file `key`.
Result<void> RemoveTextsIn(StatementCache& statements, std::string_view key);
Result<std::vector<SearchHit>> SearchIn(StatementCache& statements, std::string_view user_id,
                                        std::string_view text, std::string_view project,
                                        size_t limit);

// Return the FTS5 query that finds texts holding every word of `text` (split at white
// space), each taken literally as a phrase of its tokens: quotes, operators, column names
// and parentheses are words like any other. "" when `text` has no word.
std::string MatchQuery(std::string_view text);

}  // namespace wendry::server
