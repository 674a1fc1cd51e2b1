// Pre-signed upload addresses: an upload is authorised by an HMAC-SHA256 over its storage
// key, the generation of the registration it answers and its expiry under the service's
// secret, not by an API key, so the client can hand the address on (the MCP tool does) and
// the upload itself carries no credentials. Each registration of a path has a generation of
// its own, so an address serves that registration only, never a later one.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wendry::server {

enum class SignatureCheck { kValid, kExpired, kForged };

class UploadSigner {
 public:
  explicit UploadSigner(std::string secret) : secret_(std::move(secret)) {}

  // Return the signature (lower-case hex) of registration `generation` of `key`, valid
  // until `expires` (Unix seconds).
  std::string Sign(std::string_view key, int64_t generation, int64_t expires) const;

  // Check `signature` of `key`, `generation_text` and `expires_text` (decimal) at time `now`;
  // on success the generation is put in `generation`. A malformed number or a wrong
  // signature is forged; only a genuine signature can be expired, so the answer tells
  // nothing to someone guessing.
  SignatureCheck Verify(std::string_view key, std::string_view generation_text,
                        std::string_view expires_text, std::string_view signature, int64_t now,
                        int64_t& generation) const;

 private:
  std::string secret_;
};

// Return the service's secret kept in the file at `path`, creating it (mode 0600, random)
// when missing. Fails when it can't be read or written, or holds too few bytes.
Result<std::string> LoadOrCreateSecret(const std::string& path);

// Where the secret comes from when several nodes share one store: every node must sign and
// check upload addresses with the same secret, so none may make its own.
struct SecretSource {
  std::string file;         // --secret-file: a file holding it
  std::string environment;  // the value of WENDRY_SERVER_SECRET
};

// Return the secret given by `source` (the file first, then the environment); when neither
// is set, the one in the data directory's file at `own_path` (LoadOrCreateSecret), unless
// `shared` (several nodes): that fails, since a secret of this node's own would not verify
// on the others. Fails as well when the secret given is shorter than 64 characters.
Result<std::string> LoadSecret(const SecretSource& source, const std::string& own_path,
                               bool shared);

}  // namespace wendry::server
