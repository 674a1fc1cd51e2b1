#include "session/line_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace wendry {

namespace {

// Readable bytes kept after the data, so that a parser may look past the end of a line.
constexpr size_t kPadding = 64;

// Buffers are mapped directly rather than taken from malloc, so that growing one for a long
// line moves its pages without copying them.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t capacity) { Map(capacity); }
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Buffer() {
    if (data_ != nullptr) {
      ::munmap(data_, MappedSize(capacity_));
    }
  }

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }  // usable bytes, padding not counted

  // Grow to `capacity` keeping the content.
  void Grow(size_t capacity) {
    void* p = ::mremap(data_, MappedSize(capacity_), MappedSize(capacity), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

 private:
  // Fresh pages read as zero, so the padding after the data needs no clearing.
  static size_t MappedSize(size_t capacity) {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (capacity + kPadding + page - 1) / page * page;
  }

  void Map(size_t capacity) {
    void* p = ::mmap(nullptr, MappedSize(capacity), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Each thread keeps its buffer between files, grown or not: a sync reads thousands of logs,
// and fresh pages for each (faulted in, zeroed, released again) cost more than reading them.
thread_local Buffer cached_buffer;

Buffer TakeBuffer() {
  if (cached_buffer.data() != nullptr) {
    return std::exchange(cached_buffer, Buffer{});
  }
  return Buffer(kInitialLineBuffer);
}

void ReturnBuffer(Buffer&& b) {
  if (cached_buffer.data() == nullptr) {
    cached_buffer = std::move(b);
  }
}

}  // namespace

struct PaddedLineReader::State {
  int fd = -1;
  std::string path;
  Buffer buf;
  size_t start = 0;  // first byte of the next line
  size_t scan = 0;   // bytes before this hold no line feed after `start`
  size_t end = 0;    // end of the data read so far
  bool eof = false;

  ~State() {
    if (fd >= 0) {
      ::close(fd);
    }
    ReturnBuffer(std::move(buf));
  }

  // Read more data after `end`, making room first. Lines must fit the buffer with their line
  // end, so a buffer that is full from its first byte on grows up to the line limit.
  Result<void> Fill() {
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == buf.capacity()) {
      if (buf.capacity() >= kMaxLineLength) {
        return Fail("line too long", ErrorKind::kTooLong);
      }
      buf.Grow(std::min(buf.capacity() * 2, kMaxLineLength));
    }
    while (true) {
      ssize_t n = ::read(fd, buf.data() + end, buf.capacity() - end);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(ErrnoError("read " + path, errno));
      }
      if (n == 0) {
        eof = true;
      }
      end += static_cast<size_t>(n);
      return {};
    }
  }
};

PaddedLineReader::PaddedLineReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PaddedLineReader::PaddedLineReader(PaddedLineReader&&) noexcept = default;
PaddedLineReader& PaddedLineReader::operator=(PaddedLineReader&&) noexcept = default;
PaddedLineReader::~PaddedLineReader() = default;

Result<PaddedLineReader> PaddedLineReader::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->path = path;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  state->buf = TakeBuffer();
  return PaddedLineReader(std::move(state));
}

Result<bool> PaddedLineReader::Next(std::string_view& line) {
  State& s = *state_;
  while (true) {
    char* base = s.buf.data();
    if (s.scan < s.end) {
      const void* nl = std::memchr(base + s.scan, '\n', s.end - s.scan);
      if (nl != nullptr) {
        size_t pos = static_cast<const char*>(nl) - base;
        size_t len = pos - s.start;
        if (len > 0 && base[pos - 1] == '\r') {
          --len;
        }
        line = std::string_view(base + s.start, len);
        s.start = s.scan = pos + 1;
        return true;
      }
      s.scan = s.end;
    }
    if (s.eof) {
      if (s.start == s.end) {
        return false;
      }
      size_t len = s.end - s.start;
      if (base[s.end - 1] == '\r') {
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
