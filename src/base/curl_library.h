// libcurl, loaded on the first request rather than linked: its dependencies (TLS, Kerberos,
// LDAP, ...) cost tens of milliseconds at every start, which commands that never reach the
// network, and the MCP server's start inside Claude Code, should not pay. Base-internal.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <type_traits>

#include "base/error.h"

namespace wendry {

// The libcurl functions this client calls, resolved from the shared library.
struct CurlAPI {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_version_info) version_info;
};

// The functions loaded by LoadCurl; call them only after it succeeded.
const CurlAPI& Curl();

// Load libcurl, check that it is new enough and initialise it, once per process.
Result<void> LoadCurl();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { Curl().easy_cleanup(handle); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { Curl().free(text); }
};
using CurlStringPtr = std::unique_ptr<char, CurlStringDeleter>;

// Sets the options of one transfer, keeping the first failure: a libcurl that refuses an
// option (built without a feature, or an unknown option) must not run the request on weaker
// terms than asked. Each option's value type is checked against the option's kind when
// compiling, as curl's own type-checking macros do for direct calls.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* curl) : curl_(curl) {}

  template <CURLoption kOption, typename T>
  void Set(T value) {
    if constexpr (kOption < CURLOPTTYPE_OBJECTPOINT) {
      static_assert(std::is_same_v<T, long>, "this option takes a long");
    } else if constexpr (kOption < CURLOPTTYPE_FUNCTIONPOINT) {
      static_assert(std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>,
                    "this option takes a data pointer");
    } else if constexpr (kOption < CURLOPTTYPE_OFF_T) {
      static_assert(std::is_function_v<std::remove_pointer_t<T>>,
                    "this option takes a function");
    } else {
      static_assert(std::is_same_v<T, curl_off_t>, "this option takes a curl_off_t");
    }
    CURLcode code = Curl().easy_setopt(curl_, kOption, value);
    if (code != CURLE_OK && failed_ == CURLE_OK) {
      failed_ = code;
      failed_option_ = kOption;
    }
  }

  // The first option libcurl refused, as "failed to set up the HTTP request: ...".
  Result<void> Status() const {
    if (failed_ == CURLE_OK) {
      return {};
    }
    return Fail(fmt::format("failed to set up the HTTP request: option {}: {}",
                            static_cast<int>(failed_option_), Curl().easy_strerror(failed_)));
  }

 private:
  CURL* curl_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failed_option_{};
};

}  // namespace wendry
