// Child processes: a program found on PATH, its standard streams given, captured, passed
// through or not connected; waited for, or started without waiting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace wendry {

enum class StreamMode {
  kInherit,  // the child uses this process's stream
  kNull,     // not connected (/dev/null)
  kPipe,     // stdin: `stdin_text` is written to it; stdout/stderr: captured
};

struct ProcessSpec {
  std::string program;             // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;   // arguments after the program name
  StreamMode stdin_mode = StreamMode::kNull;
  std::string stdin_text;          // with kPipe
  StreamMode stdout_mode = StreamMode::kInherit;
  StreamMode stderr_mode = StreamMode::kInherit;
  std::vector<std::string> env_extra;  // "NAME=value" entries added to this process's environment
};

struct ProcessResult {
  int exit_status = 0;   // 128 + signal number when killed by a signal
  int term_signal = 0;   // the signal that ended the child; 0 when it exited
  bool core_dumped = false;
  std::string out;       // captured standard output (kPipe)
  std::string err;       // captured standard error (kPipe)
};

// Run `child` and wait for it. Fails only when the program cannot be found or started
// ("exec: \"claude\": executable file not found in $PATH"); a non-zero exit is a result.
// Flushes this process's stdout and stderr before starting the child.
Result<ProcessResult> RunProcess(const ProcessSpec& child);

// Return the error text for a non-zero exit ("exit status 3"); with captured stderr it is
// not included.
Error ExitStatusError(int exit_status);

// Return the error for a child that did not succeed: "exit status 3", or for one ended by a
// signal "signal: killed" (with " (core dumped)" when it left a core).
Error ExitError(const ProcessResult& result);

// Start `child` without waiting for it (it is reaped in the background). Start failures, the
// program missing included, are reported.
Result<void> StartDetached(const ProcessSpec& child);

// A child whose standard input this process writes as it goes.
struct RunningChild {
  pid_t pid = -1;
  UniqueFd input;  // the write end of the child's standard input
};

// Start `child` with its standard input on a pipe, returned for writing as output comes (a
// pager); its standard output and error as `child` says, kPipe taken as kInherit. Fails as
// RunProcess does. Writes to a child that has quit raise SIGPIPE unless it is ignored.
Result<RunningChild> StartWithInput(const ProcessSpec& child);

// Close `child`'s input and wait for it to end; return its exit status (128 + the signal
// number when a signal ended it).
int FinishChild(RunningChild& child);

// Return the file to execute for `program`: itself when it names a path, else the first
// executable file of that name in a $PATH directory. Fails as RunProcess does when there is
// none.
Result<std::string> LookPath(const std::string& program);

// Return the path of the running executable with symbolic links resolved.
Result<std::string> ExecutablePath();

}  // namespace wendry
