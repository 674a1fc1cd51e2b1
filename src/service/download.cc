/*
 * Builds download URLs, fetches bodies through SendRequest and checks a file already on disk
 * against its detached signature. The environment is read again on each call, so the base URL and
 * key are never cached here. VerifyDownload takes its signature through Download, so both obey the
 * same base URL.
 */
#include "service/download.h"

#include <fmt/format.h>

#include <cstdlib>

#include "service/request.h"

namespace wendry {
namespace {

// The key a release build trusts, given to the build; empty in a build made without one.
constexpr char kBuiltInDownloadKey[] = WENDRY_DOWNLOAD_PUBKEY;
constexpr int64_t kMaxSignatureBytes = 64 * 1024;

std::string envOrEmpty(const char* name) {
  // getenv gives null for an unset variable, from which no std::string may be built; unset and
  // set-but-empty thus look the same to callers.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string DownloadBaseURL() {
  std::string env = envOrEmpty("WENDRY_DOWNLOAD_URL");
  return env.empty() ? kDefaultDownloadURL : env;
}

Result<MinisignKey> TrustedDownloadKey() {
  std::string text = envOrEmpty("WENDRY_DOWNLOAD_PUBKEY");
  std::string_view source = "WENDRY_DOWNLOAD_PUBKEY";
  if (text.empty()) {
    text = kBuiltInDownloadKey;
    source = "the built-in download key";
  }
  if (text.empty()) {
    return Fail(
        "no trusted key to check downloads with: this build has none built in and "
        "WENDRY_DOWNLOAD_PUBKEY is not set");
  }
  auto key = ParseMinisignKey(text);
  if (!key) {
    return std::unexpected(key.error().Wrap(fmt::format("invalid trusted key in {}", source)));
  }
  return key;
}

Result<std::string> Download(std::string_view path, long timeout_seconds, int64_t max_bytes) {
  HttpRequest request;
  // Joined without a separator, so `path` must bring its own leading slash.
  request.url = DownloadBaseURL() + std::string(path);
  request.timeout_seconds = timeout_seconds;
  request.max_body_bytes = max_bytes;
  // No contexts are set, so transport errors pass up unwrapped; a 404 reads "HTTP 404".
  return SendRequest(request, AnswerRule{.accept = Accept::kOnly200, .status_error = "HTTP"});
}

Result<void> VerifyDownload(std::string_view path, const std::string& file, long timeout_seconds) {
  // Resolved before the fetch, so a missing or malformed key fails without network traffic.
  auto key = TrustedDownloadKey();
  if (!key) {
    return std::unexpected(key.error());
  }
  auto signature = Download(std::string(path) + ".minisig", timeout_seconds, kMaxSignatureBytes);
  if (!signature) {
    return std::unexpected(signature.error().Wrap("signature did not verify: cannot fetch it"));
  }
  if (auto verified = VerifyMinisignFile(*key, file, *signature); !verified) {
    return std::unexpected(verified.error().Wrap("signature did not verify"));
  }
  return {};
}

}  // namespace wendry
