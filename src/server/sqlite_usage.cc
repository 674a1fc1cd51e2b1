// The SQLite store's token use: the rows of each upload per UTC day and model, replaced whole
// when the log is uploaded again, and their sums per group.
#include "base/saturating.h"
#include "server/sqlite_sessions.h"

#include <optional>
#include <string>
#include <utility>

namespace wendry::server {
namespace {

// The key of a usage row `u` (of the file `f`) in each grouping. Weeks start on Monday: six
// days back, then forward to the next Monday, which is the day itself on a Monday. A row
// without a day keeps the empty key in the groupings by time.
const char* keyOf(UsageGroup group) {
  switch (group) {
    case UsageGroup::kDay:
      return "u.day";
    case UsageGroup::kWeek:
      return "CASE WHEN u.day = '' THEN '' "
             "ELSE COALESCE(date(u.day, '-6 days', 'weekday 1'), u.day) END";
    case UsageGroup::kMonth:
      return "substr(u.day, 1, 7)";
    case UsageGroup::kProject:
      return "f.project";
    case UsageGroup::kModel:
      return "u.model";
  }
  return "u.day";
}

}  // namespace

Result<void> RemoveUsageIn(StatementCache& statements, std::string_view key) {
  PREPARE_ON(q, statements, "DELETE FROM session_usage WHERE file_key = ?");
  q.Bind(1, key);
  return q.Run();
}

Result<void> ReplaceUsageIn(StatementCache& statements, std::string_view key,
                            std::string_view user_id, const std::vector<DayUsage>& usage) {
  TRY(RemoveUsageIn(statements, key));
  PREPARE_ON(insert, statements,
             "INSERT INTO session_usage (file_key, user_id, day, model, input_tokens, "
             "output_tokens, cache_creation_tokens, cache_read_tokens) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  for (const DayUsage& u : usage) {
    insert.Reset();
    insert.Bind(1, key).Bind(2, user_id).Bind(3, u.Day).Bind(4, u.Model);
    insert.Bind(5, u.InputTokens).Bind(6, u.OutputTokens).Bind(7, u.CacheCreationTokens);
    insert.Bind(8, u.CacheReadTokens);
    TRY(insert.Run());
  }
  return {};
}

Result<std::vector<UsageSum>> SumUsageIn(StatementCache& statements, std::string_view user_id,
                                         const UsageQuery& query) {
  // The rows come one per file, day and model, in order of the group they add to; they are
  // summed here rather than by SQL, whose sums fail past the int64 limits, where the
  // client's hold at them.
  const std::string sql =
      std::string("SELECT ") + keyOf(query.Group) +
      " AS key, u.model AS model, u.file_key AS file_key, u.input_tokens AS input_tokens, "
      "u.output_tokens AS output_tokens, u.cache_creation_tokens AS cache_creation_tokens, "
      "u.cache_read_tokens AS cache_read_tokens "
      "FROM session_usage u JOIN session_files f ON f.key = u.file_key "
      "WHERE u.user_id = ?1 AND f.user_id = ?1 AND f.uploaded_size >= 0 "
      "AND (?2 = '' OR (u.day <> '' AND u.day >= ?2)) "
      "AND (?3 = '' OR (u.day <> '' AND u.day <= ?3)) "
      "ORDER BY key, model, file_key";
  PREPARE_ON(q, statements, sql);
  q.Bind(1, user_id).Bind(2, query.Since).Bind(3, query.Until);

  struct Open {
    UsageSum sum;
    std::string last_file;
    SaturatingSum input, output, cache_creation, cache_read;
  };
  std::vector<UsageSum> out;
  std::optional<Open> open;
  auto close = [&] {
    if (open) {
      open->sum.InputTokens = open->input.Value();
      open->sum.OutputTokens = open->output.Value();
      open->sum.CacheCreationTokens = open->cache_creation.Value();
      open->sum.CacheReadTokens = open->cache_read.Value();
      out.push_back(std::move(open->sum));
      open.reset();
    }
  };
  while (true) {
    auto more = q.Step();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
    std::string key = q.Text("key");
    std::string model = q.Text("model");
    std::string file = q.Text("file_key");
    if (open && (open->sum.Key != key || open->sum.Model != model)) {
      close();
    }
    if (!open) {
      open.emplace();
      open->sum.Key = std::move(key);
      open->sum.Model = std::move(model);
    }
    if (open->sum.Sessions == 0 || open->last_file != file) {
      ++open->sum.Sessions;
      open->last_file = std::move(file);
    }
    open->input += q.Int("input_tokens");
    open->output += q.Int("output_tokens");
    open->cache_creation += q.Int("cache_creation_tokens");
    open->cache_read += q.Int("cache_read_tokens");
    if (q.ColumnFailure()) {
      return std::unexpected(*q.ColumnFailure());
    }
  }
  close();
  return out;
}

}  // namespace wendry::server
