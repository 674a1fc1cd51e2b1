// `wendry-server migrate`: copy one node's SQLite database and uploaded logs to PostgreSQL
// and another blob store, then say what was copied and checked.
#include "base/options.h"
#include "server/blob_options.h"
#include "server/commands.h"
#include "server/migrate.h"
#include "server/postgres_connection.h"
#include "server/server.h"

#include <fmt/core.h>

namespace wendry::server {
namespace {

// Returns 1 so that a check can end the command with `return fail(...)`. The checks that exit with
// 2 print their own line instead.
int fail(const std::string& message) {
  fmt::print(stderr, "wendry-server: migrate: {}\n", message);
  return 1;
}

}  // namespace

int runMigrate(Args args) {
  std::string data;
  std::string from;
  std::string to;
  std::string from_blobs;
  BlobOptions blob_options;
  OptionParser parser("migrate");
  parser.String("data", &data,
                "Data directory (default $XDG_DATA_HOME/wendry-server or "
                "~/.local/share/wendry-server)");
  parser.String("from", &from, "Database to copy: sqlite:PATH (default: the data directory's)");
  parser.String("to", &to, "PostgreSQL database to copy into: a postgres:// URL (required)");
  parser.String("from-blobs", &from_blobs,
                "Where the logs to copy are kept: file:///PATH (default <data>/uploads)");
  parser.String("blobs", &blob_options.location,
                "Where the copied logs go: file:///PATH or s3://BUCKET/PREFIX (default: where "
                "they are, and no log is copied)");
  AddS3Options(parser, blob_options);
  // A negative status means parsing went well and the command goes on; zero or more ends it here
  // with that status.
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (!parser.Args().empty()) {
    return fail("unexpected argument \"" + parser.Args().front() + "\"");
  }
  // An omitted --to is empty and fails this test as well, so the required option needs no check of
  // its own.
  if (!to.starts_with("postgres://") && !to.starts_with("postgresql://")) {
    fmt::print(stderr, "wendry-server: migrate: --to: expected a postgres:// URL\n");
    return 2;
  }
  constexpr std::string_view kSQLite = "sqlite:";
  // An empty --from passes and selects the default below. The prefix with nothing after it is
  // refused, since it would give an empty path.
  if (!from.empty() && (!from.starts_with(kSQLite) || from.size() == kSQLite.size())) {
    fmt::print(stderr, "wendry-server: migrate: --from: expected sqlite:PATH\n");
    return 2;
  }
  if (data.empty()) {
    auto dir = DefaultDataDir();
    if (!dir) {
      return fail(dir.error().message);
    }
    data = *dir;
  }
  // Needed even when --from and --from-blobs are both given, because opening either blob store
  // takes these paths.
  auto paths = PrepareDataDir(data);
  if (!paths) {
    return fail(paths.error().message);
  }
  // Cuts the prefix's 7 characters: "sqlite:/srv/a.db" becomes "/srv/a.db".
  const std::string sqlite_path = from.empty() ? paths->Database() : from.substr(kSQLite.size());
  BlobOptions source_options;
  source_options.location = from_blobs;
  if (!from_blobs.empty()) {
    auto where = ParseBlobLocation(from_blobs);
    if (!where) {
      return fail("--from-blobs: " + where.error().message);
    }
    // The S3 options are parsed into blob_options alone, so a source in a bucket would have no
    // settings to open with.
    if (where->kind != BlobLocation::Kind::kFile) {
      fmt::print(stderr, "wendry-server: migrate: --from-blobs: expected file:///PATH\n");
      return 2;
    }
  }
  auto source_blobs = OpenBlobStore(source_options, *paths);
  if (!source_blobs) {
    return fail(source_blobs.error().message);
  }
  std::unique_ptr<BlobStore> dest_blobs;
  if (!blob_options.location.empty()) {
    auto opened = OpenBlobStore(blob_options, *paths);
    if (!opened) {
      return fail(opened.error().message);
    }
    // If both stores describe themselves alike, dest_blobs stays null, which MigrateToPostgres
    // takes as leaving the logs in place. Naming the source's own directory in --blobs therefore
    // copies no log.
    if ((*opened)->Describe() != (*source_blobs)->Describe()) {
      dest_blobs = std::move(*opened);
    }
  }
  fmt::print("Copying {} and the logs in {} to {}{}\n", sqlite_path, (*source_blobs)->Describe(),
             pg::MaskPassword(to), dest_blobs ? " and " + dest_blobs->Describe() : std::string());
  // Stdout may be buffered when it goes to a file or pipe; flushing shows this line before the
  // copy starts.
  std::fflush(stdout);
  // Both stores stay owned by this function and outlive the call.
  auto report = MigrateToPostgres(sqlite_path, to, **source_blobs, dest_blobs.get(), stdout);
  if (!report) {
    return fail(report.error().message);
  }
  // Problems come inside a successful report, so they need this second check for the command to
  // exit with 1.
  if (!report->problems.empty()) {
    fmt::print(stderr,
               "wendry-server: migrate: {} problem(s), left as they are; nothing was "
               "overwritten. Settle them and run migrate again.\n",
               report->problems.size());
    return 1;
  }
  // Counts this run's copies only: if 60 of 100 records were already there, it says 40.
  int64_t copied = 0;
  for (const TableMigration& t : report->tables) {
    copied += t.copied;
  }
  fmt::print("Done: {} record(s) copied, every table's count verified; {}\n", copied,
             report->logs_in_place
                 ? std::string("the logs stay where they are")
                 : fmt::format("{} log(s) copied, {} verified by size and SHA-256",
                               report->logs_copied, report->logs_verified));
  return 0;
}

}  // namespace wendry::server
