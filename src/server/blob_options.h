// The options that name a blob store (--blobs and the --s3-* ones), which `serve` and
// `migrate` take alike, and the store they open.
#pragma once

#include "base/error.h"
#include "base/options.h"
#include "server/blobs.h"
#include "server/server.h"

#include <memory>
#include <string>

namespace wendry::server {

// What `--blobs` and the S3 options name; the credentials come from the options or else
// from the environment's usual AWS variables.
struct BlobOptions {
  std::string location;
  std::string endpoint, region, key_id, secret, session_token;
};

// Add the S3 options (not --blobs, whose help differs per command) to `parser`.
void AddS3Options(OptionParser& parser, BlobOptions& options);

// Open the store `options` name: the data directory's uploads when `options.location` is empty.
Result<std::unique_ptr<BlobStore>> OpenBlobStore(const BlobOptions& options,
                                                 const DataPaths& paths);

}  // namespace wendry::server
