// The service's secrets: random bytes, identifiers, digests and keyed digests, and their
// comparison in constant time. The only file of the service that uses libsodium (the plain
// digest, SHA256Hex, is base/signature.h's, which the client shares).
#pragma once

#include "base/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendry::server {

// Make libsodium ready; fails when the system gives it no randomness.
Result<void> InitCrypto();

// Return `n` random bytes as lower-case hex (2n characters).
std::string RandomHex(size_t n);

// Return a random (version 4) UUID in its lower-case text form.
std::string NewUUID();

// Return HMAC-SHA256 of `message` under `key` as lower-case hex.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// Return `data` in URL-safe base64 without padding, and back (nothing when `text` is not
// such base64).
std::string Base64URL(std::string_view data);
std::optional<std::string> FromBase64URL(std::string_view text);

// True when `a` and `b` are equal; the time taken depends on their lengths only.
// Return the SHA-256 digest, as lower-case hex, of the bytes `read` gives: it fills the
// buffer it is given (at most `max` bytes) and returns how many, 0 at the end.
Result<std::string> SHA256HexOfStream(
    const std::function<Result<size_t>(char* buffer, size_t max)>& read);

bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace wendry::server
