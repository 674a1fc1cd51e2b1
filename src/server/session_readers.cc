#include "server/session_readers.h"

#include <future>

namespace wendry::server {

namespace {

// Two keep both cores of a small machine busy, as in the client's scan.
constexpr int kReaders = 2;

}  // namespace

SessionReaders::SessionReaders() {
  for (int i = 0; i < kReaders; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

SessionReaders::~SessionReaders() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
}

Result<SessionMetadata> SessionReaders::Read(const std::string& path) {
  std::promise<Result<SessionMetadata>> done;
  auto result = done.get_future();
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back([&path, &done] { done.set_value(ParseJSONLFile(path)); });
  }
  wake_.notify_one();
  return result.get();
}

void SessionReaders::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        return;  // stopping, with nothing left to read
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace wendry::server
