#include "server/accounts.h"

#include "base/signature.h"
#include "server/crypto.h"

#include <set>

namespace wendry::server {
namespace {

// 32 random bytes: guessing is hopeless, so a fast digest is enough to store them by (a
// slow password hash protects guessable secrets, which these are not).
constexpr size_t kKeyBytes = 32;
constexpr char kKeyPrefix[] = "wdy_";
// Enough of the key to tell keys apart in a listing, far too little to help guess it.
constexpr size_t kShownPrefix = sizeof kKeyPrefix - 1 + 8;
// Longer texts are no key of ours; refuse them before hashing.
constexpr size_t kMaxKeyLength = 256;
constexpr size_t kMaxKeyName = 100;

}  // namespace

std::string HashKey(std::string_view key) {
  return SHA256Hex(key);
}

bool IsValidKeyName(std::string_view name) {
  if (name.size() > kMaxKeyName) {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

Result<IssuedKey> IssueKey(Store& store, std::string_view user_id, std::string_view name) {
  std::string key = kKeyPrefix + RandomHex(kKeyBytes);
  auto info = store.AddKey(user_id, HashKey(key), key.substr(0, kShownPrefix), name);
  if (!info) {
    return std::unexpected(info.error());
  }
  return IssuedKey{std::move(key), *info};
}

Result<std::optional<KeyOwner>> Authenticate(Store& store, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) {
    return std::optional<KeyOwner>();
  }
  return store.UserForKeyHash(HashKey(key));
}

Result<Change> RemoveAccount(Store& store, const BlobStore& blobs, std::string_view user_id) {
  auto change = store.DeleteAccount(user_id);
  if (!change || *change != Change::kDone) {
    return change;
  }
  if (auto r = blobs.RemoveUser(user_id); !r) {
    return std::unexpected(r.error());
  }
  return Change::kDone;
}

Result<void> RemoveLogsOfDeletedUsers(Store& store, const BlobStore& blobs) {
  auto users = store.ListUsers();
  if (!users) {
    return std::unexpected(users.error());
  }
  std::set<std::string> ids;
  for (const User& u : *users) {
    ids.insert(u.ID);
  }
  return blobs.RemoveUsersOtherThan(ids);
}

Result<size_t> RemoveUploadLeftovers(Store& store, const BlobStore& blobs, Time now) {
  return blobs.RemoveLeftovers(
      now, [&store](const std::string& key, int64_t generation) -> Result<bool> {
        auto file = store.FindFile(key);
        if (!file) {
          return std::unexpected(file.error());
        }
        // An upload is put in place only in one step with the check that its registration is
        // the file's latest, and each registration is uploaded at most once: the copy of a
        // recorded upload is made before its record, and registrations only ever go forward.
        return *file && (*file)->Generation == generation &&
               (*file)->UploadedSize != (*file)->RegisteredSize;
      });
}

Result<size_t> RemoveExpiredSessions(Store& store, const BlobStore& blobs, Time now,
                                     int64_t server_days) {
  // A batch holds the store's lock while its files go: small enough that requests wait
  // little.
  constexpr size_t kBatch = 100;
  return store.DeleteExpiredSessions(
      now, server_days, kBatch, [&blobs](const std::string& key) { return blobs.Remove(key); });
}

}  // namespace wendry::server
