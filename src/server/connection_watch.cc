/*
 * Follows accepted connections through their queued, headers and request phases and shuts down the
 * sockets of those that overstay. Watch records a connection and wraps its job, so that the worker
 * runs begin, the job, then end; in between, HeadersRead and AnswerSent move the entry back and
 * forth between the two timed phases. The watcher thread goes over the same map at every tick.
 * Map, port and counters are shared under mu_, and entries are matched on peer as well as
 * descriptor, because the system reuses descriptor numbers.
 */
#include "server/connection_watch.h"

#include "base/files.h"
#include "base/strings.h"

#include <charconv>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace wendry::server {
namespace {

using Clock = std::chrono::steady_clock;

// The peer of socket `fd` as "address port" when it is a connection accepted on `port`;
// "" for any other descriptor.
std::string acceptedPeer(int fd, int port) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "";
  }
  int local_port = 0;
  if (local.ss_family == AF_INET) {
    local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  } else if (local.ss_family == AF_INET6) {
    local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  } else {
    return "";
  }
  sockaddr_storage peer{};
  // getsockname has cut len down to the size of the local address, so it must be reset before the
  // next call.
  len = sizeof peer;
  // The listening socket has the right local port too, but no peer: getpeername fails on it and
  // rules it out.
  if (local_port != port || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return "";
  }
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return std::string(host) + " " + serv;
}

// Must give exactly the text acceptedPeer gives, since findPeer compares the two as strings.
std::string peerOf(const httplib::Request& req) {
  return req.remote_addr + " " + std::to_string(req.remote_port);
}

bool isLong(const httplib::Request& req) {
  return StartsWith(req.path, "/upload/") || StartsWith(req.path, "/cli/");
}

}  // namespace

// Each pass takes the text up to the next comma. ",500,," sets busy_headers to 500 ms and keeps
// the other three defaults; a list that stops early, such as "5000", keeps the defaults of the
// rest.
std::optional<ConnectionLimits> ParseConnectionLimits(std::string_view text) {
  ConnectionLimits limits;
  ConnectionLimits::ms* fields[] = {&limits.headers, &limits.busy_headers, &limits.request,
                                    &limits.long_request};
  for (ConnectionLimits::ms* field : fields) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) {
      continue;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses trailing characters as in "5s"; zero is refused as well, since such a
    // limit would have run out as it began.
    if (ec != std::errc() || end != part.data() + part.size() || value <= 0) {
      return std::nullopt;
    }
    *field = ConnectionLimits::ms(value);
  }
  // Text left after four fields means a fifth one, as in "1,2,3,4,5".
  if (!text.empty()) {
    return std::nullopt;
  }
  return limits;
}

// The thread starts within the initialiser list; watcher_ is declared last in the class so that
// the members run() uses exist by then.
ConnectionWatch::ConnectionWatch(ConnectionLimits limits, int workers)
    : limits_(limits), workers_(workers), watcher_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    // Set under the lock so that the watcher cannot miss it between testing the flag and going to
    // sleep. The lock is released before the join, because the watcher needs it to wake up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void ConnectionWatch::SetPort(int port) {
  std::lock_guard lock(mu_);
  port_ = port;
}

std::function<void()> ConnectionWatch::Watch(std::function<void()> job) {
  // The job holds the new socket but does not say which it is: it is the one accepted on
  // our port that is not watched yet (a descriptor watched under another peer was closed
  // and taken again).
  std::lock_guard lock(mu_);
  int fd = -1;
  std::string peer;
  if (UniqueDir dir(opendir("/proc/self/fd")); dir) {
    while (dirent* entry = readdir(dir.get())) {
      int n = -1;
      std::string_view name = entry->d_name;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
      // Skips "." and "..", and the descriptor that this very listing has open.
      if (ec != std::errc() || end != name.data() + name.size() || n == dirfd(dir.get())) {
        continue;
      }
      std::string p = acceptedPeer(n, port_);
      if (p.empty()) {
        continue;
      }
      auto it = connections_.find(n);
      if (it == connections_.end() || it->second.peer != p) {
        fd = n;
        peer = std::move(p);
        break;
      }
    }
  }
  if (fd < 0) {
    return job;  // gone already: the job will find it closed
  }
  // Replaces a stale entry under the same number, if there is one. A queued connection has no
  // deadline: run() passes over it until a worker takes it up.
  connections_[fd] =
      Connection{.peer = peer, .phase = Phase::kQueued, .since = Clock::now(), .deadline = {}};
  // The wrapped job keeps `this`, so the watch must outlive the jobs it has returned.
  return [this, fd, peer, job = std::move(job)] {
    begin(fd, peer);
    job();
    end(fd, peer);
  };
}

void ConnectionWatch::begin(int fd, const std::string& peer) {
  std::lock_guard lock(mu_);
  // Counted even if the entry is gone, so that it balances the decrement in end().
  ++busy_;
  auto it = connections_.find(fd);
  if (it != connections_.end() && it->second.peer == peer) {
    it->second.phase = Phase::kHeaders;
    it->second.since = Clock::now();
    it->second.deadline = it->second.since + limits_.headers;
  }
}

void ConnectionWatch::end(int fd, const std::string& peer) {
  std::lock_guard lock(mu_);
  --busy_;
  auto it = connections_.find(fd);
  // The job may have closed the socket and a new connection taken its number before this runs; the
  // new one's entry must stay.
  if (it != connections_.end() && it->second.peer == peer) {
    connections_.erase(it);
  }
}

// The caller must hold mu_ for as long as it uses the pointer, since end() may erase the entry.
ConnectionWatch::Connection* ConnectionWatch::findPeer(const std::string& peer) {
  for (auto& [fd, c] : connections_) {
    if (c.peer == peer && c.phase != Phase::kQueued) {
      return &c;
    }
  }
  return nullptr;
}

void ConnectionWatch::HeadersRead(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  // The phase test keeps a connection already cut from being given a new deadline.
  if (Connection* c = findPeer(peerOf(req)); c != nullptr && c->phase == Phase::kHeaders) {
    c->phase = Phase::kRequest;
    c->since = Clock::now();
    c->deadline = c->since + (isLong(req) ? limits_.long_request : limits_.request);
  }
}

void ConnectionWatch::AnswerSent(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  if (Connection* c = findPeer(peerOf(req)); c != nullptr && c->phase == Phase::kRequest) {
    c->phase = Phase::kHeaders;
    // Restarting the clock here makes idle keep-alive time count against the headers limits.
    c->since = Clock::now();
    c->deadline = c->since + limits_.headers;
  }
}

int ConnectionWatch::Cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

void ConnectionWatch::run() {
  // A quarter of the shorter headers limit, between 1 and 250 ms: the defaults give 250, a
  // busy_headers of 100 gives 25.
  const auto tick = std::max(
      ConnectionLimits::ms(1),
      std::min({ConnectionLimits::ms(250), limits_.busy_headers / 4, limits_.headers / 4}));
  std::unique_lock lock(mu_);
  // The wait releases mu_ and holds it again on return, so the map cannot change during a pass. It
  // returns true only when stopping.
  while (!wake_.wait_for(lock, tick, [this] { return stopping_; })) {
    const auto now = Clock::now();
    const bool all_busy = busy_ >= workers_;
    for (auto& [fd, c] : connections_) {
      bool late = (c.phase == Phase::kHeaders || c.phase == Phase::kRequest) && now >= c.deadline;
      // With the default limits and all workers taken, a connection 2 s into its headers is cut
      // long before its 20 s deadline; one in its request phase is not.
      bool crowding = all_busy && c.phase == Phase::kHeaders && now - c.since >= limits_.busy_headers;
      // The descriptor may have been closed and taken by another connection since it was
      // looked at; only the same peer's is cut.
      if ((late || crowding) && acceptedPeer(fd, port_) == c.peer) {
        ::shutdown(fd, SHUT_RDWR);
        // Keeps later ticks from cutting and counting it again; the entry itself stays until end()
        // removes it.
        c.phase = Phase::kCut;
        ++cut_;
      }
    }
  }
}

}  // namespace wendry::server
