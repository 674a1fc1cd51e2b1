// Secrets in session logs: finding tokens, keys and passwords inside the JSON strings of a
// log line as written (escapes included) and replacing each with "[REDACTED:<kind>]", so
// that the line stays valid JSON and every other byte stays as it was. Logs are redacted
// this way before they leave the machine.
#pragma once

#include "base/error.h"
#include "base/http_client.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

enum class SecretKind : uint8_t {
  kAnthropic,
  kOpenAI,
  kAWS,
  kGitHub,
  kGitLab,
  kSlack,
  kGoogle,
  kStripe,
  kNPM,
  kPyPI,
  kJWT,
  kPrivateKey,
  kBearer,
  kURLPassword,
  kEnvSecret,
};
inline constexpr size_t kSecretKinds = 15;

// Return the short stable name of `kind` ("aws", "private-key", "env-secret", ...).
std::string_view SecretKindName(SecretKind kind);

// One secret in a line: the bytes [Begin, End) of the line as written.
struct SecretSpan {
  size_t Begin = 0;
  size_t End = 0;
  SecretKind Kind = SecretKind::kEnvSecret;
};

// How many secrets of each kind were found, and by how many bytes replacing them changes
// the size (negative when the log gets shorter).
struct SecretCounts {
  std::array<int64_t, kSecretKinds> ByKind{};
  int64_t SizeChange = 0;

  int64_t Total() const;
  void Add(const SecretCounts& other);
};

// Set `out` to the secrets inside the JSON strings of `line`, one log line as written
// without its line end, in order and not overlapping. Bytes outside strings are never
// matched, and no span starts or ends inside an escape sequence.
void FindSecrets(std::string_view line, std::vector<SecretSpan>& out);

// True when `line` holds what some rule needs to match (a token's prefix, "Bearer ", a key
// that names a secret before its '=' or ':', ...): a quick pass that FindSecrets makes first,
// so that only the lines it passes are walked byte by byte. A line it rejects holds no secret.
bool MayHoldSecret(std::string_view line);

// FindSecrets without that first pass, every line walked byte by byte; the same results.
void ScanForSecrets(std::string_view line, std::vector<SecretSpan>& out);

// Count the secrets of `line` into `counts`; return whether it holds any.
bool CountSecrets(std::string_view line, std::vector<SecretSpan>& scratch, SecretCounts& counts);

// Append `line` to `out` with each of `spans` (as FindSecrets gives them) replaced by
// "[REDACTED:<kind>]".
void AppendRedacted(std::string_view line, std::span<const SecretSpan> spans, std::string& out);

// Return `text` (plain, not JSON) with its secrets replaced as they would be in a log; the
// summary drawn from a log (its title and excerpt) leaves the machine redacted like the log.
std::string RedactText(std::string_view text, SecretCounts* counts = nullptr);

// Return the replacement text of a secret of `kind`.
std::string RedactionText(SecretKind kind);

// Return "<n> secret(s) (<n> <kind>, ...)", the kinds by count, most first.
std::string DescribeSecrets(const SecretCounts& counts);

// Return the first 12 hex digits of the SHA-256 digest of `secret`: enough to tell secrets
// apart and to recognise a known one, not to recover it.
std::string SecretFingerprint(std::string_view secret);

// A secret in a log, named without its text.
struct FoundSecret {
  int64_t Line = 0;  // from 1
  SecretKind Kind = SecretKind::kEnvSecret;
  std::string Fingerprint;
};

// Return the secrets of the log at `path` in order; fails when it can't be read or has a line
// too long, as the sync's scan does.
Result<std::vector<FoundSecret>> FindSecretsInLog(const std::string& path);

// The redacted content of a log, made line by line while it is read, for an upload that
// streams it: memory stays at one line whatever the log's size.
class RedactedLogReader final : public BodyStream {
 public:
  // Open the log at `path`; fails when the file can't be opened.
  static Result<RedactedLogReader> Open(const std::string& path);
  RedactedLogReader(RedactedLogReader&&) noexcept;
  RedactedLogReader& operator=(RedactedLogReader&&) noexcept;
  ~RedactedLogReader();

  // Copy up to `buffer.size()` next bytes of the redacted log into `buffer`; return how many,
  // 0 at the end. Fails on a read error or a line too long.
  Result<size_t> Read(std::span<char> buffer) override;
  // Start again at the first byte.
  Result<void> Rewind() override;
  // The log's path.
  std::string Name() const override;

 private:
  struct State;
  explicit RedactedLogReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wendry
