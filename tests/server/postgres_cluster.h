// A throw-away PostgreSQL cluster for the tests of one binary: initdb and pg_ctl in a
// temporary directory, listening on 127.0.0.1 on a free port, trusting its one role, stopped
// and removed when the object goes. As root, the server runs as the unprivileged user
// "postgres" (or "nobody"), which owns the directory.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>

namespace wendry::server::testing {

class PostgresCluster {
 public:
  // Find PostgreSQL's programs (pg_config --bindir, else /usr/lib/postgresql/*/bin) and
  // start a cluster; fails, saying what is missing, when PostgreSQL is not installed.
  static Result<std::unique_ptr<PostgresCluster>> Start();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The URL of `database` (of the role "wendry", without a password).
  std::string URL(const std::string& database) const;
  // libpq's words for `database` with `schema` first on the search path.
  std::string ConnInfo(const std::string& database, const std::string& schema) const;
  // Run `sql` in `database` with psql; returns what it printed, unaligned, without headers.
  Result<std::string> SQL(const std::string& database, const std::string& sql) const;
  int port() const { return port_; }

 private:
  PostgresCluster() = default;

  std::string bin_;   // the directory of initdb, pg_ctl and psql
  std::string dir_;   // holds the cluster's data (data/) and its socket
  std::string user_;  // the user the server runs as ("" for this process's)
  int port_ = 0;
  bool started_ = false;
};

}  // namespace wendry::server::testing
