#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/curl_library.h"
#include "base/files.h"

namespace wendry {
namespace {

constexpr long kMaxRedirects = 10;

// Error texts name the method as "Get", "Post", "Put".
std::string methodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') {
      word[i] = static_cast<char>(word[i] - 'A' + 'a');
    }
  }
  return word;
}

// A password in the URL's user information never reaches an error text.
std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) {
    authority_end = url.size();
  }
  size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) {
    return std::string(url);
  }
  size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, colon + 1));
  redacted += "***";
  redacted += url.substr(at);
  return redacted;
}

// Curl's texts begin with a capital; the rest of the program's errors are lower-case. A
// first word with more capitals is a name ("OpenSSL") and stays as it is.
std::string lowerFirst(std::string text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') {
    return text;
  }
  for (size_t i = 1; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') {
      return text;
    }
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The request's address as error texts show it.
std::string shownURL(const HttpRequest& request) {
  std::string_view url = request.url;
  if (request.url_query_is_secret) {
    url = url.substr(0, url.find_first_of("?#"));
  }
  return redactURL(url);
}

Error requestError(const HttpRequest& request, std::string_view cause, ErrorKind kind) {
  return MakeError(
      fmt::format("{} \"{}\": {}", methodWord(request.method), shownURL(request), cause), kind);
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

Result<ParsedURL> parseURL(const HttpRequest& request) {
  const std::string& url = request.url;
  if (url.empty()) {
    return Fail("parse \"\": empty url", ErrorKind::kBadInput);
  }
  CurlUrlPtr handle(Curl().url());
  if (!handle) {
    return Fail("out of memory");
  }
  CURLUcode rc = Curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", shownURL(request),
                            lowerFirst(Curl().url_strerror(rc))),
                ErrorKind::kBadInput);
  }
  ParsedURL parsed;
  char* part = nullptr;
  if (Curl().url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    parsed.scheme = CurlStringPtr(part).get();
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return std::unexpected(
        requestError(request, fmt::format("unsupported protocol scheme \"{}\"", parsed.scheme),
                     ErrorKind::kBadInput));
  }
  part = nullptr;
  if (Curl().url_get(handle.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    parsed.host = CurlStringPtr(part).get();
  }
  return parsed;
}

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return value;
    }
  }
  return "";
}

bool isLoopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (strcasecmp(host.c_str(), "localhost") == 0) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The proxy is chosen from the environment once per request, by the first URL's scheme:
// HTTPS_PROXY/https_proxy or HTTP_PROXY/http_proxy (the upper-case form of the latter is
// ignored under CGI, where a client can set it through a request header), with
// NO_PROXY/no_proxy excluding hosts (checked by curl on every hop). Loopback addresses are
// never proxied, so a local service keeps working behind a corporate proxy.
void setProxy(CurlOptions& options, const ParsedURL& url) {
  std::string proxy;
  if (!isLoopback(url.host)) {
    if (url.scheme == "https") {
      proxy = envAny({"HTTPS_PROXY", "https_proxy"});
    } else if (std::getenv("REQUEST_METHOD") != nullptr) {
      proxy = envAny({"http_proxy"});
    } else {
      proxy = envAny({"HTTP_PROXY", "http_proxy"});
    }
  }
  std::string no_proxy = envAny({"NO_PROXY", "no_proxy"});
  options.Set<CURLOPT_PROXY>(proxy.c_str());
  options.Set<CURLOPT_NOPROXY>(no_proxy.c_str());
}

// A request body streamed to curl: from memory, or from an open file whose size was taken
// before sending. Exactly `size` bytes go out; a file that ends early aborts the transfer.
struct BodySource {
  std::string_view data;
  BodyStream* stream = nullptr;
  int fd = -1;
  std::string path;
  int64_t size = 0;
  int64_t offset = 0;
  std::string failure;
};

// Return whether the file holds bytes beyond the size declared for it.
bool grewPastSize(const BodySource& source) {
  char extra;
  ssize_t got;
  do {
    got = pread(source.fd, &extra, 1, source.size);
  } while (got < 0 && errno == EINTR);
  return got > 0;
}

// A stream's next bytes, failing when it ends before its declared size or goes past it.
size_t readStream(char* buffer, size_t want, BodySource* source) {
  if (want == 0) {
    char extra;
    auto more = source->stream->Read(std::span<char>(&extra, 1));
    if (!more || *more > 0) {
      source->failure = more ? fmt::format("{} grew beyond its {} bytes while being sent",
                                           source->path, source->size)
                             : more.error().message;
      return CURL_READFUNC_ABORT;
    }
    return 0;
  }
  auto got = source->stream->Read(std::span<char>(buffer, want));
  if (!got) {
    source->failure = got.error().message;
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    source->failure = fmt::format("{} ended after {} of its {} bytes while being sent",
                                  source->path, source->offset, source->size);
    return CURL_READFUNC_ABORT;
  }
  source->offset += static_cast<int64_t>(*got);
  return *got;
}

size_t readBody(char* buffer, size_t item_size, size_t items, void* userdata) {
  auto* source = static_cast<BodySource*>(userdata);
  size_t want =
      std::min<int64_t>(static_cast<int64_t>(item_size * items), source->size - source->offset);
  if (source->stream != nullptr) {
    return readStream(buffer, want, source);
  }
  // A file that grew while it was sent would go out cut at its old length, and the
  // receiver would store a truncated copy as if it were whole: fail the request instead,
  // before its last piece leaves.
  auto grew = [source] {
    source->failure =
        fmt::format("{} grew beyond its {} bytes while being sent", source->path, source->size);
    return CURL_READFUNC_ABORT;
  };
  if (want == 0) {
    if (source->fd >= 0 && grewPastSize(*source)) {
      return grew();
    }
    return 0;
  }
  if (source->fd < 0) {
    std::memcpy(buffer, source->data.data() + source->offset, want);
    source->offset += static_cast<int64_t>(want);
    return want;
  }
  ssize_t got;
  do {
    got = pread(source->fd, buffer, want, source->offset);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    source->failure = ErrnoError("read " + source->path, errno).message;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    source->failure = fmt::format("{} ended after {} of its {} bytes while being sent",
                                  source->path, source->offset, source->size);
    return CURL_READFUNC_ABORT;
  }
  if (source->offset + got == source->size && grewPastSize(*source)) {
    return grew();
  }
  source->offset += got;
  return static_cast<size_t>(got);
}

// Curl rewinds the body when a redirect or an authentication round sends it again.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* source = static_cast<BodySource*>(userdata);
  if (origin != SEEK_SET || offset < 0 || offset > source->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (source->stream != nullptr) {
    if (offset != 0 || !source->stream->Rewind()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
  }
  source->offset = offset;
  return CURL_SEEKFUNC_OK;
}

// Return "scheme://host:port" of `url` resolved against `base` (empty when it is not a URL),
// lower-cased, with the scheme's default port filled in.
std::string originOf(const std::string& base, const std::string& url, std::string* resolved) {
  CurlUrlPtr handle(Curl().url());
  if (!handle || Curl().url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      Curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "";
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    if (Curl().url_get(handle.get(), which, &text, flags) != CURLUE_OK) {
      return std::string();
    }
    std::string value = CurlStringPtr(text).get();
    for (char& c : value) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return value;
  };
  if (resolved != nullptr) {
    char* text = nullptr;
    if (Curl().url_get(handle.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
      *resolved = CurlStringPtr(text).get();
    }
  }
  return part(CURLUPART_SCHEME, 0) + "://" + part(CURLUPART_HOST, 0) + ":" +
         part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Follows the answers' header blocks to learn whether the final answer (not a redirect curl
// goes on to follow, not an interim 1xx) has arrived before a failure, and stops a request
// that carries credentials before curl follows a redirect off its origin.
struct AnswerTracker {
  CURL* curl = nullptr;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool location = false;
  std::string location_value;
  long final_status = 0;
  std::string origin;   // when set, redirects must stay on it
  std::string refused;  // the redirect target that was not followed
};

bool isFollowedStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeaderLine(char* data, size_t item_size, size_t items, void* userdata) {
  auto* tracker = static_cast<AnswerTracker*>(userdata);
  std::string_view line(data, item_size * items);
  if (line.starts_with("HTTP/")) {
    tracker->location = false;
    tracker->final_status = 0;
    tracker->headers->clear();
    return item_size * items;
  }
  if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    tracker->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    Curl().easy_getinfo(tracker->curl, CURLINFO_RESPONSE_CODE, &status);
    bool followed = status >= 300 && status < 400 && tracker->location;
    if (status >= 200 && !followed) {
      tracker->final_status = status;
    }
    if (followed && isFollowedStatus(status) && !tracker->origin.empty()) {
      char* current = nullptr;
      Curl().easy_getinfo(tracker->curl, CURLINFO_EFFECTIVE_URL, &current);
      std::string target;
      if (originOf(current != nullptr ? current : "", tracker->location_value, &target) !=
          tracker->origin) {
        tracker->refused = target.empty() ? tracker->location_value : target;
        return 0;  // curl stops here, before it sends anything to the new address
      }
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    tracker->location = true;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                              value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    tracker->location_value = std::string(value);
  }
  return item_size * items;
}

// The answer's body, read into memory up to a limit, or a success's written to `fd`.
struct BodySink {
  std::string* text = nullptr;
  int64_t limit = 0;
  int fd = -1;
  const AnswerTracker* tracker = nullptr;
  std::string failure;
};

size_t takeBody(char* data, size_t item_size, size_t items, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  size_t size = item_size * items;
  if (sink->fd >= 0 && sink->tracker->final_status >= 200 && sink->tracker->final_status < 300) {
    if (auto r = WriteAll(sink->fd, std::string_view(data, size), "the answer's file"); !r) {
      sink->failure = r.error().message;
      return size == 0 ? 1 : 0;
    }
    return size;
  }
  if (sink->limit > 0 &&
      static_cast<int64_t>(size) > sink->limit - static_cast<int64_t>(sink->text->size())) {
    sink->failure = fmt::format("answer exceeds {} bytes", sink->limit);
    // Any count other than `size` makes curl stop with a write error.
    return size == 0 ? 1 : 0;
  }
  sink->text->append(data, size);
  return size;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return header.first.size() == name.size() &&
           strncasecmp(header.first.c_str(), name.data(), name.size()) == 0;
  });
}

Result<CurlSlistPtr> buildHeaders(const HttpRequest& request) {
  CurlSlistPtr list;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = Curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(requestError(request, fmt::format("invalid header field \"{}\"", name),
                                          ErrorKind::kBadInput));
    }
    // "Name;" is curl's way to send a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail("out of memory");
    }
  }
  // An empty value removes a header curl would add by itself: "Expect: 100-continue" on
  // larger bodies would cost a round trip; a form Content-Type on POST would be wrong.
  if (!hasHeader(request, "Expect") && !add("Expect:")) {
    return Fail("out of memory");
  }
  if (!hasHeader(request, "Content-Type") && !add("Content-Type:")) {
    return Fail("out of memory");
  }
  return list;
}

std::string transportCause(CURL* curl, CURLcode code, const char* error_buffer,
                           const HttpRequest& request, const BodySource& body,
                           const BodySink& sink, const AnswerTracker& tracker) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fmt::format("request timed out after {}s", request.timeout_seconds);
  }
  if (!tracker.refused.empty()) {
    return fmt::format("refused to follow a redirect to another origin with credentials: {}",
                       redactURL(tracker.refused));
  }
  if (code == CURLE_WRITE_ERROR && !sink.failure.empty()) {
    return sink.failure;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && !body.failure.empty()) {
    return body.failure;
  }
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    Curl().easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) {
      return lowerFirst(std::strerror(static_cast<int>(os_errno)));
    }
  }
  if (error_buffer[0] != '\0') {
    return lowerFirst(error_buffer);
  }
  return lowerFirst(Curl().easy_strerror(code));
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  return HttpDo(request, nullptr);
}

Result<HttpResponse> HttpDo(const HttpRequest& request, long* answer_status) {
  if (answer_status != nullptr) {
    *answer_status = 0;
  }
  if (auto loaded = LoadCurl(); !loaded) {
    return std::unexpected(loaded.error());
  }
  // The file to send is opened before the address is looked at: a file that vanished is
  // reported as such whatever the address.
  BodySource body;
  std::optional<UniqueFd> file;
  bool streams = false;
  if (!request.upload_file.empty()) {
    file.emplace(open(request.upload_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0) {
      return std::unexpected(ErrnoError("open " + request.upload_file, errno));
    }
    struct stat info {};
    if (fstat(file->get(), &info) != 0) {
      return std::unexpected(ErrnoError("stat " + request.upload_file, errno));
    }
    body.fd = file->get();
    body.path = request.upload_file;
    body.size = info.st_size;
    streams = true;
  } else if (request.body_stream != nullptr) {
    body.stream = request.body_stream;
    body.path = request.body_stream->Name();
    body.size = request.body_stream_size;
    streams = true;
  } else if (request.body) {
    body.data = *request.body;
    body.size = static_cast<int64_t>(request.body->size());
  }

  auto url = parseURL(request);
  if (!url) {
    return std::unexpected(url.error());
  }
  auto headers = buildHeaders(request);
  if (!headers) {
    return std::unexpected(headers.error());
  }

  CurlEasyPtr handle(Curl().easy_init());
  if (!handle) {
    return Fail("failed to start an HTTP request");
  }
  CURL* curl = handle.get();
  CurlOptions options(curl);
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string response_body;

  options.Set<CURLOPT_ERRORBUFFER>(error_buffer);
  options.Set<CURLOPT_URL>(request.url.c_str());
  // The URL goes out byte for byte: "//api/x" and dot segments stay as given.
  options.Set<CURLOPT_PATH_AS_IS>(1L);
  options.Set<CURLOPT_PROTOCOLS_STR>("http,https");
  options.Set<CURLOPT_REDIR_PROTOCOLS_STR>("http,https");
  options.Set<CURLOPT_FOLLOWLOCATION>(1L);
  options.Set<CURLOPT_MAXREDIRS>(kMaxRedirects);
  options.Set<CURLOPT_NOSIGNAL>(1L);
  options.Set<CURLOPT_TIMEOUT_MS>(request.timeout_seconds > 0 ? request.timeout_seconds * 1000L
                                                               : 0L);
  options.Set<CURLOPT_HTTPHEADER>(headers->get());
  BodySink sink;
  sink.text = &response_body;
  sink.limit = request.max_body_bytes;
  sink.fd = request.body_fd;
  options.Set<CURLOPT_WRITEFUNCTION>(takeBody);
  options.Set<CURLOPT_WRITEDATA>(&sink);
  HttpResponse response;
  AnswerTracker tracker;
  tracker.curl = curl;
  tracker.headers = &response.headers;
  sink.tracker = &tracker;
  if (request.aws_sigv4) {
    options.Set<CURLOPT_AWS_SIGV4>(request.aws_sigv4->scope.c_str());
    options.Set<CURLOPT_USERNAME>(request.aws_sigv4->key_id.c_str());
    options.Set<CURLOPT_PASSWORD>(request.aws_sigv4->secret.c_str());
  }
  // A request that carries the API key (or any credentials) must not hand it to whatever
  // host a redirect names, nor send it again over plain HTTP.
  if (hasHeader(request, "X-API-Key") || hasHeader(request, "Authorization") || request.aws_sigv4) {
    tracker.origin = originOf(request.url, request.url, nullptr);
  }
  options.Set<CURLOPT_HEADERFUNCTION>(onHeaderLine);
  options.Set<CURLOPT_HEADERDATA>(&tracker);
  // A proxy's answer to CONNECT is not the service's answer.
  options.Set<CURLOPT_SUPPRESS_CONNECT_HEADERS>(1L);
  setProxy(options, *url);

  // Standard methods use curl's own options rather than CURLOPT_CUSTOMREQUEST, which would
  // keep the method across a redirect that turns a POST into a GET.
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!streams && method == "POST") {
    options.Set<CURLOPT_POST>(1L);
    options.Set<CURLOPT_POSTFIELDSIZE_LARGE>(static_cast<curl_off_t>(body.size));
    options.Set<CURLOPT_POSTFIELDS>(request.body ? request.body->data() : "");
  } else if (!streams && !request.body && method == "GET") {
    options.Set<CURLOPT_HTTPGET>(1L);
  } else if (!streams && !request.body && method == "HEAD") {
    options.Set<CURLOPT_NOBODY>(1L);
  } else if (!streams && !request.body && method != "PUT") {
    options.Set<CURLOPT_CUSTOMREQUEST>(method.c_str());
  } else {
    // Uploading with a known size sends Content-Length, never chunked encoding.
    options.Set<CURLOPT_UPLOAD>(1L);
    options.Set<CURLOPT_INFILESIZE_LARGE>(static_cast<curl_off_t>(body.size));
    options.Set<CURLOPT_READFUNCTION>(readBody);
    options.Set<CURLOPT_READDATA>(&body);
    options.Set<CURLOPT_SEEKFUNCTION>(seekBody);
    options.Set<CURLOPT_SEEKDATA>(&body);
    if (method != "PUT") {
      options.Set<CURLOPT_CUSTOMREQUEST>(method.c_str());
    }
  }

  if (auto set = options.Status(); !set) {
    return std::unexpected(set.error());
  }
  CURLcode code = Curl().easy_perform(curl);
  if (code != CURLE_OK) {
    ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther;
    if (answer_status != nullptr) {
      *answer_status = tracker.final_status;
    }
    return std::unexpected(
        requestError(request, transportCause(curl, code, error_buffer, request, body, sink, tracker),
                     kind));
  }
  Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(response_body);
  return response;
}

}  // namespace wendry
