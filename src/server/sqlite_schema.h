// The database's schema, brought up to date by numbered migrations.
#pragma once

#include "base/error.h"

#include <sqlite3.h>

namespace wendry::server {

// Run, in one transaction, the migrations that `db` has not had yet; fails when its schema
// is newer than this program knows.
Result<void> MigrateSchema(sqlite3* db);

}  // namespace wendry::server
