/*
 * Registers the S3 command-line options and turns the parsed options into an open blob store,
 * either a directory on this node or a bucket. AddS3Options binds each option to a field of
 * BlobOptions, and OpenBlobStore reads those fields once parsing has filled them. Fields left
 * empty are looked up in the environment only on the bucket path, so a given option wins over its
 * variable.
 */
#include "server/blob_options.h"

#include "base/files.h"
#include "server/s3_blobs.h"

#include <cstdlib>
#include <initializer_list>

namespace wendry::server {
namespace {

// The value of the first of `names` set in the environment, or "".
std::string fromEnvironment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A variable set to nothing counts as unset, so the search goes on: with AWS_REGION empty and
    // AWS_DEFAULT_REGION=eu-west-1 the result is eu-west-1.
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
      return value;
    }
  }
  return "";
}

}  // namespace

void AddS3Options(OptionParser& parser, BlobOptions& options) {
  // The parser gets pointers into `options`, which must therefore outlive the parsing.
  parser.String("s3-endpoint", &options.endpoint,
                "Address of an S3-compatible service, its buckets named in the path (default "
                "$AWS_ENDPOINT_URL, else AWS itself)");
  parser.String("s3-region", &options.region,
                "Region the S3 requests are signed for (default $AWS_REGION, else us-east-1)");
  // The credentials' defaults are not filled in from the environment here: the option list
  // shows defaults, and credentials are never shown.
  parser.String("s3-access-key-id", &options.key_id,
                "Access key id for S3 (default $AWS_ACCESS_KEY_ID)");
  parser.String("s3-secret-access-key", &options.secret,
                "Secret access key for S3 (default $AWS_SECRET_ACCESS_KEY; prefer the "
                "variable: other local users can read a command line)");
  parser.String("s3-session-token", &options.session_token,
                "Session token of temporary S3 credentials (default $AWS_SESSION_TOKEN)");
}

Result<std::unique_ptr<BlobStore>> OpenBlobStore(const BlobOptions& options,
                                                 const DataPaths& paths) {
  // For a directory, here or below, the S3 options are neither read nor checked.
  if (options.location.empty()) {
    return NewFileBlobStore(paths.Uploads());
  }
  auto where = ParseBlobLocation(options.location);
  if (!where) {
    return std::unexpected(where.error());
  }
  if (where->kind == BlobLocation::Kind::kFile) {
    // Mode 0700 gives access to the owner alone.
    if (auto r = MkdirAll(where->path, 0700); !r) {
      return std::unexpected(r.error());
    }
    return NewFileBlobStore(where->path);
  }
  S3Config config;
  config.bucket = where->bucket;
  config.prefix = where->prefix;
  // The S3-specific variable comes first, so it overrides the general one.
  config.endpoint = options.endpoint.empty()
                        ? fromEnvironment({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"})
                        : options.endpoint;
  std::string region = options.region.empty()
                           ? fromEnvironment({"AWS_REGION", "AWS_DEFAULT_REGION"})
                           : options.region;
  // Assigned only when found, so that an empty string doesn't replace the default region in
  // S3Config.
  if (!region.empty()) {
    config.region = region;
  }
  config.key_id = options.key_id.empty() ? fromEnvironment({"AWS_ACCESS_KEY_ID"}) : options.key_id;
  config.secret =
      options.secret.empty() ? fromEnvironment({"AWS_SECRET_ACCESS_KEY"}) : options.secret;
  config.session_token = options.session_token.empty() ? fromEnvironment({"AWS_SESSION_TOKEN"})
                                                       : options.session_token;
  // A session token isn't required, since only temporary credentials have one.
  if (config.key_id.empty() || config.secret.empty()) {
    return Fail(
        "--blobs s3://...: no credentials: give --s3-access-key-id and --s3-secret-access-key, "
        "or set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  // An empty endpoint passes and means AWS itself; a bare host name without a scheme is refused.
  if (!config.endpoint.empty() && !config.endpoint.starts_with("http://") &&
      !config.endpoint.starts_with("https://")) {
    return Fail("--s3-endpoint: expected an http:// or https:// address");
  }
  config.temp_dir = paths.Incoming();
  return NewS3BlobStore(std::move(config));
}

}  // namespace wendry::server
