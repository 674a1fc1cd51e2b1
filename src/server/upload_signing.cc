#include "server/upload_signing.h"

#include "base/files.h"
#include "base/strings.h"
#include "server/crypto.h"

#include <charconv>

namespace wendry::server {
namespace {

constexpr size_t kSecretBytes = 32;

std::string message(std::string_view key, std::string_view expires) {
  // The key never holds a line feed, so the two parts cannot be shifted into each other.
  return std::string(key) + "\n" + std::string(expires);
}

}  // namespace

std::string UploadSigner::Sign(std::string_view key, int64_t expires) const {
  return HMACSHA256Hex(secret_, message(key, std::to_string(expires)));
}

SignatureCheck UploadSigner::Verify(std::string_view key, std::string_view expires_text,
                                    std::string_view signature, int64_t now) const {
  int64_t expires = 0;
  auto [end, ec] =
      std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
  if (ec != std::errc() || end != expires_text.data() + expires_text.size() ||
      expires_text.empty() || expires_text.front() == '-' ||
      std::to_string(expires) != expires_text) {
    return SignatureCheck::kForged;
  }
  if (!ConstantTimeEqual(HMACSHA256Hex(secret_, message(key, expires_text)), signature)) {
    return SignatureCheck::kForged;
  }
  return now <= expires ? SignatureCheck::kValid : SignatureCheck::kExpired;
}

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto text = ReadFile(path);
  if (!text && text.error().kind == ErrorKind::kNotFound) {
    std::string secret = RandomHex(kSecretBytes);
    if (auto r = WriteFileAtomic(path, secret + "\n", 0600, LinkPolicy::kReplaceLink); !r) {
      return std::unexpected(r.error());
    }
    return secret;
  }
  if (!text) {
    return std::unexpected(text.error());
  }
  std::string secret(TrimSpace(*text));
  if (secret.size() < 2 * kSecretBytes) {
    return Fail(path + ": the secret is too short");
  }
  return secret;
}

}  // namespace wendry::server
