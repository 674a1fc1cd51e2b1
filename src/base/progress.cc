#include "base/progress.h"

#include "base/files.h"
#include "base/terminal.h"

#include <fmt/format.h>

#include <iterator>
#include <unistd.h>

namespace wendry {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The line is drawn with write(2), not stdio: the spinner's thread must hold no stdio lock
// when the main thread forks a child. A terminal gone away is not worth failing for.
void draw(int fd, std::string_view text) {
  (void)WriteAll(fd, text, "the terminal");
}

}  // namespace

Progress::Progress(std::FILE* out) {
  int fd = ::fileno(out);
  if (fd >= 0 && IsTerminal(fd)) {
    fd_ = fd;
  }
}

Progress::~Progress() {
  Clear();
}

void Progress::drawLocked(std::string_view line) {
  // One column is left free: a line that fills the last column wraps on some terminals, and
  // "\r" would then return to the wrong row.
  size_t width = TerminalColumns(fd_);
  size_t fit = FitColumns(line, width > 1 ? width - 1 : 1);
  std::string text = "\r";
  text.append(line.substr(0, fit));
  text += "\x1b[K";
  draw(fd_, text);
  drawn_ = true;
  last_draw_ = Clock::now();
}

void Progress::Show(std::string_view line, bool force) {
  if (fd_ < 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!force && drawn_ && Clock::now() - last_draw_ < kRedrawInterval) {
    return;
  }
  // Text of our own, but it may carry a file name: shown inert like any outside text.
  drawLocked(EscapeControls(line));
}

void Progress::Spin(std::string label) {
  if (fd_ < 0) {
    return;
  }
  stopSpinner();
  stop_ = false;
  spinner_ = std::thread([this, label = std::move(label)] {
    constexpr char kFrames[] = {'|', '/', '-', '\\'};
    Clock::time_point start = Clock::now();
    std::unique_lock lock(mutex_);
    for (size_t frame = 0; !stop_; ++frame) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      drawLocked(fmt::format("{} {} ({}s)", kFrames[frame % 4], label, seconds.count()));
      stop_cv_.wait_for(lock, kRedrawInterval, [this] { return stop_; });
    }
  });
}

void Progress::stopSpinner() {
  if (!spinner_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  spinner_.join();
}

void Progress::Clear() {
  if (fd_ < 0) {
    return;
  }
  stopSpinner();
  std::lock_guard lock(mutex_);
  if (drawn_) {
    draw(fd_, "\r\x1b[K");
    drawn_ = false;
  }
}

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string HumanDuration(int64_t seconds) {
  if (seconds < 60) {
    return fmt::format("{}s", seconds);
  }
  if (seconds < 3600) {
    return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  }
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

}  // namespace wendry
