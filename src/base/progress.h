// A status line for a person at a terminal, redrawn in place while long work runs: counts so
// far, or a spinner with the seconds waited. On a stream that is not a terminal (a pipe, a
// log file) it writes nothing at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace wendry {

class Progress {
 public:
  // Draw on `out`, only when it is a terminal.
  explicit Progress(std::FILE* out);
  // Stop the spinner and erase the line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether anything is drawn at all (the stream is a terminal).
  bool Active() const { return fd_ >= 0; }

  // Show `line` in place of the last one, cut to the terminal's width. Redraws come at most
  // ten times a second; `force` draws now. Safe to call from several threads.
  void Show(std::string_view line, bool force = false);

  // Show "<label> (Ns)" with a turning spinner, redrawn from a thread of its own until
  // Clear() or the destructor.
  void Spin(std::string label);

  // Stop the spinner and erase the line, before other text goes to the terminal; the next
  // Show draws at once.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  void drawLocked(std::string_view line);
  void stopSpinner();

  int fd_ = -1;
  std::mutex mutex_;
  bool drawn_ = false;
  Clock::time_point last_draw_{};
  std::thread spinner_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

// Return `bytes` for people: "512 B", "3.4 KiB", "12.0 MiB", "1.2 GiB".
std::string HumanBytes(int64_t bytes);

// Return a duration in whole seconds for people: "45s", "3m05s", "2h10m".
std::string HumanDuration(int64_t seconds);

}  // namespace wendry
