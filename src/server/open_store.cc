// The choice of store by the --database option's text.
#include "server/postgres_connection.h"
#include "server/store.h"

#include <string>

namespace wendry::server {

// For messages: a postgres URL can carry a password.
std::string DatabaseLabel(std::string_view database) {
  return pg::MaskPassword(database);
}

Result<std::unique_ptr<Store>> OpenStore(std::string_view database,
                                         const std::string& default_sqlite) {
  constexpr std::string_view kSQLite = "sqlite:";
  if (database.empty()) {
    return OpenSQLiteStore(default_sqlite);
  }
  // A bare "sqlite:" fails the size test, matches no later form and ends in the error below, not
  // in an empty path.
  if (database.starts_with(kSQLite) && database.size() > kSQLite.size()) {
    return OpenSQLiteStore(std::string(database.substr(kSQLite.size())));
  }
  if (database.starts_with("postgres://") || database.starts_with("postgresql://")) {
    return OpenPostgresStore(std::string(database));
  }
  // The text is masked even here, since a mistyped URL may still hold a password.
  return Fail("--database: expected sqlite:PATH or a postgres:// URL, not \"" +
                  DatabaseLabel(database) + "\"",
              ErrorKind::kBadInput);
}

}  // namespace wendry::server
