#include "base/line_reader.h"

#include "base/files.h"
#include "base/memory_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace wendry {

namespace {

// Readable bytes kept after the data, so that a parser may look past the end of a line.
constexpr size_t kPadding = 64;

constexpr uintptr_t kLargePage = 2 << 20;

// The memory behind a reader: address space for the longest line, reserved once, of which a
// reader uses as much as its lines need. Pages are faulted in only as data arrives, and they
// are large pages where the process prefers them: faults are what reading a cached file costs
// most after the copy, and a 10 MiB line would otherwise take 2,560 of them.
class LineMemory {
 public:
  // Return memory for lines of up to `max_line` bytes, or nullptr when the address space
  // cannot be had.
  static std::unique_ptr<LineMemory> Create(size_t max_line) {
    size_t size = max_line + kPadding + kLargePage;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      return nullptr;
    }
    return std::unique_ptr<LineMemory>(new LineMemory(p, size, max_line));
  }
  ~LineMemory() { ::munmap(base_, size_); }
  LineMemory(const LineMemory&) = delete;
  LineMemory& operator=(const LineMemory&) = delete;

  // Room for max_line() bytes and the padding after them.
  char* data() const { return data_; }
  size_t max_line() const { return max_line_; }

 private:
  LineMemory(void* base, size_t size, size_t max_line)
      : base_(base), size_(size), max_line_(max_line) {
    auto aligned = (reinterpret_cast<uintptr_t>(base) + kLargePage - 1) & ~(kLargePage - 1);
    data_ = reinterpret_cast<char*>(aligned);
    AdviseLargePages(data_, max_line + kPadding);
  }

  void* base_ = nullptr;
  size_t size_ = 0;
  size_t max_line_ = 0;
  char* data_ = nullptr;
};

// Each thread keeps its memory between files: a sync reads thousands of logs, and fresh
// pages for each (faulted in, zeroed, released again) would cost more than reading them.
thread_local std::unique_ptr<LineMemory> cached_memory;

// Return this thread's memory for lines of up to `max_line` bytes, or new memory; nullptr
// when none can be had.
std::unique_ptr<LineMemory> TakeMemory(size_t max_line) {
  if (cached_memory && cached_memory->max_line() == max_line) {
    return std::move(cached_memory);
  }
  return LineMemory::Create(max_line);
}

void ReturnMemory(std::unique_ptr<LineMemory> m) {
  if (!cached_memory && m->max_line() == kMaxLineLength) {
    cached_memory = std::move(m);
  }
}

}  // namespace

struct LineReader::State {
  int fd = -1;
  bool owns_fd = true;
  std::string name;  // of the input, for messages
  std::unique_ptr<LineMemory> memory;
  char* buf = nullptr;
  // The part of the memory in use; it starts at `capacity` and doubles up to `max_line`
  // when a line does not fit.
  size_t capacity = kInitialLineBuffer;
  size_t max_line = kMaxLineLength;
  std::string too_long = "line too long";
  size_t start = 0;  // first byte of the next line
  size_t scan = 0;   // bytes before this hold no line feed after `start`
  size_t end = 0;    // end of the data read so far
  bool eof = false;
  uint64_t offset = 0;         // position in the file of buf[0]
  uint64_t stop = UINT64_MAX;  // lines that start here or later are not handed out
  bool skip_first = false;     // the data read so far starts inside a line not handed out

  ~State() {
    if (owns_fd && fd >= 0) {
      ::close(fd);
    }
    if (memory) {
      ReturnMemory(std::move(memory));
    }
  }

  // Read more data after `end`, making room first. Lines must fit the buffer with their line
  // end, so a buffer that is full from its first byte on grows up to the line limit.
  Result<void> Fill() {
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      offset += start;
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == capacity) {
      if (capacity >= max_line) {
        return Fail(too_long, ErrorKind::kTooLong);
      }
      capacity = std::min(capacity * 2, max_line);
    }
    while (true) {
      // Up to the end of the range, then in small steps for the rest of the line across it.
      size_t want = capacity - end;
      uint64_t at = offset + end;
      want = static_cast<size_t>(std::min<uint64_t>(want, at < stop ? stop - at : 64 << 10));
      ssize_t n = ::read(fd, buf + end, want);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(ErrnoError("read " + name, errno));
      }
      if (n == 0) {
        eof = true;
      }
      end += static_cast<size_t>(n);
      return {};
    }
  }
};

LineReader::LineReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

Result<LineReader> LineReader::Open(const std::string& path) {
  return Open(path, 0, UINT64_MAX);
}

Result<LineReader> LineReader::Open(const std::string& path, uint64_t begin, uint64_t end) {
  auto opened = OpenRegularFile(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  int fd = *opened;
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->name = path;
  // Reading from the byte before `begin` on, the first line feed read ends the line that
  // runs into the range, or the one just before it.
  if (begin > 0) {
    if (::lseek(fd, static_cast<off_t>(begin - 1), SEEK_SET) < 0) {
      return std::unexpected(ErrnoError("seek " + path, errno));
    }
    state->offset = begin - 1;
    state->skip_first = true;
  }
  state->stop = end;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  state->memory = TakeMemory(kMaxLineLength);
  if (!state->memory) {
    return std::unexpected(ErrnoError("read " + path, ENOMEM));
  }
  state->buf = state->memory->data();
  return LineReader(std::move(state));
}

LineReader::LineReader(int fd, size_t initial_capacity, size_t max_line)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.owns_fd = false;
  s.name = fd == 0 ? "/dev/stdin" : fmt::format("fd {}", fd);
  s.max_line = std::max<size_t>(max_line, 1);
  s.capacity = std::clamp<size_t>(initial_capacity, 1, s.max_line);
  s.too_long = fmt::format("line too long (limit {} bytes)", max_line);
}

uint64_t LineReader::Position() const {
  return state_->offset + state_->start;
}

Result<bool> LineReader::Next(std::string& line) {
  std::string_view view;
  auto more = Next(view);
  if (more && *more) {
    line.assign(view);
  }
  return more;
}

Result<bool> LineReader::Next(std::string_view& line) { return next(line, false); }

Result<bool> LineReader::NextWithEnd(std::string_view& line) { return next(line, true); }

Result<bool> LineReader::NextLines(std::string_view& lines) {
  std::string_view first;
  auto more = next(first, true);
  if (!more || !*more) {
    return more;
  }
  // The lines read whole after the first one go with it, up to the last line feed read, or
  // the last one before the end of the range: a line starting there is not handed out.
  State& s = *state_;
  size_t limit = s.end;
  if (s.stop < s.offset + s.end) {
    limit = s.stop > s.offset ? static_cast<size_t>(s.stop - s.offset) : 0;
  }
  if (limit > s.start) {
    const void* nl = ::memrchr(s.buf + s.start, '\n', limit - s.start);
    if (nl != nullptr) {
      s.start = s.scan = static_cast<size_t>(static_cast<const char*>(nl) - s.buf) + 1;
    }
  }
  lines = std::string_view(first.data(), static_cast<size_t>(s.buf + s.start - first.data()));
  return true;
}

Result<bool> LineReader::next(std::string_view& line, bool with_end) {
  State& s = *state_;
  if (!s.memory) {
    // A reader of a descriptor takes its memory when first read.
    s.memory = TakeMemory(s.max_line);
    if (!s.memory) {
      return std::unexpected(ErrnoError("read " + s.name, ENOMEM));
    }
    s.buf = s.memory->data();
  }
  while (true) {
    if (!s.skip_first && s.offset + s.start >= s.stop) {
      return false;
    }
    char* base = s.buf;
    if (s.scan < s.end) {
      const void* nl = std::memchr(base + s.scan, '\n', s.end - s.scan);
      if (nl != nullptr) {
        size_t pos = static_cast<const char*>(nl) - base;
        if (s.skip_first) {
          s.skip_first = false;
          s.start = s.scan = pos + 1;
          continue;
        }
        size_t len = pos - s.start;
        if (with_end) {
          len += 1;
        } else if (len > 0 && base[pos - 1] == '\r') {
          --len;
        }
        line = std::string_view(base + s.start, len);
        s.start = s.scan = pos + 1;
        return true;
      }
      s.scan = s.end;
      if (s.skip_first) {
        s.start = s.end;  // none of the line being skipped is kept
      }
    }
    if (s.eof) {
      if (s.start == s.end || s.skip_first) {
        return false;
      }
      size_t len = s.end - s.start;
      if (!with_end && base[s.end - 1] == '\r') {
        --len;
      }
      line = std::string_view(base + s.start, len);
      s.start = s.scan = s.end;
      return true;
    }
    if (auto r = s.Fill(); !r) {
      return std::unexpected(r.error());
    }
  }
}

}  // namespace wendry
