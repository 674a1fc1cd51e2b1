// Users' API keys: issued at random, shown once, kept only as their SHA-256 digest, and
// checked by looking the digest up.
#pragma once

#include "base/error.h"
#include "server/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace wendry::server {

struct IssuedKey {
  std::string Key;  // the only time the key itself exists on the service
  APIKeyInfo Info;
};

// Issue a new key for `user_id` and store its digest.
Result<IssuedKey> IssueKey(Store& store, std::string_view user_id);

// Return the user that `key` belongs to, with the key's id; nothing for an empty, unknown or
// revoked key.
Result<std::optional<KeyOwner>> Authenticate(Store& store, std::string_view key);

// Return the digest under which `key` is stored.
std::string HashKey(std::string_view key);

}  // namespace wendry::server
