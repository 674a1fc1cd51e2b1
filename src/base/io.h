// Reading a line from standard input for prompts; writing whole results to standard output.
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

// Read one line as ReadPromptLine does, for a secret: when `fd` is a terminal, its echo is
// off during the read (the line feed still shows) and restored on return, on the signals
// that end the process, and while the process is stopped by Ctrl-Z (off again on `fg`);
// otherwise the same as ReadPromptLine.
Result<std::string> ReadSecretLine(int fd = 0);

// Write `text` to stdout and flush it; fails with "write /dev/stdout: <cause>".
Result<void> WriteStdout(std::string_view text);

// Flush stdout; fails with "write /dev/stdout: <cause>" when that or any earlier write to it
// failed, so that output lost on the way (a full disk, a closed descriptor) does not pass for
// output written.
Result<void> FlushStdout();

}  // namespace wendry
