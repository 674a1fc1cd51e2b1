/*
 * Thin wrappers that turn libsodium's buffer-and-length calls into strings and Results. They keep
 * no state of their own between calls, but InitCrypto has to succeed before the others are used.
 * Raw bytes are made or computed in a local buffer and then encoded as text, mostly through toHex.
 * Failure is reported by InitCrypto, FromBase64URL and the stream digest; the others return a
 * plain value.
 */
#include "server/crypto.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace wendry::server {
namespace {

std::string toHex(const unsigned char* bytes, size_t n) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, which is dropped again
  // below.
  std::string hex(n * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, n);
  hex.pop_back();
  return hex;
}

}  // namespace

Result<void> InitCrypto() {
  // A repeated call returns 1, which is no failure, so only negative values are.
  if (sodium_init() < 0) {
    return Fail("libsodium could not be initialised");
  }
  return {};
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  // The high four bits become the version, 4: 0xa7 turns into 0x47. The next line sets the top two
  // bits to the variant, binary 10: 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = toHex(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  // The init, update and final form takes a key of any length, where the one-shot call wants a
  // fixed size.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state is derived from the key, so it is wiped before its stack space is reused.
  sodium_memzero(&state, sizeof state);
  return toHex(mac.data(), mac.size());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // An empty view may hold a null pointer, so it never reaches sodium_memcmp.
  if (a.empty()) {
    return true;
  }
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64URL(std::string_view data) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length includes the NUL: two bytes encode to three characters, so the buffer is four long.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> FromBase64URL(std::string_view text) {
  // Decoded data is never longer than its text, so this is room enough; the real length is set
  // afterwards.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // With no characters to ignore and no end pointer, anything outside the alphabet, even at the
  // end, makes the whole text fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

Result<std::string> SHA256HexOfStream(
    const std::function<Result<size_t>(char* buffer, size_t max)>& read) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> buffer(size_t{1} << 20);
  while (true) {
    // A short read is fine, as only the *n bytes given are hashed; 0 alone ends the stream. An
    // error from `read` is passed on and the partial digest dropped.
    auto n = read(buffer.data(), buffer.size());
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *n);
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // High half first: 0xa7 gives 'a', then '7'.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace wendry::server
