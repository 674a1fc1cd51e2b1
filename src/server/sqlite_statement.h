// What the SQLite store's parts share: prepared statements and their cache.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "server/store_values.h"

#include <functional>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendry::server {

// Lets maps keyed by std::string be searched with a std::string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement; binds count from 1. Rows are read by column name: the result's names
// are mapped to their indexes once per prepared statement, and a name the result lacks, or has
// twice, is kept as the statement's failure, which the row helpers below return (a reordered
// SELECT cannot shift fields, and a misspelt name cannot read as an empty field).
class Statement {
 public:
  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int64_t n) {
    sqlite3_bind_int64(stmt_.get(), i, n);
    return *this;
  }
  Statement& BindBlob(int i, std::string_view bytes) {
    sqlite3_bind_blob(stmt_.get(), i, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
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
  // Make the statement ready to run again: no row pending (so it holds no read transaction
  // open), no value bound, no failed read.
  void Reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    column_failure_.reset();
  }

  std::string Text(std::string_view name) const {
    const int col = column(name);
    if (col < 0) {
      return {};
    }
    const unsigned char* p = sqlite3_column_text(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
             : std::string();
  }
  std::string Blob(std::string_view name) const {
    const int col = column(name);
    if (col < 0) {
      return {};
    }
    const void* p = sqlite3_column_blob(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::optional<std::string> OptionalText(std::string_view name) const {
    const int col = column(name);
    if (col < 0 || sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) {
      return std::nullopt;
    }
    return Text(name);
  }
  int64_t Int(std::string_view name) const {
    const int col = column(name);
    return col < 0 ? 0 : sqlite3_column_int64(stmt_.get(), col);
  }
  std::optional<int64_t> OptionalInt(std::string_view name) const {
    const int col = column(name);
    if (col < 0 || sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL) {
      return std::nullopt;
    }
    return Int(name);
  }

  // The failure of a read by a name the result lacks or has twice, if any.
  const std::optional<Error>& ColumnFailure() const { return column_failure_; }

 private:
  friend class StatementCache;  // the one place statements are prepared

  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}

  // Prepare `sql` to be kept for many uses.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      return Fail(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    return Statement(db, raw);
  }

  // The index of column `name` of the result; -1, kept as the failure, when the result has
  // no such column or more than one.
  int column(std::string_view name) const {
    if (!columns_) {
      columns_.emplace();
      const int n = sqlite3_column_count(stmt_.get());
      for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_.get(), i);
        auto [it, added] = columns_->emplace(c ? c : "", i);
        if (!added) {
          it->second = kAmbiguous;
        }
      }
    }
    auto it = columns_->find(name);
    if (it != columns_->end() && it->second != kAmbiguous) {
      return it->second;
    }
    if (!column_failure_) {
      const std::string what = it == columns_->end() ? "no column" : "more than one column";
      column_failure_ = MakeError("sqlite: " + what + " \"" + std::string(name) +
                                  "\" in the result of: " + sqlite3_sql(stmt_.get()));
    }
    return -1;
  }

  static constexpr int kAmbiguous = -1;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt_;
  // Column names to indexes, made at the first read.
  mutable std::optional<std::unordered_map<std::string, int, TextHash, std::equal_to<>>> columns_;
  mutable std::optional<Error> column_failure_;
};

// A connection's prepared statements, kept by their SQL text so that each is prepared once.
// The texts are the program's own constants, never built from a request, so the cache holds
// at most one statement per text in the source. Not thread-safe: the connection's owner
// serialises its uses, as it does the connection's.
class StatementCache {
 public:
  // A statement lent from the cache: reset, with its bindings cleared, when the lease ends,
  // so that no cached statement keeps a read transaction open between uses.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (entry_ != nullptr) {
        entry_->statement.Reset();
        entry_->lent = false;
      }
    }
    Statement& operator*() const { return entry_->statement; }
    Statement* operator->() const { return &entry_->statement; }

   private:
    friend class StatementCache;
    struct Entry {
      Statement statement;
      bool lent = false;
    };
    explicit Lease(Entry* entry) : entry_(entry) {}
    Entry* entry_;
  };

  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }

  // Lend the statement of `sql`, preparing it on its first use. One statement serves one
  // caller at a time: asking for a statement that is lent out fails.
  Result<Lease> Get(std::string_view sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) {
      auto prepared = Statement::prepare(db_, sql);
      if (!prepared) {
        return std::unexpected(prepared.error());
      }
      auto entry = std::make_unique<Lease::Entry>(Lease::Entry{std::move(*prepared), false});
      it = entries_.emplace(std::string(sql), std::move(entry)).first;
    }
    Lease::Entry& entry = *it->second;
    if (entry.lent) {
      return Fail("sqlite: statement already in use: " + std::string(sql));
    }
    entry.lent = true;
    return Lease(&entry);
  }

  size_t size() const { return entries_.size(); }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Lease::Entry>, TextHash, std::equal_to<>>
      entries_;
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
    if (q.ColumnFailure()) {
      return std::unexpected(*q.ColumnFailure());
    }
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
  std::optional<T> value = make(q);
  if (q.ColumnFailure()) {
    return std::unexpected(*q.ColumnFailure());
  }
  return value;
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

// Lend the statement of `sql` from `cache` as the Statement `var`, or return the failure.
#define PREPARE_ON(var, cache, sql)              \
  auto var##_lease = (cache).Get(sql);           \
  if (!var##_lease) {                            \
    return std::unexpected(var##_lease.error()); \
  }                                              \
  ::wendry::server::Statement& var = **var##_lease

}  // namespace wendry::server
