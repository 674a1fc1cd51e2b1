// Reading a session log line by line in large blocks, each line handed out in place with
// readable padding after it, so a JSON parser can work on it without a copy.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wendry {

inline constexpr size_t kInitialLineBuffer = 1 << 20;  // 1 MiB
inline constexpr size_t kMaxLineLength = 10 << 20;     // 10 MiB, line end included

class PaddedLineReader {
 public:
  // Open `path`; the open error is returned unchanged ("open <path>: ...", see
  // OpenRegularFile). Fails with "read <path>: cannot allocate memory" when the reader's
  // memory cannot be had.
  static Result<PaddedLineReader> Open(const std::string& path);
  // Open `path` to hand out only the lines that start at or after byte `begin` and before
  // byte `end`; a line that starts before `begin` and runs past it is left to whoever reads
  // the bytes before. Readers of consecutive ranges thus hand out each line once.
  static Result<PaddedLineReader> Open(const std::string& path, uint64_t begin, uint64_t end);
  PaddedLineReader(PaddedLineReader&&) noexcept;
  PaddedLineReader& operator=(PaddedLineReader&&) noexcept;
  ~PaddedLineReader();

  // Set `line` to the next line without its "\n" (and a "\r" just before it dropped). The
  // view stays valid until the next call and is followed in memory by at least 64 readable
  // bytes. Returns false at the end of the file; fails on a read error, or when a line with
  // its line end does not fit in 10 MiB.
  Result<bool> Next(std::string_view& line);

 private:
  struct State;
  explicit PaddedLineReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wendry
