#include "server/accounts.h"

#include "base/signature.h"
#include "server/crypto.h"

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

}  // namespace

std::string HashKey(std::string_view key) {
  return SHA256Hex(key);
}

Result<IssuedKey> IssueKey(Store& store, std::string_view user_id) {
  std::string key = kKeyPrefix + RandomHex(kKeyBytes);
  auto info = store.AddKey(user_id, HashKey(key), key.substr(0, kShownPrefix));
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

}  // namespace wendry::server
