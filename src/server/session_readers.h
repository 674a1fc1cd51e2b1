// Reading uploaded logs back with the client's own summary code, on a fixed pair of threads.
// The reader keeps its parser's memory from log to log on the thread that reads (as large as
// the longest line it has seen, several times over): read on the service's many workers, that
// memory would add up to one copy per worker; here it is two, however many clients upload.
#pragma once

#include "base/error.h"
#include "session/jsonl.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendry::server {

class SessionReaders {
 public:
  SessionReaders();
  ~SessionReaders();
  SessionReaders(const SessionReaders&) = delete;
  SessionReaders& operator=(const SessionReaders&) = delete;

  // Return the summary of the log at `path` (ParseJSONLFile), read on one of the reader
  // threads once it is free; the caller waits.
  Result<SessionMetadata> Read(const std::string& path);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wendry::server
