// The PostgreSQL store's schema: numbered migrations, run by one node at a time.
#pragma once

#include "base/error.h"
#include "server/postgres_connection.h"

#include <cstdint>

namespace wendry::server {

// Bring the schema of the database of `conn` up to date, under an advisory lock that the
// other nodes opening it wait for; fails when the schema is newer than this program's.
Result<void> MigratePostgresSchema(pg::Connection& conn);

// How many migrations this program has.
int64_t PostgresSchemaVersion();

}  // namespace wendry::server
