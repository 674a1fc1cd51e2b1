#include "server/postgres_connection.h"

#include "base/json.h"

#include <charconv>
#include <libpq-fe.h>
#include <utility>

namespace wendry::server::pg {

void ConnDeleter::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

void ResultDeleter::operator()(pg_result* result) const {
  PQclear(result);
}

namespace {

std::string validText(std::string_view text) {
  std::string out = json::ToValidUTF8(text);
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
    out.replace(at, 1, "\uFFFD");
  }
  return out;
}

}  // namespace

Param ToParam(std::string_view text) {
  return validText(text);
}
Param ToParam(const std::string& text) {
  return validText(text);
}
Param ToParam(const char* text) {
  return validText(text);
}
Param ToParam(bool value) {
  return std::string(value ? "true" : "false");
}
Param ToParam(std::nullptr_t) {
  return std::nullopt;
}
Param ToParam(const std::optional<std::string>& text) {
  return text ? std::optional(validText(*text)) : std::nullopt;
}
Param ToParam(const std::optional<int64_t>& value) {
  return value ? std::optional(std::to_string(*value)) : std::nullopt;
}
Param ToParam(Bytes bytes) {
  // bytea's hex input form: parameters go as text.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.data.size() * 2);
  for (unsigned char c : bytes.data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Param ToParam(TextArray array) {
  std::string out = "{";
  for (const std::string& item : array.items) {
    if (out.size() > 1) {
      out += ',';
    }
    out += '"';
    for (char c : validText(item)) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param ToParam(IntArray array) {
  std::string out = "{";
  for (int64_t n : array.items) {
    if (out.size() > 1) {
      out += ',';
    }
    out += std::to_string(n);
  }
  out += '}';
  return out;
}

Rows::Rows(pg_result* result) : result_(result) {
  rows_ = static_cast<size_t>(PQntuples(result));
}

int64_t Rows::Changed() const {
  const char* text = PQcmdTuples(result_.get());
  int64_t n = 0;
  std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

int Rows::column(const char* name) const {
  int at = PQfnumber(result_.get(), name);
  if (at < 0 && !failure_) {
    failure_ = MakeError(std::string("postgres: no column ") + name);
  }
  return at;
}

const char* Rows::value(size_t row, const char* name) const {
  int at = column(name);
  if (at < 0 || row >= rows_ || PQgetisnull(result_.get(), static_cast<int>(row), at)) {
    return nullptr;
  }
  return PQgetvalue(result_.get(), static_cast<int>(row), at);
}

bool Rows::IsNull(size_t row, const char* name) const {
  return value(row, name) == nullptr;
}

std::string Rows::Text(size_t row, const char* name) const {
  const char* v = value(row, name);
  return v ? std::string(v) : std::string();
}

std::optional<std::string> Rows::OptionalText(size_t row, const char* name) const {
  const char* v = value(row, name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<int64_t> Rows::OptionalInt(size_t row, const char* name) const {
  const char* v = value(row, name);
  if (v == nullptr) {
    return std::nullopt;
  }
  int64_t n = 0;
  const char* end = v + std::char_traits<char>::length(v);
  auto [stop, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || stop != end) {
    if (!failure_) {
      failure_ = MakeError(std::string("postgres: column ") + name + " is no integer");
    }
    return std::nullopt;
  }
  return n;
}

int64_t Rows::Int(size_t row, const char* name) const {
  return OptionalInt(row, name).value_or(0);
}

bool Rows::Bool(size_t row, const char* name) const {
  const char* v = value(row, name);
  return v != nullptr && v[0] == 't';
}

std::string Rows::Bytea(size_t row, const char* name) const {
  const char* v = value(row, name);
  if (v == nullptr) {
    return {};
  }
  size_t size = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &size);
  if (bytes == nullptr) {
    return {};
  }
  std::string out(reinterpret_cast<const char*>(bytes), size);
  PQfreemem(bytes);
  return out;
}

Result<void> Rows::Check() const {
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return {};
}

namespace {

// libpq prints the server's notices (an empty text-search query, for one) to standard error
// by default; the service's standard error is its access log.
void ignoreNotice(void*, const char*) {}

}  // namespace

Result<Connection> Connection::Open(const std::string& conninfo) {
  Connection c;
  c.conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!c.conn_) {
    return Fail("postgres: connect: out of memory");
  }
  if (PQstatus(c.conn_.get()) != CONNECTION_OK) {
    return std::unexpected(c.failure("connect"));
  }
  PQsetNoticeProcessor(c.conn_.get(), ignoreNotice, nullptr);
  // Times and text are exchanged in one form whatever the server's or role's settings.
  if (auto r = c.Script("SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'"); !r) {
    return std::unexpected(r.error());
  }
  return c;
}

Error Connection::failure(std::string_view what) const {
  // libpq's messages may run over several lines; a failure is reported as one.
  std::string cause;
  for (const char* p = PQerrorMessage(conn_.get()); *p != '\0'; ++p) {
    const bool space = *p == '\n' || *p == '\t' || *p == ' ';
    if (!space) {
      cause += *p;
    } else if (!cause.empty() && cause.back() != ' ') {
      cause += ' ';
    }
  }
  while (!cause.empty() && cause.back() == ' ') {
    cause.pop_back();
  }
  return MakeError("postgres: " + std::string(what) + ": " + cause);
}

bool Connection::Broken() const {
  return PQstatus(conn_.get()) != CONNECTION_OK;
}

Result<Rows> Connection::Exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) {
    values.push_back(p ? p->c_str() : nullptr);
  }
  auto it = prepared_.find(std::string(sql));
  if (it == prepared_.end()) {
    std::string name = "w" + std::to_string(prepared_.size() + 1);
    const std::string text(sql);
    std::unique_ptr<pg_result, ResultDeleter> made(PQprepare(
        conn_.get(), name.c_str(), text.c_str(), static_cast<int>(params.size()), nullptr));
    if (!made || PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(failure("prepare"));
    }
    it = prepared_.emplace(text, std::move(name)).first;
  }
  pg_result* result =
      PQexecPrepared(conn_.get(), it->second.c_str(), static_cast<int>(values.size()),
                     values.data(), nullptr, nullptr, 0);
  Rows rows(result);
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure("statement"));
  }
  return rows;
}

Result<void> Connection::Script(std::string_view sql) {
  const std::string text(sql);
  std::unique_ptr<pg_result, ResultDeleter> result(PQexec(conn_.get(), text.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(failure("statement"));
  }
  return {};
}

Pool::Lease::~Lease() {
  if (conn_) {
    pool_->give(std::move(conn_));
  }
}

Result<Pool::Lease> Pool::Take() {
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // this thread opens it, without holding the lock meanwhile
  }
  auto conn = Connection::Open(conninfo_);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    freed_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::make_unique<Connection>(std::move(*conn)));
}

void Pool::give(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (conn->Broken()) {
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

std::string MaskPassword(std::string_view conninfo) {
  std::string out(conninfo);
  // A URL's user information: "scheme://user:password@host".
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t begin = scheme + 3;
    const size_t end = out.find_first_of("/?#", begin);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= begin) {
      const size_t colon = out.find(':', begin);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  // "password=..." in a URL's query or among key=value words.
  for (size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    const size_t begin = at + 9;
    size_t end = out.find_first_of("& ", begin);
    if (end == std::string::npos) {
      end = out.size();
    }
    out.replace(begin, end - begin, "***");
  }
  return out;
}

}  // namespace wendry::server::pg
