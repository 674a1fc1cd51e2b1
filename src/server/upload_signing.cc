/*
 * Signs upload permissions with a keyed hash and finds the secret for it. Sign and Verify build
 * the same message from key, generation and expiry, so a change to its form voids every signature
 * already given out. LoadSecret takes the secret from a file, the environment or, for an unshared
 * server, the file that LoadOrCreateSecret keeps.
 */
#include "server/upload_signing.h"

#include "base/files.h"
#include "base/strings.h"
#include "server/crypto.h"

#include <charconv>
#include <optional>

namespace wendry::server {
namespace {

// Counted in raw bytes; the secret is kept as hex, two characters a byte, hence the minimum of 64
// characters below.
constexpr size_t kSecretBytes = 32;

std::string message(std::string_view key, std::string_view generation,
                    std::string_view expires) {
  // The key never holds a line feed, nor do the numbers, so the parts cannot be shifted
  // into each other.
  return std::string(key) + "\n" + std::string(generation) + "\n" + std::string(expires);
}

// Read `text` as a decimal number written the way Sign writes it: no sign, no leading
// zeros, nothing around it.
std::optional<int64_t> canonicalNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing with the number printed again rejects what from_chars lets pass: "007" reads as 7,
  // which prints as "7". Overflow shows in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      text.front() == '-' || std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string UploadSigner::Sign(std::string_view key, int64_t generation,
                               int64_t expires) const {
  return HMACSHA256Hex(secret_,
                       message(key, std::to_string(generation), std::to_string(expires)));
}

SignatureCheck UploadSigner::Verify(std::string_view key, std::string_view generation_text,
                                    std::string_view expires_text, std::string_view signature,
                                    int64_t now, int64_t& generation) const {
  std::optional<int64_t> gen = canonicalNumber(generation_text);
  std::optional<int64_t> expires = canonicalNumber(expires_text);
  if (!gen || !expires) {
    return SignatureCheck::kForged;
  }
  // Compared in constant time, so that the time taken does not tell how much of a guessed
  // signature matches.
  if (!ConstantTimeEqual(HMACSHA256Hex(secret_, message(key, generation_text, expires_text)),
                         signature)) {
    return SignatureCheck::kForged;
  }
  // Set for an expired signature too, but left untouched for a forged one.
  generation = *gen;
  // The expiry second itself still counts: with `expires` 1000, 1000 is valid and 1001 is expired.
  return now <= *expires ? SignatureCheck::kValid : SignatureCheck::kExpired;
}

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  auto text = ReadFile(path);
  // Only a missing file leads to a new secret. Any other read failure is returned, since replacing
  // an existing secret would void the signatures made with it.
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

Result<std::string> LoadSecret(const SecretSource& source, const std::string& own_path,
                               bool shared) {
  std::string secret;
  std::string where;
  // The first source given decides: a secret file that cannot be read is an error, not a reason to
  // try the environment.
  if (!source.file.empty()) {
    auto text = ReadFile(source.file);
    if (!text) {
      return std::unexpected(text.error().Wrap("--secret-file"));
    }
    secret = std::string(TrimSpace(*text));
    where = source.file;
  } else if (!source.environment.empty()) {
    secret = std::string(TrimSpace(source.environment));
    where = "WENDRY_SERVER_SECRET";
  } else if (shared) {
    // With a secret made by each node for itself, one node would reject what another signed.
    return Fail(
        "nodes that share their database and blob store need one upload secret: give it "
        "with --secret-file or WENDRY_SERVER_SECRET");
  } else {
    return LoadOrCreateSecret(own_path);
  }
  if (secret.size() < 2 * kSecretBytes) {
    return Fail(where + ": the secret is too short (at least 64 characters)");
  }
  return secret;
}

}  // namespace wendry::server
