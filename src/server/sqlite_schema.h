// The database's schema, brought up to date by numbered migrations.
#pragma once

#include "base/error.h"
#include "server/sqlite_statement.h"

namespace wendry::server {

// Run, in one transaction, the migrations that the database of `statements` has not had
// yet; fails when its schema is newer than this program knows.
Result<void> MigrateSchema(StatementCache& statements);

}  // namespace wendry::server
