/*
 * Reads and changes a user's rules, suggestions, posts and whole account in SQLite, through
 * prepared statements taken from the caller's StatementCache. Queries on a user's records match
 * the user id as well as the record id, so another user's record looks the same as a missing one.
 * Outcomes come on two levels: a failed statement is an error, while kNotFound and kConflict are
 * successful results that callers must check for. Accepting a suggestion goes through the same
 * insert as adding a rule. Nothing here opens a transaction, so operations of several statements
 * are atomic only inside one that the caller holds.
 */
#include "server/sqlite_records.h"

#include "server/crypto.h"

#include <string>
#include <utility>

namespace wendry::server {
namespace {

// Every table that holds records of a user, with the column naming the user, in an order
// that deletes rows before the rows they refer to. A table added to the schema with records
// of a user belongs here, or deleting an account leaves those records behind.
struct AccountTable {
  const char* table;
  // Differs from "user_id" only for users itself, whose own key is the user's id.
  const char* user_column;
};
constexpr AccountTable kAccountTables[] = {
    {"web_sessions", "user_id"},  {"api_keys", "user_id"},
    // The search and usage rows name their file: they go first (the search rows' trigger
    // empties the index).
    {"search_texts", "user_id"},  {"session_usage", "user_id"},
    {"refused_files", "user_id"},
    {"session_files", "user_id"}, {"suggestions", "user_id"},
    {"rules", "user_id"},         {"posts", "user_id"},
    {"items", "user_id"},         {"projects", "user_id"},
    {"profiles", "user_id"},      {"users", "id"},
};

// Gives an empty optional, not an error, when the id is unknown or the rule belongs to another
// user.
Result<std::optional<Rule>> getRule(StatementCache& statements, std::string_view user_id,
                                    std::string_view rule_id) {
  PREPARE_ON(q, statements,
             "SELECT id, project_id, user_id, content, tag, created_at FROM rules "
             "WHERE id = ? AND user_id = ?");
  q.Bind(1, rule_id).Bind(2, user_id);
  return FirstRow<Rule>(q, [](const Statement& q) { return std::optional(RuleOf(q)); });
}

// Reads columns by name, so a query that feeds it must select all eight of them, in any order.
Suggestion suggestionOf(const Statement& q) {
  return Suggestion{.ID = q.Text("id"),
                    .UserID = q.Text("user_id"),
                    .ProjectID = q.Text("project_id"),
                    .Scope = q.Text("scope"),
                    .Instruction = q.Text("instruction"),
                    .Reasoning = q.Text("reasoning"),
                    .Status = q.Text("status"),
                    .CreatedAt = ParseTimeText(q.Text("created_at"))};
}

// The user's suggestion `id`, if it is pending: kNotFound or kConflict otherwise.
Result<Change> pendingSuggestion(StatementCache& statements, std::string_view user_id,
                                 std::string_view id, Suggestion& out) {
  PREPARE_ON(q, statements,
             "SELECT id, user_id, project_id, scope, instruction, reasoning, status, created_at "
             "FROM suggestions WHERE id = ? AND user_id = ?");
  q.Bind(1, id).Bind(2, user_id);
  auto row =
      FirstRow<Suggestion>(q, [](const Statement& q) { return std::optional(suggestionOf(q)); });
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return Change::kNotFound;
  }
  // Filled before the status is checked, so on kConflict the caller still gets the suggestion as
  // it was already decided; on kNotFound `out` is left untouched.
  out = std::move(**row);
  return out.Status == "pending" ? Change::kDone : Change::kConflict;
}

// Matches on the id alone: callers pass the id of a row that pendingSuggestion has just found for
// this user and seen to be pending.
Result<void> setSuggestionStatus(StatementCache& statements, std::string_view id,
                                 std::string_view status) {
  PREPARE_ON(q, statements, "UPDATE suggestions SET status = ? WHERE id = ?");
  q.Bind(1, status).Bind(2, id);
  return q.Run();
}

// Pass `with_content` as false when the query does not select the content column. Content is then
// empty whatever the stored post holds, so such a Post must not be taken for the full one.
Post postOf(const Statement& q, bool with_content) {
  return Post{.ID = q.Text("id"),
              .UserID = q.Text("user_id"),
              .Title = q.Text("title"),
              .Slug = q.Text("slug"),
              .Content = with_content ? q.Text("content") : std::string(),
              .Excerpt = q.Text("excerpt"),
              .Tags = ParseTags(q.Text("tags")),
              .IsDraft = q.Int("is_draft") != 0,
              .SessionID = q.Text("session_id"),
              .Tool = q.Text("tool"),
              .Model = q.Text("model"),
              .Duration = q.Int("duration_minutes"),
              .CreatedAt = ParseTimeText(q.Text("created_at"))};
}

}  // namespace

// The values are given by position, in the order of Rule's members. Most are strings, so two
// swapped ones would still compile and mix up, say, the project and the user.
Rule RuleOf(const Statement& q) {
  return Rule{q.Text("id"),      q.Text("project_id"), q.Text("user_id"),
              q.Text("content"), q.Text("tag"),        ParseTimeText(q.Text("created_at"))};
}

Result<Change> InsertRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view project_id, std::string_view content, Rule& out) {
  // An empty project id means a global rule and skips the lookup. Any other id must be a project
  // of this same user, or a rule could be attached to someone else's project.
  if (!project_id.empty()) {
    PREPARE_ON(find, statements, "SELECT id FROM projects WHERE user_id = ? AND id = ?");
    find.Bind(1, user_id).Bind(2, project_id);
    // Only the presence of a row matters: the optional holds true when there is one and is empty
    // otherwise, so `!*found` below tests for a missing row, not for a false value.
    auto found = FirstRow<bool>(find, [](const Statement&) { return std::optional(true); });
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!*found) {
      return Change::kNotFound;
    }
  }
  // The clock is read once: the same text is stored and parsed into the returned rule, so `out`
  // carries the time that a later read through RuleOf gives.
  std::string now = NowText();
  Rule rule{.ID = NewUUID(),
            .ProjectID = std::string(project_id),
            .UserID = std::string(user_id),
            .Content = std::string(content),
            .Tag = project_id.empty() ? "global" : "project",
            .CreatedAt = ParseTimeText(now)};
  PREPARE_ON(insert, statements,
             "INSERT INTO rules (id, user_id, project_id, content, tag, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?)");
  insert.Bind(1, rule.ID).Bind(2, rule.UserID).BindOrNull(3, rule.ProjectID);
  insert.Bind(4, rule.Content).Bind(5, rule.Tag).Bind(6, now);
  TRY(insert.Run());
  out = std::move(rule);
  return Change::kDone;
}

Result<Change> UpdateRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view rule_id, std::string_view content, Rule& out) {
  {
    PREPARE_ON(q, statements, "UPDATE rules SET content = ? WHERE id = ? AND user_id = ?");
    q.Bind(1, content).Bind(2, rule_id).Bind(3, user_id);
    TRY(q.Run());
    // An UPDATE counts the rows it matched, even when the new content equals the old, so zero
    // means no such rule for this user. The count must be read before another write on this
    // connection replaces it.
    if (sqlite3_changes(statements.db()) == 0) {
      return Change::kNotFound;
    }
  }
  // The caller gave only the content; the project, tag and creation time come from reading the row
  // back.
  auto rule = getRule(statements, user_id, rule_id);
  if (!rule) {
    return std::unexpected(rule.error());
  }
  if (!*rule) {
    return Change::kNotFound;
  }
  out = std::move(**rule);
  return Change::kDone;
}

Result<Change> DeleteRuleIn(StatementCache& statements, std::string_view user_id,
                            std::string_view rule_id) {
  PREPARE_ON(q, statements, "DELETE FROM rules WHERE id = ? AND user_id = ?");
  q.Bind(1, rule_id).Bind(2, user_id);
  TRY(q.Run());
  return sqlite3_changes(statements.db()) == 0 ? Change::kNotFound : Change::kDone;
}

// The suggestion's project id decides the kind of rule, not its Scope: one with scope "project"
// and an empty project id yields a rule tagged "global".
Result<Change> AcceptSuggestionIn(StatementCache& statements, std::string_view user_id,
                                  std::string_view suggestion_id, Rule& out) {
  Suggestion s;
  auto pending = pendingSuggestion(statements, user_id, suggestion_id, s);
  if (!pending || *pending != Change::kDone) {
    return pending;
  }
  // A project suggestion filed outside a linked directory has no project: it becomes a
  // global rule.
  auto added = InsertRuleIn(statements, user_id, s.ProjectID, s.Instruction, out);
  // kNotFound here means that the suggestion names a project the user does not have. Returning
  // before the status changes leaves the suggestion pending.
  if (!added || *added != Change::kDone) {
    return added;
  }
  TRY(setSuggestionStatus(statements, s.ID, "accepted"));
  return Change::kDone;
}

Result<Change> RejectSuggestionIn(StatementCache& statements, std::string_view user_id,
                                  std::string_view suggestion_id, Suggestion& out) {
  auto pending = pendingSuggestion(statements, user_id, suggestion_id, out);
  if (!pending || *pending != Change::kDone) {
    return pending;
  }
  TRY(setSuggestionStatus(statements, out.ID, "rejected"));
  // `out` was read before the update and still says "pending"; this brings it in line with the row
  // without a second query.
  out.Status = "rejected";
  return Change::kDone;
}

Result<std::vector<Post>> ListPostsIn(StatementCache& statements, std::string_view user_id) {
  // Ordering by rowid, which is unique, leaves no ties, as equal created_at texts could. The
  // content column is left out, so a listing does not load every post's body.
  PREPARE_ON(q, statements,
             "SELECT id, user_id, title, slug, excerpt, tags, is_draft, session_id, tool, model, "
             "duration_minutes, created_at FROM posts WHERE user_id = ? ORDER BY rowid DESC");
  q.Bind(1, user_id);
  return CollectRows<Post>(q, [](const Statement& q) { return postOf(q, false); });
}

Result<std::optional<Post>> GetPostIn(StatementCache& statements, std::string_view user_id,
                                      std::string_view post_id) {
  PREPARE_ON(q, statements,
             "SELECT id, user_id, title, slug, content, excerpt, tags, is_draft, session_id, "
             "tool, model, duration_minutes, created_at FROM posts WHERE id = ? AND user_id = ?");
  q.Bind(1, post_id).Bind(2, user_id);
  return FirstRow<Post>(q, [](const Statement& q) { return std::optional(postOf(q, true)); });
}

Result<Change> UpdatePostIn(StatementCache& statements, std::string_view user_id,
                            std::string_view post_id, const PostChange& change, Post& out) {
  {
    // A member left out of the change is bound as NULL and keeps its value.
    PREPARE_ON(q, statements,
               "UPDATE posts SET title = coalesce(?, title), content = coalesce(?, content), "
               "excerpt = coalesce(?, excerpt), tags = coalesce(?, tags), "
               "is_draft = coalesce(?, is_draft) WHERE id = ? AND user_id = ?");
    q.BindOptional(1, change.Title).BindOptional(2, change.Content);
    q.BindOptional(3, change.Excerpt);
    q.BindOptional(4, change.Tags ? std::optional(TagsText(*change.Tags)) : std::nullopt);
    // Tests whether the member was given, not its value. A given false is bound as 0, and
    // coalesce(0, 1) is 0, so a draft can be published; only NULL keeps the old flag.
    if (change.IsDraft) {
      q.Bind(5, int64_t{*change.IsDraft});
    } else {
      q.BindNull(5);
    }
    q.Bind(6, post_id).Bind(7, user_id);
    TRY(q.Run());
    if (sqlite3_changes(statements.db()) == 0) {
      return Change::kNotFound;
    }
  }
  auto post = GetPostIn(statements, user_id, post_id);
  if (!post) {
    return std::unexpected(post.error());
  }
  if (!*post) {
    return Change::kNotFound;
  }
  out = std::move(**post);
  return Change::kDone;
}

Result<Change> DeletePostIn(StatementCache& statements, std::string_view user_id,
                            std::string_view post_id) {
  PREPARE_ON(q, statements, "DELETE FROM posts WHERE id = ? AND user_id = ?");
  q.Bind(1, post_id).Bind(2, user_id);
  TRY(q.Run());
  return sqlite3_changes(statements.db()) == 0 ? Change::kNotFound : Change::kDone;
}

Result<Change> DeleteAccountIn(StatementCache& statements, std::string_view user_id) {
  {
    // Looked up first so that an unknown id returns kNotFound before any table is touched.
    PREPARE_ON(find, statements, "SELECT id FROM users WHERE id = ?");
    find.Bind(1, user_id);
    auto found = FirstRow<bool>(find, [](const Statement&) { return std::optional(true); });
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!*found) {
      return Change::kNotFound;
    }
  }
  for (const AccountTable& t : kAccountTables) {
    // An SQL parameter can stand for a value but not for a table or column name, so those two are
    // joined in from the constants of kAccountTables, while the user id is still bound.
    const std::string sql =
        std::string("DELETE FROM ") + t.table + " WHERE " + t.user_column + " = ?";
    PREPARE_ON(q, statements, sql);
    q.Bind(1, user_id);
    // A failure stops the loop with the earlier tables already emptied of this user's rows, so the
    // caller's transaction has to undo them.
    TRY(q.Run());
  }
  return Change::kDone;
}

}  // namespace wendry::server
