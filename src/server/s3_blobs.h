// The blob store in an S3-compatible bucket, which any number of service nodes share:
// objects "<prefix>/<user id>/<file id>.jsonl", requests signed with AWS Signature Version 4.
// An upload is kept in a temporary file on this node until it is whole and indexed, then sent
// with one PUT, or as a multipart upload of parts read one at a time from the file when it is
// large; an object appears in the bucket only once complete. It goes up under a staging name
// first, and is copied to the log's own name inside the bucket once recorded.
#pragma once

#include "server/blobs.h"

#include <cstdint>
#include <memory>
#include <string>

namespace wendry::server {

struct S3Config {
  std::string bucket;
  std::string prefix;  // without slashes at either end; may be empty
  // "http(s)://host[:port]": requests name the bucket in the path. Empty: AWS itself, the
  // bucket in the host name (https://BUCKET.s3.REGION.amazonaws.com).
  std::string endpoint;
  std::string region = "us-east-1";
  std::string key_id;
  std::string secret;
  std::string session_token;  // temporary credentials; may be empty
  // Logs larger than this go up as a multipart upload of parts this large (S3 wants 5 MiB at
  // least for every part but the last); memory holds none of it.
  int64_t part_bytes = int64_t{8} << 20;
  // The most objects one answer of a listing names (S3's own most); a listing of more goes
  // on page by page.
  int list_page = 1000;
  // Where this node keeps uploads in progress and the ranges it fetches for reading.
  std::string temp_dir;
};

// Return the store for `config`. Nothing is sent until it is used.
std::unique_ptr<BlobStore> NewS3BlobStore(S3Config config);

}  // namespace wendry::server
