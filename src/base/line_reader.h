// Reading lines in large blocks, each line handed out in place with readable padding after
// it, so that a JSON parser can work on it without a copy: session logs by path, and long-
// running input (the MCP server's) by descriptor.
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

class LineReader {
 public:
  // Open `path`; the open error is returned unchanged ("open <path>: ...", see
  // OpenRegularFile). Fails with "read <path>: cannot allocate memory" when the reader's
  // memory cannot be had. Lines with their line end must fit in kMaxLineLength bytes.
  static Result<LineReader> Open(const std::string& path);
  // Open `path` to hand out only the lines that start at or after byte `begin` and before
  // byte `end`; a line that starts before `begin` and runs past it is left to whoever reads
  // the bytes before. Readers of consecutive ranges thus hand out each line once.
  static Result<LineReader> Open(const std::string& path, uint64_t begin, uint64_t end);
  // Read from `fd`, which the caller keeps open, with a buffer that starts at
  // `initial_capacity` bytes and doubles up to `max_line`, the most a line with its line end
  // may take; one that does not fit fails with "line too long (limit <max_line> bytes)".
  LineReader(int fd, size_t initial_capacity, size_t max_line);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // Set `line` to the next line without its "\n" (and a "\r" just before it dropped); the
  // last line may lack its line end. The view stays valid until the next call and is followed
  // in memory by at least 64 readable bytes. Returns false at the end of the input; fails on
  // a read error ("read <path>: ...", "read /dev/stdin: ..." or "read fd <n>: ..."), or with
  // kTooLong when a line does not fit.
  Result<bool> Next(std::string_view& line);
  // The same with the line copied into `line`.
  Result<bool> Next(std::string& line);
  // The same with the line's end ("\n", "\r\n", or none at the end of the input) left on
  // `line`, so that the lines handed out add up to the input byte for byte.
  Result<bool> NextWithEnd(std::string_view& line);
  // Set `lines` to one or more whole lines, their line ends included: every line already read
  // into memory and not yet handed out, so that a search of many short lines costs one look
  // per block read instead of one per line. Returns false at the end; fails as Next does.
  Result<bool> NextLines(std::string_view& lines);

  // Return the byte offset in the input just past the last line handed out, its line end
  // included: where the next line begins.
  uint64_t Position() const;

 private:
  struct State;
  explicit LineReader(std::unique_ptr<State> state);
  Result<bool> next(std::string_view& line, bool with_end);
  std::unique_ptr<State> state_;
};

}  // namespace wendry
