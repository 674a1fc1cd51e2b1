// Moving a service from one node's SQLite database and log directory to PostgreSQL and
// another blob store (a bucket): every record, ids kept, and every uploaded log, each
// checked after the copy. A run copies only what the destination lacks, so one that was
// cut short is finished by running it again; a destination record that differs from the
// source's is reported, never overwritten.
#pragma once

#include "base/error.h"
#include "server/blobs.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wendry::server {

struct TableMigration {
  std::string table;
  int64_t source_rows = 0;
  int64_t destination_rows = 0;  // after the copy
  int64_t copied = 0;
};

struct MigrationReport {
  std::vector<TableMigration> tables;
  bool logs_in_place = false;  // the destination keeps its logs where the source does
  int64_t logs_copied = 0;
  int64_t logs_present = 0;   // already in the destination, same size and digest
  int64_t logs_verified = 0;  // read back from the destination: same size and digest
  int64_t log_bytes_copied = 0;
  // Destination records that contradict the source's, and logs that could not be copied:
  // nothing of them was overwritten.
  std::vector<std::string> problems;
};

// Copy the SQLite database at `sqlite_path` (its schema brought up to date first) into the
// PostgreSQL database `conninfo` (its schema made or brought up to date), then the logs of
// its uploaded sessions from `from` to `to` (null: the logs stay where they are). Each table
// is copied in the order its references need; a table with problems stops the run before
// the next one. Progress lines go to `progress`.
Result<MigrationReport> MigrateToPostgres(const std::string& sqlite_path,
                                          const std::string& conninfo, const BlobStore& from,
                                          const BlobStore* to, std::FILE* progress);

}  // namespace wendry::server
