// What the SQLite store's parts share: one prepared statement, and the text forms in which
// times and tag lists are kept.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Times are kept as RFC 3339 text in UTC; a text that does not parse reads as the zero time.
inline std::string NowText() {
  Time now = Now();
  now.offset_seconds = 0;
  return FormatRFC3339(now);
}

inline Time ParseTimeText(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

inline std::string TagsText(const std::vector<std::string>& tags) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& tag : tags) {
    w.String(tag);
  }
  w.EndArray();
  return w.Take();
}

inline std::vector<std::string> ParseTags(const std::string& text) {
  std::vector<std::string> tags;
  auto v = json::Parse(text);
  if (v && v->is_array()) {
    for (const json::Value& e : v->as_array()) {
      if (e.is_string()) {
        tags.push_back(e.as_string());
      }
    }
  }
  return tags;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement; binds count from 1, columns from 0.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr) !=
        SQLITE_OK) {
      return Fail(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    return Statement(db, raw);
  }

  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t n) {
    sqlite3_bind_int64(stmt_.get(), i, n);
    return *this;
  }
  Statement& BindNull(int i) {
    sqlite3_bind_null(stmt_.get(), i);
    return *this;
  }
  Statement& BindOptional(int i, const std::optional<std::string>& text) {
    return text ? Bind(i, *text) : BindNull(i);
  }
  // Bind an empty text as NULL (optional references).
  Statement& BindOrNull(int i, std::string_view text) {
    return text.empty() ? BindNull(i) : Bind(i, text);
  }

  // Step once: true with a row, false when done. A constraint violation fails with kind
  // kBadInput so callers can tell it from other failures.
  Result<bool> Step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc == SQLITE_DONE) {
      return false;
    }
    ErrorKind kind = (rc & 0xff) == SQLITE_CONSTRAINT ? ErrorKind::kBadInput : ErrorKind::kOther;
    return Fail(std::string("sqlite: ") + sqlite3_errmsg(db_), kind);
  }
  Result<void> Run() {
    auto r = Step();
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  }
  void Reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }

  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
             : std::string();
  }
  std::optional<std::string> OptionalText(int col) const {
    if (sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) {
      return std::nullopt;
    }
    return Text(col);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt_;
};

// Step `q` to its end and return its rows, each made into a T by `make`.
template <typename T, typename F>
Result<std::vector<T>> CollectRows(Statement& q, F make) {
  std::vector<T> rows;
  while (true) {
    auto more = q.Step();
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return rows;
    }
    rows.push_back(make(q));
  }
}

// Return what `make(q)` (a std::optional<T>) gives for the first row of `q`; nothing when
// there is no row.
template <typename T, typename F>
Result<std::optional<T>> FirstRow(Statement& q, F make) {
  auto row = q.Step();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::optional<T>();
  }
  return std::optional<T>(make(q));
}

inline bool IsConstraint(const Error& e) {
  return e.kind == ErrorKind::kBadInput;
}

// Run `sql` (one or more statements without results) on `db`.
inline Result<void> ExecSQL(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string cause = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return Fail("sqlite: " + cause);
  }
  return {};
}

// Return the failure of `expr` (a Result) from the enclosing function.
#define TRY(expr)                         \
  do {                                    \
    if (auto r_ = (expr); !r_) {          \
      return std::unexpected(r_.error()); \
    }                                     \
  } while (0)

// Prepare `sql` on `db` as the Statement `var`, or return the failure.
#define PREPARE_ON(var, db, sql)                                \
  auto var##_r = ::wendry::server::Statement::Prepare(db, sql); \
  if (!var##_r) {                                               \
    return std::unexpected(var##_r.error());                    \
  }                                                             \
  ::wendry::server::Statement& var = *var##_r

}  // namespace wendry::server
