// Pre-signed upload addresses: an upload is authorised by an HMAC-SHA256 over its storage
// key and expiry under the service's secret, not by an API key, so the client can hand the
// address on (the MCP tool does) and the upload itself carries no credentials.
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

  // Return the signature (lower-case hex) of `key` valid until `expires` (Unix seconds).
  std::string Sign(std::string_view key, int64_t expires) const;

  // Check `signature` of `key` and `expires_text` (decimal Unix seconds) at time `now`.
  // A malformed expiry or a wrong signature is forged; only a genuine signature can be
  // expired, so the answer tells nothing to someone guessing.
  SignatureCheck Verify(std::string_view key, std::string_view expires_text,
                        std::string_view signature, int64_t now) const;

 private:
  std::string secret_;
};

// Return the service's secret kept in the file at `path`, creating it (mode 0600, random)
// when missing. Fails when it can't be read or written, or holds too few bytes.
Result<std::string> LoadOrCreateSecret(const std::string& path);

}  // namespace wendry::server
