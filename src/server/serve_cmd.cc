// `wendry-server serve`: open the data directory and answer requests until SIGINT or
// SIGTERM; SIGHUP reopens the access log.
#include "base/files.h"
#include "base/memory_policy.h"
#include "base/options.h"
#include "pricing/prices.h"
#include "server/access_log.h"
#include "server/accounts.h"
#include "server/commands.h"
#include "server/http_server.h"
#include "server/blob_options.h"
#include "server/server.h"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <utility>

namespace wendry::server {
namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8080";
constexpr int64_t kMostBucketCopyBytes = int64_t{5} << 30;

struct ListenAddress {
  std::string host;
  int port = 0;
};

// Parse "host:port" or "[v6]:port".
Result<ListenAddress> parseListen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail("--listen: expected host:port, got \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port_text = text.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail("--listen: bad port \"" + std::string(port_text) + "\"");
  }
  return ListenAddress{std::string(host), port};
}

// Read "IDLE,BODY,UPLOAD" milliseconds into `limits`, a field left empty keeping its value.
bool parseTimeouts(std::string_view text, HttpLimits& limits) {
  std::chrono::milliseconds* fields[] = {&limits.idle, &limits.body, &limits.streamed_body};
  for (std::chrono::milliseconds* field : fields) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) {
      continue;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value <= 0) {
      return false;
    }
    *field = std::chrono::milliseconds(value);
  }
  return text.empty();
}

// Every connection takes a descriptor: take all the system allows this process, instead of
// the customary soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Remove the sessions kept longer than they should be; a failure is logged, and the next
// sweep tries again.
void sweepExpired(Service& service, int64_t server_days) {
  auto removed = RemoveExpiredSessions(service.store, service.blobs, Now(), server_days);
  if (!removed) {
    service.Log("remove expired sessions: " + removed.error().message);
  }
}

// Remove what uploads cut short (a node killed, a bucket that failed) left behind. Nothing
// depends on it but room in the store, so a failure is logged only: the node stays up and
// healthy, and the next sweep tries again.
void sweepUploadLeftovers(Service& service) {
  auto removed = RemoveUploadLeftovers(service.store, service.blobs, Now());
  if (!removed) {
    service.Log("remove upload leftovers: " + removed.error().message);
  } else if (*removed > 0) {
    service.Log(fmt::format("removed {} leftover upload(s)", *removed));
  }
}

// Removes the sessions kept longer than they should be and the leftovers of uploads, once
// every `period` on a thread of its own that sleeps in between, until stopped.
class Sweeper {
 public:
  Sweeper(Service& service, int64_t server_days, std::chrono::milliseconds period)
      : service_(service), server_days_(server_days), period_(period) {
    thread_ = std::thread([this] { run(); });
  }
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  ~Sweeper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
      lock.unlock();
      sweepExpired(service_, server_days_);
      sweepUploadLeftovers(service_);
      lock.lock();
    }
  }

  Service& service_;
  const int64_t server_days_;
  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

int fail(const std::string& message) {
  fmt::print(stderr, "wendry-server: {}\n", message);
  return 1;
}

}  // namespace

int runServe(Args args) {
  std::string listen = kDefaultListen;
  std::string data;
  std::string database;
  std::string public_url;
  std::string downloads;
  int64_t max_upload = int64_t{1} << 30;
  int64_t threads = 64;
  int64_t per_address = 0;
  std::string access_log;
  int64_t retain_days = 0;
  std::string prices_file;
  BlobOptions blob_options;
  std::string secret_file;
  OptionParser parser("serve");
  parser.String("listen", &listen, "Address to listen on, host:port (port 0: any free port)");
  parser.String("data", &data,
                "Data directory (default $XDG_DATA_HOME/wendry-server or "
                "~/.local/share/wendry-server)");
  parser.String("database", &database, kDatabaseHelp);
  parser.String("public-url", &public_url,
                "Address clients reach the service at, for upload addresses (default: from "
                "the request's Host header)");
  parser.String("downloads", &downloads, "Directory served under /cli/ (default <data>/downloads)");
  parser.Int("max-upload-bytes", &max_upload, "Largest session log accepted");
  parser.Int("threads", &threads, "Worker threads, the most requests served at once");
  parser.Int("max-connections-per-address", &per_address,
             "Most connections open from one address (default 0: no limit; behind a reverse "
             "proxy every client has the proxy's address)");
  parser.String("access-log", &access_log,
                "File the access log is appended to, reopened on SIGHUP (default: standard "
                "error)");
  parser.Int("retain-days", &retain_days,
             "Delete sessions whose log is older than this many days, at start and then daily "
             "(default 0: keep them for ever; a user's own shorter setting applies too)");
  parser.String("prices", &prices_file,
                "Price file that usage is costed at, read at start (default: the built-in "
                "table, installed as share/wendry/prices.json)");
  parser.String("blobs", &blob_options.location,
                "Where uploaded logs are kept: file:///PATH, or s3://BUCKET/PREFIX shared by "
                "several nodes (default <data>/uploads)");
  AddS3Options(parser, blob_options);
  parser.String("secret-file", &secret_file,
                "File holding the secret that signs upload addresses, the same on every node "
                "(default $WENDRY_SERVER_SECRET, else <data>/secret, made once)");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (!parser.Args().empty()) {
    return fail("serve: unexpected argument \"" + parser.Args().front() + "\"");
  }
  if (max_upload <= 0 || threads < 1 || threads > 1024 || per_address < 0 ||
      per_address > 1'000'000 || retain_days < 0 || retain_days > 365'000) {
    return fail(
        "serve: --max-upload-bytes must be positive, --threads 1 to 1024, "
        "--max-connections-per-address 0 to 1000000, --retain-days 0 to 365000");
  }
  // A bucket makes a staged upload the log with one server-side copy, which S3 allows up to
  // 5 GiB: a larger log would be taken in and then fail at the last step.
  if (blob_options.location.starts_with("s3://") && max_upload > kMostBucketCopyBytes) {
    return fail("serve: --max-upload-bytes is at most 5368709120 (5 GiB) with logs in a bucket");
  }
  while (!public_url.empty() && public_url.back() == '/') {
    public_url.pop_back();
  }
  auto address = parseListen(listen);
  if (!address) {
    return fail(address.error().message);
  }
  auto prices = prices_file.empty() ? PriceTable::BuiltIn() : PriceTable::Load(prices_file);
  if (!prices) {
    return fail(prices.error().message);
  }
  if (data.empty()) {
    auto dir = DefaultDataDir();
    if (!dir) {
      return fail(dir.error().message);
    }
    data = *dir;
  }
  auto paths = PrepareDataDir(data);
  if (!paths) {
    return fail(paths.error().message);
  }
  auto blobs = OpenBlobStore(blob_options, *paths);
  if (!blobs) {
    return fail(blobs.error().message);
  }
  // One service per data directory: a second would remove the first's uploads in progress
  // as leftovers, and two writers would share one SQLite file. Nodes that keep both their
  // records and their logs elsewhere share nothing here and take no lock. The lock goes with
  // the process, however it ends.
  const bool shared = !NeedsDataDirLock(database, blob_options.location);
  UniqueFd lock;
  if (!shared) {
    lock = UniqueFd(open(paths->Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      return fail(ErrnoError(paths->Lock(), errno).message);
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      return fail("another wendry-server serves " + paths->root);
    }
  }
  AccessLog requests;
  if (!access_log.empty()) {
    if (auto r = requests.Open(access_log); !r) {
      return fail(r.error().message);
    }
  }
  auto store = OpenStore(database, paths->Database());
  if (!store) {
    return fail(store.error().message);
  }
  const char* secret_env = std::getenv("WENDRY_SERVER_SECRET");
  auto secret =
      LoadSecret({.file = secret_file, .environment = secret_env != nullptr ? secret_env : ""},
                 paths->Secret(), shared);
  if (!secret) {
    return fail(secret.error().message);
  }

  // Signals are taken by one thread with sigwait, so they never interrupt a worker; block
  // them before any thread starts (the service's own, too), since threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Past the file size limit a write fails with EFBIG, answered as a full disk, instead of
  // the signal ending the service.
  signal(SIGXFSZ, SIG_IGN);
  // Tens of workers each reading an upload would otherwise each get a heap of their own.
  ShareHeaps(2);

  // Shorter limits on slow clients, for tests that play one.
  HttpLimits limits;
  limits.workers = static_cast<int>(threads);
  limits.per_address = static_cast<unsigned>(per_address);
  if (const char* text = std::getenv("WENDRY_SERVER_TIMEOUTS_MS"); text != nullptr) {
    if (!parseTimeouts(text, limits)) {
      return fail("WENDRY_SERVER_TIMEOUTS_MS: expected IDLE,BODY,UPLOAD milliseconds");
    }
  }
  // Expired sessions and leftovers of uploads are looked for once a day; tests set a shorter
  // period with
  // WENDRY_SERVER_SWEEP_MS (milliseconds) instead of waiting a day.
  std::chrono::milliseconds sweep_period = std::chrono::hours(24);
  if (const char* text = std::getenv("WENDRY_SERVER_SWEEP_MS"); text != nullptr) {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
    if (ec != std::errc() || *end != '\0' || ms <= 0) {
      return fail("WENDRY_SERVER_SWEEP_MS: expected a positive number of milliseconds");
    }
    sweep_period = std::chrono::milliseconds(ms);
  }
  raiseDescriptorLimit();

  Service service{.store = **store,
                  .signer = UploadSigner(*secret),
                  .blobs = **blobs,
                  .config = {.public_url = public_url,
                             .downloads_dir = downloads.empty() ? paths->Downloads() : downloads,
                             .max_upload_bytes = max_upload,
                             .upload_url_seconds = 3600,
                             .scratch_dir = paths->Scratch(),
                             .prices = std::move(*prices)},
                  .log = stderr,
                  .log_mu = {},
                  .readers = {}};
  if (auto r = RemoveLogsOfDeletedUsers(service.store, service.blobs); !r) {
    return fail(r.error().message);
  }

  // Sessions kept too long and leftovers of uploads go before the first request, then once
  // a period.
  sweepExpired(service, retain_days);
  sweepUploadLeftovers(service);
  Sweeper sweeper(service, retain_days, sweep_period);

  Router router;
  AddRoutes(router, service);
  HttpServer server(router, limits, SendError, [&service](std::string_view line) {
    service.Log(line);
  });
  server.OnRequestDone([&requests](const Request& req, const Response& res, uint64_t bytes,
                                   std::chrono::steady_clock::duration took) {
    requests.Write(FormatAccessLine(
        {.time = Now(),
         .method = req.method,
         .path = req.path,
         .status = res.status,
         .bytes = bytes,
         .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
         .user_id = req.user_id}));
  });
  auto port = server.Start(address->host, address->port);
  if (!port) {
    return fail(port.error().message);
  }
  std::string host =
      address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  fmt::print("wendry-server listening on http://{}:{} (data {}, logs {}{}{})\n", host, *port,
             paths->root, service.blobs.Describe(), database.empty() ? "" : ", database ",
             DatabaseLabel(database));
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (sig != SIGHUP) {
      break;
    }
    // logrotate has moved the file away: go on at its name. Failing that, keep the old one.
    if (auto r = requests.Reopen(); !r) {
      service.Log("reopen the access log: " + r.error().message);
    }
  }
  server.Stop();
  return 0;
}

}  // namespace wendry::server
