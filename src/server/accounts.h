// Users' API keys: issued at random, shown once, kept only as their SHA-256 digest, and
// checked by looking the digest up.
#pragma once

#include "base/error.h"
#include "server/blobs.h"
#include "server/store.h"

#include <optional>
#include <string>
#include <string_view>

namespace wendry::server {

struct IssuedKey {
  std::string Key;  // the only time the key itself exists on the service
  APIKeyInfo Info;
};

// Issue a new key for `user_id`, named `name`, and store its digest.
Result<IssuedKey> IssueKey(Store& store, std::string_view user_id, std::string_view name = "");

// Return true when `name` can name a key: at most 100 bytes, no control characters.
bool IsValidKeyName(std::string_view name);

// Return the user that `key` belongs to, with the key's id; nothing for an empty, unknown or
// revoked key.
Result<std::optional<KeyOwner>> Authenticate(Store& store, std::string_view key);

// Delete the account of `user_id`: every record of it, then its stored logs in `blobs`.
// kNotFound when there is no such user. Should the process stop between the two, the logs
// are removed when the service next starts (RemoveLogsOfDeletedUsers).
Result<Change> RemoveAccount(Store& store, const BlobStore& blobs, std::string_view user_id);

// Remove the stored logs of users that no longer exist; the service calls this before it
// takes requests.
Result<void> RemoveLogsOfDeletedUsers(Store& store, const BlobStore& blobs);

// Remove what uploads that never finished left in `blobs` (BlobStore::RemoveLeftovers): a
// staged upload goes once `store` shows that no node can put it in place any more. Returns
// how many went.
Result<size_t> RemoveUploadLeftovers(Store& store, const BlobStore& blobs, Time now);

// Delete the sessions of every user that are older than they are kept at `now` (see
// Store::DeleteExpiredSessions; `server_days` 0: for ever), their logs in `blobs` with
// them; returns how many went.
Result<size_t> RemoveExpiredSessions(Store& store, const BlobStore& blobs, Time now,
                                     int64_t server_days);

// Return the digest under which `key` is stored.
std::string HashKey(std::string_view key);

}  // namespace wendry::server
