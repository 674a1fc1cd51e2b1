/*
 * Checks minisign signatures over data in memory or in a file, reads public key lines, and gives
 * SHA-256 digests as hex. Both verifying functions go through checkEnvelope first, which parses
 * the text, compares key ids and checks the global signature; the content is read or hashed only
 * after that has passed. The algorithm bytes in the signature then decide whether checkContent
 * gets the content itself or its digest. Errors come back as Result values and stop the work at
 * the first failing step.
 */
#include "base/signature.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace wendry {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Bytes are decoded straight over this struct, so the order and size of its members are the format
// itself. Arrays of unsigned char need no padding: 2 + 8 + 64 gives the 74 bytes asserted below.
struct SignatureBlock {
  unsigned char algorithm[2];
  unsigned char key_id[8];
  unsigned char signature[crypto_sign_BYTES];
};
static_assert(sizeof(SignatureBlock) == 74);

// Filled the same way from a public key line: 2 + 8 + 32 = 42 bytes. Reordering or widening a
// member would misread every key.
struct PublicKeyBlock {
  unsigned char algorithm[2];
  unsigned char key_id[8];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
};
static_assert(sizeof(PublicKeyBlock) == 42);

// The four lines of a signature text, less the untrusted comment, which is checked for its prefix
// and then dropped. trusted_comment is held without its prefix.
struct ParsedSignature {
  SignatureBlock block;
  std::string trusted_comment;
  unsigned char global_signature[crypto_sign_BYTES];
  bool prehashed = false;
};

Result<void> initSodium() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init gives 0 the first time, 1 when the library was already initialised and -1 on
  // failure, so both good results pass. The outcome is kept: after a failure each later call fails
  // too, without a second try.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) {
    return Fail("cannot initialise libsodium");
  }
  return {};
}

// Decode `text` as standard base64 into exactly `size` bytes.
bool decodeExact(std::string_view text, void* out, size_t size) {
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(static_cast<unsigned char*>(out), size, text.data(), text.size(), nullptr,
                        &decoded, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Given an end pointer, libsodium can return 0 after stopping at a character that is not base64.
  // Both tests are therefore needed: the first refuses input that is too short, the second refuses
  // leftover characters.
  return decoded == size && end == text.data() + text.size();
}

// Drops carriage returns at the end, so text with CRLF line ends parses like text with LF.
std::string_view trimLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

Result<ParsedSignature> parseSignature(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that is left.
    lines.push_back(trimLine(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  // Only blank lines at the end are forgiven; one in the middle still counts towards the four and
  // fails the check below.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  auto malformed = [](std::string_view what) {
    return Fail(fmt::format("malformed signature: {}", what), ErrorKind::kBadInput);
  };
  if (lines.size() != 4) {
    return malformed("expected 4 lines");
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return malformed("no untrusted comment");
  }
  ParsedSignature parsed;
  if (!decodeExact(lines[1], &parsed.block, sizeof parsed.block)) {
    return malformed("bad signature line");
  }
  // The two bytes have no terminating zero, so they are compared by length. Only the case of the
  // second letter tells the two forms apart.
  if (std::memcmp(parsed.block.algorithm, "ED", 2) == 0) {
    parsed.prehashed = true;
  } else if (std::memcmp(parsed.block.algorithm, "Ed", 2) != 0) {
    return malformed("unknown algorithm");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return malformed("no trusted comment");
  }
  // The prefix is cut off because the global signature covers the comment's text alone; keeping it
  // would make checkEnvelope fail.
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decodeExact(lines[3], parsed.global_signature, sizeof parsed.global_signature)) {
    return malformed("bad global signature line");
  }
  return parsed;
}

std::string hexId(const unsigned char* id) {
  // minisign prints the little-endian 64-bit key id as one hex number, without leading zeros.
  uint64_t number = 0;
  // Starts from the last byte, the most significant one. An id of 01 02 followed by six zeros
  // stays 0 down to i = 2, becomes 0x2, then 0x201, and prints as "201".
  for (int i = 7; i >= 0; --i) {
    number = number << 8 | id[i];
  }
  return fmt::format("{:X}", number);
}

// Check everything but the signature over the content: key id and global signature.
Result<ParsedSignature> checkEnvelope(const MinisignKey& key, std::string_view signature) {
  if (auto ok = initSodium(); !ok) {
    return std::unexpected(ok.error());
  }
  auto parsed = parseSignature(signature);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  // Comparing ids before any signature lets the error name both keys, where a wrong key would
  // otherwise show up only as an invalid signature.
  if (std::memcmp(parsed->block.key_id, key.key_id.data(), key.key_id.size()) != 0) {
    return Fail(fmt::format("signed with key {}, not the trusted key {}",
                            hexId(parsed->block.key_id), KeyIdText(key)),
                ErrorKind::kBadInput);
  }
  // Rebuilds the signed message: the 64 raw signature bytes, then the comment. The length is
  // passed explicitly because the signature may contain zero bytes, at which a C string would end.
  std::string global(reinterpret_cast<const char*>(parsed->block.signature),
                     sizeof parsed->block.signature);
  global += parsed->trusted_comment;
  if (crypto_sign_verify_detached(parsed->global_signature,
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0) {
    return Fail("invalid signature of the trusted comment", ErrorKind::kBadInput);
  }
  return parsed;
}

// Expects `message` in the form that was signed: the content itself when parsed.prehashed is
// false, its 64-byte digest when it is true. The caller does the hashing.
Result<void> checkContent(const MinisignKey& key, const ParsedSignature& parsed,
                          const unsigned char* message, size_t size) {
  if (crypto_sign_verify_detached(parsed.block.signature, message, size,
                                  key.public_key.data()) != 0) {
    return Fail("invalid signature", ErrorKind::kBadInput);
  }
  return {};
}

}  // namespace

Result<MinisignKey> ParseMinisignKey(std::string_view line) {
  while (!line.empty() && std::strchr(" \t\r\n", line.front()) != nullptr) {
    line.remove_prefix(1);
  }
  while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) {
    line.remove_suffix(1);
  }
  if (auto ok = initSodium(); !ok) {
    return std::unexpected(ok.error());
  }
  PublicKeyBlock block;
  // decodeExact must come first: only when it succeeds is the whole block filled and its algorithm
  // worth reading. A key carries "Ed" here whichever form its signatures take.
  if (!decodeExact(line, &block, sizeof block) || std::memcmp(block.algorithm, "Ed", 2) != 0) {
    return Fail("not a minisign public key", ErrorKind::kBadInput);
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), block.key_id, sizeof block.key_id);
  std::memcpy(key.public_key.data(), block.public_key, sizeof block.public_key);
  return key;
}

std::string KeyIdText(const MinisignKey& key) { return hexId(key.key_id.data()); }

Result<void> VerifyMinisign(const MinisignKey& key, std::string_view data,
                            std::string_view signature) {
  auto parsed = checkEnvelope(key, signature);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!parsed->prehashed) {
    return checkContent(key, *parsed, bytes, data.size());
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  // Unkeyed, and at the full 64 bytes, as in VerifyMinisignFile; the digest is itself the signed
  // message, so another length would never verify.
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return checkContent(key, *parsed, digest, sizeof digest);
}

Result<void> VerifyMinisignFile(const MinisignKey& key, const std::string& path,
                                std::string_view signature) {
  auto parsed = checkEnvelope(key, signature);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  if (!parsed->prehashed) {
    // The legacy form signs the content itself, which Ed25519 needs whole.
    auto data = ReadFile(path);
    if (!data) {
      return std::unexpected(data.error());
    }
    return checkContent(key, *parsed, reinterpret_cast<const unsigned char*>(data->data()),
                        data->size());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Content is hashed in pieces of up to 64 KiB, so memory use does not grow with the file. The
  // split does not affect the digest, which equals that of one call over the whole data.
  std::vector<unsigned char> buffer(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // errno is saved first, since close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read " + path, err));
    }
    if (n == 0) {
      break;
    }
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return checkContent(key, *parsed, digest, sizeof digest);
}

std::string SHA256Hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  // 32 digest bytes give 64 hex digits; the extra place is for the terminating zero that
  // sodium_bin2hex writes, which pop_back then removes.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

}  // namespace wendry
