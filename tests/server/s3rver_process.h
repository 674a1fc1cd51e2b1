// s3rver, a local S3-compatible server (the npm package, run by node), started for a test on
// 127.0.0.1 with a port the system chooses and one empty bucket, stopped and its directory
// removed when the object dies.
//
// What it does not check, so that the tests against it cannot either: it never verifies a
// Signature Version 4 signature (a request signed with a wrong secret succeeds; only the
// access key id must be its own, "S3RVER", and x-amz-content-sha256 well formed); it accepts
// requests with no signature at all; and it lets multipart parts be smaller than the 5 MiB
// AWS requires of every part but the last.
#pragma once

#include "support/env.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wendry::server::testing {

class S3rverProcess {
 public:
  static constexpr char kBucket[] = "wendry-test";
  static constexpr char kKeyID[] = "S3RVER";
  static constexpr char kSecret[] = "S3RVER";

  S3rverProcess();
  ~S3rverProcess();
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", the endpoint
  // The AWS variables that give its credentials to the programs a test starts (and no
  // session token from the test's own environment), while the result lives.
  static std::vector<wendry::testing::ScopedEnv> Credentials();
  // The names of the objects in the bucket that begin with `prefix`, in order, read without
  // a signature.
  std::vector<std::string> Objects(const std::string& prefix = "") const;
  // The bytes of object `name`.
  std::string Object(const std::string& name) const;
  // Write object `name` with `bytes`, without a signature; return whether s3rver took it.
  bool Put(const std::string& name, const std::string& bytes) const;
  // Remove object `name`, without a signature; return whether s3rver did.
  bool Delete(const std::string& name) const;
  // Make object `name` look last written `seconds` ago (s3rver lists its file's time).
  bool Age(const std::string& name, int64_t seconds) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace wendry::server::testing
