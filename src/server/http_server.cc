#include "server/http_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry::server {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept back from connections: the database, upload files, downloads, logs.
constexpr unsigned kReservedDescriptors = 64;
constexpr size_t kStreamBlock = 64 * 1024;

class WorkerPool {
 public:
  explicit WorkerPool(int workers) : running_(workers) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { run(); });
    }
  }
  ~WorkerPool() { Stop(); }

  // Queue `job`; false, without it, once every worker has ended (Stop runs the jobs queued
  // until then).
  bool Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (running_ == 0) {
        return false;
      }
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  // Run the jobs already submitted, then end the workers.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          --running_;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  int running_;  // workers not yet ended
  std::vector<std::thread> threads_;
};

// The bytes of a streamed answer, read by workers a block ahead of the event loop, which
// only copies them out: a read that waits (a log in a bucket comes a ranged GET at a time)
// never holds up the other connections. An answer holds two blocks at most, the one going
// out and the next. When the event loop needs bytes not read yet it suspends the connection,
// and the worker that reads them resumes it.
class StreamFeed : public std::enable_shared_from_this<StreamFeed> {
 public:
  StreamFeed(std::shared_ptr<StreamedBody> stream, MHD_Connection* connection, WorkerPool& pool)
      : stream_(std::move(stream)), connection_(connection), pool_(pool) {}

  // Called by the event loop for the bytes at `pos`: as the library's content reader answers.
  ssize_t Read(uint64_t pos, char* buffer, size_t max) {
    std::lock_guard lock(mu_);
    if (failed_) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (pos >= stream_->size) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (pos < current_at_ || pos >= current_at_ + current_.size()) {
      if (ahead_ready_ && ahead_at_ == pos) {
        current_.swap(ahead_);
        current_at_ = ahead_at_;
        ahead_.clear();
        ahead_ready_ = false;
      } else {
        // The first block, or the worker is behind: sleep until it is done.
        if (!fetching_ && !fetch(pos)) {
          return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        waiting_ = true;
        MHD_suspend_connection(connection_);
        return 0;  // asked again once resumed
      }
    }
    const uint64_t next = current_at_ + current_.size();
    if (!fetching_ && !ahead_ready_ && next < stream_->size) {
      (void)fetch(next);  // refused only as the server stops: the next read ends the answer
    }
    const size_t at = static_cast<size_t>(pos - current_at_);
    const size_t n = std::min(max, current_.size() - at);
    std::memcpy(buffer, current_.data() + at, n);
    return static_cast<ssize_t>(n);
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;

  // Have a worker read the block at `at` into `ahead_`; false when no worker is left.
  bool fetch(uint64_t at) {
    fetching_ = true;
    if (!pool_.Submit([self = shared_from_this(), at] { self->fill(at); })) {
      fetching_ = false;
      failed_ = true;
      return false;
    }
    return true;
  }

  void fill(uint64_t at) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, stream_->size - at));
    std::string block(want, '\0');
    size_t got = 0;
    while (got < want) {
      ssize_t n = stream_->read(at + got, block.data() + got, want - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    std::lock_guard lock(mu_);
    fetching_ = false;
    if (got < want) {
      failed_ = true;  // the answer is cut: its length was promised
    } else {
      ahead_ = std::move(block);
      ahead_at_ = at;
      ahead_ready_ = true;
    }
    if (waiting_) {
      waiting_ = false;
      MHD_resume_connection(connection_);
    }
  }

  const std::shared_ptr<StreamedBody> stream_;
  MHD_Connection* const connection_;  // only resumed while suspended, so never gone
  WorkerPool& pool_;
  std::mutex mu_;
  std::string current_;  // the block going out, from `current_at_`
  uint64_t current_at_ = 0;
  std::string ahead_;  // the next, once `ahead_ready_`
  uint64_t ahead_at_ = 0;
  bool ahead_ready_ = false;
  bool fetching_ = false;  // a worker fills `ahead_`
  bool waiting_ = false;   // the connection is suspended until it is done
  bool failed_ = false;
};

// Where one request stands. The event loop moves it along; a worker has it only while the
// connection is suspended, so the two never touch it at once.
enum class Phase {
  kHeaders,   // the first step (if any) is to run or has run
  kBody,      // taking the body
  kHandling,  // a worker runs the route
  kAnswered,  // the answer waits to be queued
  kRefused,   // the body was refused and the answer sent: the rest is read and thrown away
};

struct Exchange {
  MHD_Connection* connection = nullptr;
  Phase phase = Phase::kHeaders;
  Request req;
  Response res;
  const Route* route = nullptr;
  std::optional<uint64_t> declared;  // Content-Length
  bool chunked = false;
  bool expect_continue = false;
  uint64_t received = 0;
  uint64_t refused_at = 0;  // how much of the body had come when it was refused
  bool early_sent = false;  // the answer to a refused body went out whole
  Clock::time_point deadline;
  Clock::time_point start = Clock::now();

  bool hasBody() const { return chunked || declared.value_or(0) > 0; }
};

// Reads the header fields, and looks for a NUL in them. libmicrohttpd 0.9.75 ends a value at a
// NUL and drops the rest of its line without a word; it parses the header block in place,
// though, so what lies between the end of one value and the start of the next name (or the
// end of the block) is the rest of that line: anything there but line ends and blanks is what a
// NUL hid. Pointers outside the block are left unchecked.
struct HeaderScan {
  Headers* headers;
  const char* block_begin;  // the request line, then the fields
  const char* block_end;
  const char* value_end = nullptr;  // of the field before
  bool nul = false;

  void checkGap(const char* until) {
    if (value_end == nullptr || value_end < block_begin || until > block_end || until < value_end) {
      return;
    }
    for (const char* p = value_end; p < until; ++p) {
      if (*p != '\0' && *p != '\r' && *p != '\n' && *p != ' ' && *p != '\t') {
        nul = true;
      }
    }
  }
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size) {
  auto* scan = static_cast<HeaderScan*>(cls);
  scan->checkGap(key);
  scan->value_end = value == nullptr ? key + key_size : value + value_size;
  std::string name(key, key_size);
  std::string text = value == nullptr ? std::string() : std::string(value, value_size);
  if (name.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
    scan->nul = true;
  }
  scan->headers->Add(std::move(name), std::move(text));
  return MHD_YES;
}

MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  query->emplace(key, value == nullptr ? "" : value);
  return MHD_YES;
}

bool parseLength(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

ssize_t readStream(void* cls, uint64_t pos, char* buf, size_t max) {
  return (*static_cast<std::shared_ptr<StreamFeed>*>(cls))->Read(pos, buf, max);
}

void freeStream(void* cls) {
  delete static_cast<std::shared_ptr<StreamFeed>*>(cls);
}

// The Date field of an answer: "Fri, 18 Dec 2026 02:59:50 GMT", whatever the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char text[32];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Write `res` (a body held in memory) to the connection's socket at once, closing the
// connection after it; return whether it went out whole. libmicrohttpd 0.9.75 queues an
// answer only before the first byte of a body or once the whole body is in, and once it has
// queued one it stops reading, so that a client still sending meets a reset connection and
// loses the answer. Written here, the answer reaches a client that reads while it sends
// (curl stops sending then), and the server goes on reading the rest for one that doesn't.
// The library sends nothing on the connection while it takes a body, so the two never mix.
bool writeAnswerNow(MHD_Connection* connection, const Response& res) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr || res.stream) {
    return false;
  }
  const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(res.status));
  std::string text =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n" + "Date: " + httpDate() +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  text += res.body;
  // The socket sends nothing else meanwhile, so an answer this small fits its buffer: one
  // that does not is cut rather than waited for on the event loop.
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(info->connect_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // Nothing follows: a client that reads until the end of the stream has the whole answer.
  shutdown(info->connect_fd, SHUT_WR);
  return true;
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  HttpLimits limits;
  ErrorAnswer error;
  std::function<void(std::string_view)> log;
  RequestDone done;
  std::unique_ptr<WorkerPool> pool;
  MHD_Daemon* daemon = nullptr;

  // Fill in the request from the headers; answer a request whose framing can't be trusted.
  void readHead(Exchange& ex, const char* url, const char* method) {
    ex.req.method = method;
    ex.req.path = url;
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(ex.connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    HeaderScan scan{.headers = &ex.req.headers,
                    .block_begin = method,
                    .block_end = size == nullptr ? method : method + size->header_size,
                    .value_end = nullptr,
                    .nul = false};
    MHD_get_connection_values_n(ex.connection, MHD_HEADER_KIND, &collectHeader, &scan);
    scan.checkGap(scan.block_end);
    MHD_get_connection_values(ex.connection, MHD_GET_ARGUMENT_KIND, &collectQuery, &ex.req.query);
    if (scan.nul) {
      return error(ex.res, 400, "NUL byte in a header");
    }
    std::optional<std::string> length;
    for (const auto& [name, value] : ex.req.headers.fields()) {
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        if (length && *length != value) {
          return error(ex.res, 400, "conflicting Content-Length headers");
        }
        length = value;
      } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
        ex.chunked = true;
      } else if (strcasecmp(name.c_str(), "Expect") == 0) {
        ex.expect_continue = strcasecmp(value.c_str(), "100-continue") == 0;
      }
    }
    if (length && ex.chunked) {
      return error(ex.res, 400, "Content-Length with Transfer-Encoding");
    }
    if (length) {
      uint64_t value = 0;
      if (!parseLength(*length, value)) {
        return error(ex.res, 400, "malformed Content-Length");
      }
      ex.declared = value;
    }
  }

  void runStep(Exchange& ex, const Handler& step) {
    try {
      step(ex.req, ex.res);
    } catch (const std::exception& e) {
      log(ex.req.method + " " + ex.req.path + ": " + e.what());
      ex.res = Response{};
      error(ex.res, 500, "internal error");
    } catch (...) {
      log(ex.req.method + " " + ex.req.path + ": unknown exception");
      ex.res = Response{};
      error(ex.res, 500, "internal error");
    }
  }

  // Hand `step` to a worker; the connection sleeps until it is done.
  void runLater(Exchange& ex, Phase next, const Handler& step) {
    MHD_suspend_connection(ex.connection);
    auto job = [this, &ex, next, &step] {
      runStep(ex, step);
      if (next != Phase::kHeaders && !ex.res.answered()) {
        log(ex.req.method + " " + ex.req.path + ": the route gave no answer");
        error(ex.res, 500, "internal error");
      }
      ex.phase = next;
      if (next == Phase::kRefused) {
        refuse(ex);  // a suspended connection is left alone by the event loop
      }
      MHD_resume_connection(ex.connection);
    };
    if (!pool->Submit(job)) {
      job();  // the server stops: a connection left suspended would hold it up
    }
  }

  // The body is refused partway or before it began, and `ex.res` says why: send that now
  // and read the rest only to throw it away. Nothing more of it is kept: the sink goes
  // (with what it wrote) before the answer, so that a client that reads it finds no trace.
  void refuse(Exchange& ex) {
    ex.req.sink.reset();
    ex.req.body = std::string();
    ex.res.close = true;
    ex.phase = Phase::kRefused;
    ex.refused_at = ex.received;
    ex.deadline = std::min(ex.deadline, Clock::now() + limits.body);
    ex.early_sent = writeAnswerNow(ex.connection, ex.res);
  }

  MHD_Result queue(Exchange& ex) {
    Response& res = ex.res;
    MHD_Response* r = nullptr;
    if (res.stream) {
      auto* hold = new std::shared_ptr<StreamFeed>(
          std::make_shared<StreamFeed>(res.stream, ex.connection, *pool));
      r = MHD_create_response_from_callback(res.stream->size, kStreamBlock, &readStream, hold,
                                            &freeStream);
      if (r == nullptr) {
        delete hold;
      }
    } else {
      r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) {
      return MHD_NO;
    }
    for (const auto& [name, value] : res.headers.fields()) {
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    if (res.close) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result ok = MHD_queue_response(ex.connection, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    ex.phase = Phase::kAnswered;
    return ok;
  }

  // The first step has run (or there was none): answer at once, or take the body.
  MHD_Result startBody(Exchange& ex) {
    if (!ex.res.answered() && !ex.req.sink && ex.declared && *ex.declared > ex.req.body_limit) {
      error(ex.res, 413, "request body too large");
    }
    ex.deadline = Clock::now() + (ex.req.sink ? limits.streamed_body : limits.body);
    if (ex.res.answered()) {
      // A client that waits for "100 Continue" sends no body once answered.
      if (!ex.hasBody() || ex.expect_continue) {
        ex.res.close = ex.res.close || ex.hasBody();
        return queue(ex);
      }
      refuse(ex);
      return ex.early_sent ? MHD_YES : MHD_NO;
    }
    ex.phase = Phase::kBody;
    if (!ex.req.sink && ex.declared) {
      ex.req.body.reserve(static_cast<size_t>(*ex.declared));
    }
    return MHD_YES;
  }

  MHD_Result takeBody(Exchange& ex, const char* data, size_t* size) {
    if (*size == 0) {  // the body is complete
      if (ex.phase == Phase::kRefused) {
        return MHD_NO;  // answered already: the connection ends here
      }
      ex.phase = Phase::kHandling;
      runLater(ex, Phase::kAnswered, ex.route->handle);
      return MHD_YES;
    }
    if (Clock::now() > ex.deadline) {
      return MHD_NO;  // too slow: cut
    }
    std::string_view piece(data, *size);
    *size = 0;
    ex.received += piece.size();
    if (ex.phase == Phase::kRefused) {
      // A client that does not read while it sends gets the answer once it has sent it all;
      // one that sends on regardless costs no more than the limit.
      return ex.early_sent && ex.received - ex.refused_at <= limits.max_drain ? MHD_YES : MHD_NO;
    }
    if (ex.req.sink) {
      if (!ex.req.sink->Write(piece)) {
        // The route says why (a full disk, say) as it would once the body were in.
        ex.phase = Phase::kHandling;
        runLater(ex, Phase::kRefused, ex.route->handle);
      }
      return MHD_YES;
    }
    if (ex.req.body.size() + piece.size() > ex.req.body_limit) {
      error(ex.res, 413, "request body too large");
      refuse(ex);
      return ex.early_sent ? MHD_YES : MHD_NO;
    }
    ex.req.body.append(piece);
    return MHD_YES;
  }

  MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                       const char* data, size_t* size, void** cls) {
    auto* ex = static_cast<Exchange*>(*cls);
    if (ex == nullptr) {
      ex = new Exchange;
      *cls = ex;
      ex->connection = connection;
      readHead(*ex, url, method);
      if (ex->res.answered()) {
        ex->res.close = true;
        return queue(*ex);
      }
      ex->route = &router.Find(ex->req);
      ex->req.body_limit = ex->route->body_limit;
      if (ex->route->before_body) {
        runLater(*ex, Phase::kHeaders, ex->route->before_body);
        return MHD_YES;
      }
    }
    switch (ex->phase) {
      case Phase::kHeaders:
        return startBody(*ex);
      case Phase::kBody:
      case Phase::kRefused:
        return takeBody(*ex, data, size);
      case Phase::kHandling:
        return MHD_YES;
      case Phase::kAnswered:
        return queue(*ex);
    }
    return MHD_NO;
  }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* data, size_t* size, void** con_cls) {
  return static_cast<HttpServer::Impl*>(cls)->onRequest(connection, url, method, data, size,
                                                        con_cls);
}

void onCompleted(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode code) {
  auto* ex = static_cast<Exchange*>(*con_cls);
  const RequestDone& done = static_cast<HttpServer::Impl*>(cls)->done;
  if (ex != nullptr && done) {
    const bool sent =
        (code == MHD_REQUEST_TERMINATED_COMPLETED_OK || ex->early_sent) && ex->req.method != "HEAD";
    const uint64_t body = ex->res.stream ? ex->res.stream->size : ex->res.body.size();
    done(ex->req, ex->res, sent ? body : 0, Clock::now() - ex->start);
  }
  delete ex;
  *con_cls = nullptr;
}

// Each answer goes out as soon as it is written: a kept-alive connection would otherwise wait
// on the peer's delayed acknowledgement before every further answer.
void onConnection(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    int one = 1;
    setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

std::string describe(int err) {
  // Said as a person would, for the one failure people meet often.
  return err == EADDRINUSE ? "address already in use" : std::strerror(err);
}

}  // namespace

HttpServer::HttpServer(const Router& router, HttpLimits limits, ErrorAnswer error,
                       std::function<void(std::string_view)> log)
    : impl_(std::make_unique<Impl>(
          Impl{.router = router, .limits = limits, .error = std::move(error),
               .log = std::move(log), .done = {}, .pool = nullptr,
               .daemon = nullptr})) {}

void HttpServer::OnRequestDone(RequestDone done) {
  impl_->done = std::move(done);
}

HttpServer::~HttpServer() {
  Stop();
}

Result<int> HttpServer::Start(const std::string& host, int port) {
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(),
                           &hints, &found);
      rc != 0) {
    return Fail("cannot listen on " + where + ": " + gai_strerror(rc));
  }
  int fd = -1;
  int err = 0;
  bool v6 = false;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted service bind while its old connections linger in
    // TIME_WAIT; unlike SO_REUSEPORT (never set) it does not let a second listener share the
    // port.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      fd = -1;
      continue;
    }
    v6 = a->ai_family == AF_INET6;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return Fail("cannot listen on " + where + ": " + describe(err));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const int bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  Impl& s = *impl_;
  unsigned max_connections = s.limits.max_connections;
  if (max_connections == 0) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    max_connections = static_cast<unsigned>(
        std::max<rlim_t>(16, std::min<rlim_t>(files.rlim_cur, 1'000'000) - kReservedDescriptors));
  }
  const auto idle_ms = std::max<int64_t>(1000, s.limits.idle.count());
  const auto idle_seconds = static_cast<unsigned>((idle_ms + 999) / 1000);
  s.pool = std::make_unique<WorkerPool>(s.limits.workers);
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (v6) {
    flags |= MHD_USE_IPv6;
  }
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &onRequest, &s,                                    //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),                         //
      MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds,                                   //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.limits.connection_memory,                //
      MHD_OPTION_CONNECTION_LIMIT, max_connections,                                  //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.limits.per_address,                      //
      MHD_OPTION_STRICT_FOR_CLIENT, 1,                                               //
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &s,                                 //
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, nullptr,                          //
      MHD_OPTION_END);
  if (s.daemon == nullptr) {
    close(fd);
    s.pool.reset();
    return Fail("cannot start the HTTP server on " + where);
  }
  return bound_port;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.daemon == nullptr) {
    return;
  }
  MHD_socket listen_fd = MHD_quiesce_daemon(s.daemon);
  // Every suspended connection waits on a worker's step; once they are done none is left
  // suspended, which the library requires before it stops.
  s.pool->Stop();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  if (listen_fd != MHD_INVALID_SOCKET) {
    close(listen_fd);
  }
}

}  // namespace wendry::server
