// A TCP relay on 127.0.0.1 in front of a service, for tests that need a client's request to
// stop partway: once a connection has carried a given number of bytes from the client, or
// at the first request that carries a given text, the rest waits until the test releases it.
// Answers pass at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server::testing {

class HoldingRelay {
 public:
  // Relay connections to 127.0.0.1:`target_port`, holding each after `hold_after` bytes
  // from its client.
  HoldingRelay(int target_port, size_t hold_after);
  // Relay connections to 127.0.0.1:`target_port`, holding the first piece from a client that
  // carries `marker` (a request's head arrives in one) before passing it on; nothing else.
  HoldingRelay(int target_port, std::string marker);
  // Close every connection and wait for the relay's threads.
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  int port() const { return port_; }
  // Wait (up to 10 s) until a connection is held; return whether one is.
  bool WaitHeld();
  // Let held connections go on, and hold nothing more.
  void Release();

 private:
  HoldingRelay(int target_port, size_t hold_after, std::string marker);
  void acceptLoop();
  void carry(int from, int to, bool hold);

  int target_port_;
  size_t hold_after_;
  std::string marker_;
  bool marker_seen_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace wendry::server::testing
