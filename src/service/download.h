// The download server: where releases, the plugin archive and the latest version text are
// published, and how what comes from it is checked before use. Every artifact is signed with
// minisign; its signature lies beside it under the same URL plus ".minisig".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signature.h"

namespace wendry {

// The download server's built-in base URL; WENDRY_DOWNLOAD_URL replaces it when set (for
// self-hosting and tests).
inline constexpr char kDefaultDownloadURL[] = "https://downloads.wendry.dev";
std::string DownloadBaseURL();

// Return the key downloads are checked against: WENDRY_DOWNLOAD_PUBKEY from the environment
// when set, else the one built in. Fails when there is none or it is not a minisign key.
Result<MinisignKey> TrustedDownloadKey();

// Return the body of the download server's `path` (e.g. "/cli/latest.txt"), fetched
// within `timeout_seconds`, at most `max_bytes`. Fails with the transport error or
// "HTTP <status>" for any status but 200, without added context.
Result<std::string> Download(std::string_view path, long timeout_seconds, int64_t max_bytes);

// How long fetching a signature may take where the caller has no tighter limit.
inline constexpr long kSignatureTimeoutSeconds = 30;

// Check the downloaded `file` against the signature published for `path` (fetched within
// `timeout_seconds`) and the trusted key. Fails with "no trusted key ..." or "signature did
// not verify: <cause>".
Result<void> VerifyDownload(std::string_view path, const std::string& file, long timeout_seconds);

}  // namespace wendry
