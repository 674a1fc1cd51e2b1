/*
 * Opens libcurl at run time, looks up the functions the client calls and publishes them as one
 * table in g_curl. LoadCurl fills a local table, checks the library's version and only then copies
 * the table to g_curl, so after a failed load Curl() still hands out null pointers. Callers
 * therefore need a successful LoadCurl before they call anything through Curl().
 */
#include "base/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/http_client.h"

namespace wendry {
namespace {

CurlAPI g_curl;

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  // A missing symbol leaves out null, and the false result ends LoadCurl's && chain at that name.
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

}  // namespace

const CurlAPI& Curl() { return g_curl; }

Result<void> LoadCurl() {
  static std::once_flag once;
  // Outlives the first call on purpose: the lambda returns normally even when loading fails, so
  // call_once does not run it again and later calls report this same text.
  static std::string failure;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure = fmt::format("cannot load libcurl: {}", why != nullptr ? why : "unknown error");
      return;
    }
    CurlAPI api{};
    bool ok = resolve(lib, "curl_global_init", api.global_init) &&
              resolve(lib, "curl_easy_init", api.easy_init) &&
              resolve(lib, "curl_easy_setopt", api.easy_setopt) &&
              resolve(lib, "curl_easy_perform", api.easy_perform) &&
              resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
              resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
              resolve(lib, "curl_slist_append", api.slist_append) &&
              resolve(lib, "curl_slist_free_all", api.slist_free_all) &&
              resolve(lib, "curl_url", api.url) && resolve(lib, "curl_url_set", api.url_set) &&
              resolve(lib, "curl_url_get", api.url_get) &&
              resolve(lib, "curl_url_cleanup", api.url_cleanup) &&
              resolve(lib, "curl_url_strerror", api.url_strerror) &&
              resolve(lib, "curl_free", api.free) &&
              resolve(lib, "curl_version_info", api.version_info);
    if (!ok) {
      failure = fmt::format("cannot load libcurl: a function is missing (libcurl {} or newer "
                            "is needed)", kMinCurlVersionText);
      return;
    }
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    if (auto fit = CheckCurlVersion(info->version_num, info->version); !fit) {
      failure = fit.error().message;
      return;
    }
    g_curl = api;
    g_curl.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!failure.empty()) {
    return Fail(failure);
  }
  return {};
}

// libcurl packs major, minor and patch into one byte each, so a plain integer comparison orders
// versions: 7.88.1 is 0x075801 and sorts below 8.0.0, which is 0x080000.
Result<void> CheckCurlVersion(unsigned version_num, std::string_view version_text) {
  if (version_num < kMinCurlVersion) {
    return Fail(fmt::format("cannot use libcurl {}: version {} or newer is needed",
                            version_text, kMinCurlVersionText));
  }
  return {};
}

}  // namespace wendry
