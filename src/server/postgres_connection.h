// The PostgreSQL store's connections: one libpq connection whose statements are prepared once
// and kept, the rows of a result read by column name, and a small pool that lends each
// connection to one thread at a time. Parameters always travel apart from the SQL text.
#pragma once

#include "base/error.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace wendry::server::pg {

struct ConnDeleter {
  void operator()(pg_conn* conn) const;
};
struct ResultDeleter {
  void operator()(pg_result* result) const;
};

// A parameter's text as PostgreSQL reads it; nothing for NULL. PostgreSQL's text holds valid
// UTF-8 without NUL only: other bytes of a text go as U+FFFD.
using Param = std::optional<std::string>;

// Bytes for a bytea parameter.
struct Bytes {
  std::string_view data;
};

// An array parameter (text[] or bigint[]), so that one statement takes a whole list.
struct TextArray {
  const std::vector<std::string>& items;
};
struct IntArray {
  const std::vector<int64_t>& items;
};

Param ToParam(std::string_view text);
Param ToParam(const std::string& text);
Param ToParam(const char* text);
Param ToParam(bool value);
Param ToParam(std::nullptr_t);
Param ToParam(const std::optional<std::string>& text);
Param ToParam(const std::optional<int64_t>& value);
Param ToParam(Bytes bytes);
Param ToParam(TextArray array);
Param ToParam(IntArray array);
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Param ToParam(T value) {
  return std::to_string(value);
}

// The rows of a statement's result. Reading a column the result lacks, or a value of the
// wrong form, gives an empty or zero value and records the failure, which `Check` returns.
class Rows {
 public:
  explicit Rows(pg_result* result);

  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // How many rows the statement changed (INSERT, UPDATE, DELETE).
  int64_t Changed() const;

  bool IsNull(size_t row, const char* column) const;
  std::string Text(size_t row, const char* column) const;
  std::optional<std::string> OptionalText(size_t row, const char* column) const;
  int64_t Int(size_t row, const char* column) const;
  std::optional<int64_t> OptionalInt(size_t row, const char* column) const;
  bool Bool(size_t row, const char* column) const;
  std::string Bytea(size_t row, const char* column) const;

  // The first failure of reading a column, if any.
  Result<void> Check() const;

 private:
  int column(const char* name) const;
  const char* value(size_t row, const char* column) const;

  std::unique_ptr<pg_result, ResultDeleter> result_;
  size_t rows_ = 0;
  mutable std::optional<Error> failure_;
};

class Connection {
 public:
  // Connect with `conninfo` (a URL or key=value words).
  static Result<Connection> Open(const std::string& conninfo);

  // Run `sql` with `params` ($1, $2...) and return its rows; the statement is prepared on
  // its first use on this connection.
  Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params);
  template <typename... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return Exec(sql, std::vector<Param>{ToParam(args)...});
  }
  // Run `sql`, one or more statements without parameters or results.
  Result<void> Script(std::string_view sql);

  // Whether the connection is lost, so that it is not lent again.
  bool Broken() const;

 private:
  Error failure(std::string_view what) const;

  std::unique_ptr<pg_conn, ConnDeleter> conn_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

// At most `size` connections, opened when first needed; a thread that finds them all lent
// waits for one.
class Pool {
 public:
  Pool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

  // A connection lent until the lease goes; a broken one is closed then, not lent again.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> Take();

 private:
  void give(std::unique_ptr<Connection> conn);

  const std::string conninfo_;
  const size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // lent and idle
};

// Return `conninfo` with the password of a URL replaced by "***", fit for messages and logs.
std::string MaskPassword(std::string_view conninfo);

}  // namespace wendry::server::pg
