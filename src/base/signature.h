// Detached minisign signatures: the public key line and the .minisig text, checked with
// Ed25519. Both of minisign's forms are accepted: "ED" signs the BLAKE2b-512 digest of the
// file (minisign's default), "Ed" signs the file itself (its legacy form). The global
// signature over the signature and its trusted comment must verify too, so the comment
// cannot be swapped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Return the key held in `line`, the base64 text of a minisign public key ("RW...");
// surrounding white space is ignored. Fails (kBadInput) on anything else.
Result<MinisignKey> ParseMinisignKey(std::string_view line);

// Return the key id as minisign prints it: upper-case hex, without leading zeros.
std::string KeyIdText(const MinisignKey& key);

// Verify `signature` (the text of a .minisig file) over the file at `path` with `key`.
// Fails with a short cause: a malformed signature, another key's id, or a signature or
// trusted comment that does not verify; a file that can't be read gives its error.
Result<void> VerifyMinisignFile(const MinisignKey& key, const std::string& path,
                                std::string_view signature);

// Return the SHA-256 digest of `data` as lower-case hex.
std::string SHA256Hex(std::string_view data);

// Verify `signature` over `data`, as above.
Result<void> VerifyMinisign(const MinisignKey& key, std::string_view data,
                            std::string_view signature);

}  // namespace wendry
