#include "server/sqlite_search.h"

#include "server/sqlite_sessions.h"

#include <string>

namespace wendry::server {
namespace {

// A text's row id is its message's time in milliseconds, shifted to leave room for this many
// texts of the same millisecond: FTS5 walks its matches in row id order, so the newest come
// first without sorting every match of a common word.
constexpr int kSameTimeBits = 20;
constexpr int64_t kSameTime = int64_t{1} << kSameTimeBits;

// The mark of text left out of a snippet; how many tokens a snippet shows.
constexpr char kLeftOut[] = "...";
constexpr int kSnippetTokens = 16;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string MatchQuery(std::string_view text) {
  // Each word becomes a string, which FTS5 reads as the phrase of the word's tokens whatever
  // it holds; a word of no token (only punctuation) matches nothing rather than failing.
  std::string query;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) {
      ++i;
    }
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) {
      ++i;
    }
    if (start == i) {
      break;
    }
    if (!query.empty()) {
      query += ' ';
    }
    query += '"';
    for (char c : text.substr(start, i - start)) {
      query += c;
      if (c == '"') {
        query += '"';
      }
    }
    query += '"';
  }
  return query;
}

Result<void> RemoveTextsIn(StatementCache& statements, std::string_view key) {
  PREPARE_ON(q, statements, "DELETE FROM search_texts WHERE file_key = ?");
  q.Bind(1, key);
  return q.Run();
}

Result<void> ReplaceTextsIn(StatementCache& statements, std::string_view key,
                            std::string_view user_id, std::string_view project,
                            const TextSpool& texts) {
  TRY(RemoveTextsIn(statements, key));
  PREPARE_ON(last, statements, "SELECT max(id) AS id FROM search_texts WHERE id >= ? AND id < ?");
  PREPARE_ON(insert, statements,
             "INSERT INTO search_texts (id, file_key, user_id, project, message_index, role, "
             "time, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  return texts.ForEachBatch([&](std::span<const IndexedText> batch) -> Result<void> {
    for (const IndexedText& t : batch) {
      // Texts without a time, or from before 1970, sort as the oldest.
      const int64_t millis = t.At.unix_seconds < 0 ? 0 : DateKey(t.At);
      const int64_t base = millis << kSameTimeBits;
      last.Reset();
      last.Bind(1, base).Bind(2, base + kSameTime);
      auto row = FirstRow<std::optional<int64_t>>(last, [](const Statement& q) {
        return std::optional(q.OptionalText("id") ? std::optional(q.Int("id")) : std::nullopt);
      });
      if (!row) {
        return std::unexpected(row.error());
      }
      last.Reset();
      const std::optional<int64_t> taken = row->value_or(std::nullopt);
      insert.Reset();
      if (!taken) {
        insert.Bind(1, base);
      } else if (*taken + 1 < base + kSameTime) {
        insert.Bind(1, *taken + 1);
      } else {
        insert.BindNull(1);  // the millisecond is full: after every other text
      }
      insert.Bind(2, key).Bind(3, user_id).Bind(4, project).Bind(5, t.MessageIndex);
      insert.Bind(6, t.Role).Bind(7, t.At.IsZero() ? "" : FormatRFC3339(t.At)).Bind(8, t.Text);
      TRY(insert.Run());
    }
    return {};
  });
}

Result<std::vector<SearchHit>> SearchIn(StatementCache& statements, std::string_view user_id,
                                        std::string_view text, std::string_view project,
                                        size_t limit) {
  const std::string match = MatchQuery(text);
  if (match.empty()) {
    return std::vector<SearchHit>{};
  }
  PREPARE_ON(q, statements,
             "SELECT t.file_key AS file_key, f.path AS path, t.message_index AS message_index, "
             "t.role AS role, t.time AS time, "
             "snippet(search_index, 0, ?1, ?2, ?3, ?4) AS snippet "
             "FROM search_index JOIN search_texts t ON t.id = search_index.rowid "
             "JOIN session_files f ON f.key = t.file_key "
             "WHERE search_index MATCH ?5 AND t.user_id = ?6 AND (?7 = '' OR t.project = ?7) "
             "ORDER BY search_index.rowid DESC LIMIT ?8");
  q.Bind(1, kMatchOpen).Bind(2, kMatchClose).Bind(3, kLeftOut).Bind(4, int64_t{kSnippetTokens});
  q.Bind(5, match).Bind(6, user_id).Bind(7, project).Bind(8, static_cast<int64_t>(limit));
  const size_t id_at = user_id.size() + 1;
  return CollectRows<SearchHit>(q, [id_at](const Statement& q) {
    std::string key = q.Text("file_key");
    auto at = ParseRFC3339(q.Text("time"));
    return SearchHit{.SessionID = key.size() > id_at ? key.substr(id_at) : key,
                     .Path = q.Text("path"),
                     .MessageIndex = q.Int("message_index"),
                     .Role = q.Text("role"),
                     .At = at ? *at : Time{},
                     .Snippet = q.Text("snippet")};
  });
}

}  // namespace wendry::server
