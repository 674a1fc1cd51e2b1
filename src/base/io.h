// Reading lines from standard input for prompts and the MCP server; writing whole results
// to standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

// Read one line from file descriptor `fd` up to and including "\n", byte by byte, so that
// nothing after the line feed is consumed. Returns the line without its "\n". End of input
// before a line feed fails with kEndOfInput ("EOF"); a read error with its errno text.
Result<std::string> ReadPromptLine(int fd = 0);

// Write `text` to stdout and flush it; fails with "write /dev/stdout: <cause>".
Result<void> WriteStdout(std::string_view text);

// Flush stdout; fails with "write /dev/stdout: <cause>" when that or any earlier write to it
// failed, so that output lost on the way (a full disk, a closed descriptor) does not pass for
// output written.
Result<void> FlushStdout();

// Buffered line reader over a file descriptor, for long-running input (the MCP server).
// The buffer starts at `initial_capacity` and grows by doubling; a line of `max_line` bytes
// or more (line end not counted) fails with kTooLong. A "\r" before "\n" is dropped; the
// last line may lack its line end.
class LineReader {
 public:
  LineReader(int fd, size_t initial_capacity, size_t max_line);
  // Next line, or std::nullopt-like: returns false at end of input. Fails on read errors
  // and over-long lines.
  Result<bool> Next(std::string& line);

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace wendry
