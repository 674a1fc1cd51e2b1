/*
 * Relays loopback TCP connections to a target port and can stall what a client sends. One accept
 * thread pairs each client with a new connection to the target and starts two carry threads for
 * the pair, one per direction; only the client-to-target one can hold. A held thread sleeps on
 * changed_ until Release or the destructor sets released_, which is never cleared. mu_ guards the
 * flags and, while the accept thread runs, fds_ and threads_.
 */
#include "holding_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendry::server::testing {

HoldingRelay::HoldingRelay(int target_port, size_t hold_after)
    : HoldingRelay(target_port, hold_after, "") {}

// SIZE_MAX puts the byte limit out of reach, so only the marker can hold; the constructor above
// passes an empty marker, which turns the search off.
HoldingRelay::HoldingRelay(int target_port, std::string marker)
    : HoldingRelay(target_port, SIZE_MAX, std::move(marker)) {}

HoldingRelay::HoldingRelay(int target_port, size_t hold_after, std::string marker)
    : target_port_(target_port), hold_after_(hold_after), marker_(std::move(marker)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left 0 in addr, so the kernel picks a free one and getsockname reads it back. On
  // failure port_ stays 0 and no thread starts.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HoldingRelay::~HoldingRelay() {
  {
    // Under the lock, acceptLoop has either registered its pair, which is shut down here, or will
    // see stopping_ and close the pair itself.
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_ = true;
    // Shutting the sockets down wakes the threads blocked on them.
    for (int fd : fds_) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  if (listen_fd_ >= 0) {
    shutdown(listen_fd_, SHUT_RDWR);
  }
  // Only the accept thread adds to threads_, so once it is joined the list can be walked without
  // the lock.
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (std::thread& t : threads_) {
    t.join();
  }
  // Descriptors are closed only after the joins, so no thread can use a number the system has
  // already reused.
  for (int fd : fds_) {
    close(fd);
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
  }
}

bool HoldingRelay::WaitHeld() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
}

void HoldingRelay::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

void HoldingRelay::acceptLoop() {
  for (;;) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    int service = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (service >= 0 && connect(service, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(service);
      service = -1;
    }
    std::lock_guard lock(mu_);
    if (stopping_ || service < 0) {
      close(client);
      if (service >= 0) {
        close(service);
      }
      if (stopping_) {
        return;
      }
      continue;
    }
    fds_.push_back(client);
    fds_.push_back(service);
    threads_.emplace_back([this, client, service] { carry(client, service, true); });
    threads_.emplace_back([this, client, service] { carry(service, client, false); });
  }
}

void HoldingRelay::carry(int from, int to, bool hold) {
  char buf[65536];
  size_t carried = 0;
  for (;;) {
    size_t want = sizeof buf;
    // Reads are capped to land exactly on the limit: with hold_after_ 100 and 60 bytes carried, at
    // most 40 are asked for. The equality test below depends on this; a limit of 0 holds before
    // the first read.
    if (hold && carried < hold_after_) {
      want = std::min(want, hold_after_ - carried);
    }
    if (hold && carried == hold_after_) {
      std::unique_lock lock(mu_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    ssize_t n = recv(from, buf, want, 0);
    if (n <= 0) {
      break;
    }
    if (hold && !marker_.empty() &&
        std::string_view(buf, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
      std::unique_lock lock(mu_);
      // marker_seen_ is shared by all connections, so only the first match in the relay's lifetime
      // holds.
      if (!marker_seen_) {
        marker_seen_ = true;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    }
    for (ssize_t at = 0; at < n;) {
      ssize_t sent = send(to, buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
      if (sent <= 0) {
        // The other side is gone: end both directions.
        shutdown(from, SHUT_RDWR);
        return;
      }
      at += sent;
    }
    carried += static_cast<size_t>(n);
  }
  // An end or a reset of one side ends what the other side receives.
  shutdown(to, SHUT_WR);
}

}  // namespace wendry::server::testing
