// The SQLite store's changes to a user's rules, suggestions and posts, and the deletion of a
// whole account. The store calls these under its lock, inside a write transaction (reads
// without one); each checks that the record is the user's.
#pragma once

#include "base/error.h"
#include "server/sqlite_statement.h"
#include "server/store.h"

#include <optional>
#include <string_view>
#include <vector>

namespace wendry::server {

// The rule of a row with the columns id, project_id, user_id, content, tag and created_at.
Rule RuleOf(const Statement& q);

// Add a rule to the user's project `project_id`, or to the global profile when it is empty;
// kNotFound when the user has no such project.
Result<Change> InsertRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view project_id, std::string_view content, Rule& out);
Result<Change> UpdateRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view rule_id, std::string_view content, Rule& out);
Result<Change> DeleteRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view rule_id);

Result<Change> AcceptSuggestionIn(StatementCache& statements, std::string_view user_id,
                                  std::string_view suggestion_id, Rule& out);
Result<Change> RejectSuggestionIn(StatementCache& statements, std::string_view user_id,
                                  std::string_view suggestion_id, Suggestion& out);

Result<std::vector<Post>> ListPostsIn(StatementCache& statements, std::string_view user_id);
Result<std::optional<Post>> GetPostIn(StatementCache& statements, std::string_view user_id,
                                      std::string_view post_id);
Result<Change> UpdatePostIn(StatementCache& statements, std::string_view user_id,
                            std::string_view post_id, const PostChange& change, Post& out);
Result<Change> DeletePostIn(StatementCache& statements, std::string_view user_id,
                            std::string_view post_id);

Result<Change> DeleteAccountIn(StatementCache& statements, std::string_view user_id);

}  // namespace wendry::server
