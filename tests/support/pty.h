// Running a program on a pseudo-terminal, driven as a user at the keyboard would drive it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace wendry::testing {

// A program whose standard input, output and error are the same pseudo-terminal, which is
// also its controlling terminal. The test holds the other side: what it types reaches the
// program through the terminal's line discipline (echo, Ctrl-C), and what the program writes
// comes back as the terminal shows it ("\n" as "\r\n").
// How the terminal is set up: its window size, and the environment changed from ours.
struct PtyOptions {
  unsigned short rows = 24;
  unsigned short columns = 80;
  std::vector<std::string> env;    // "NAME=value" set for the program
  std::vector<std::string> unset;  // names taken out of its environment
  // Run the program as a shell runs a job: in a process group of its own in the foreground,
  // below a parent in the same session, so that Ctrl-Z stops it (a process group with no
  // such parent ignores it).
  bool job_control = false;
};

class PtyProgram {
 public:
  // Start `program` with `args` in the current environment as `options` change it; a failure
  // to start is a test failure, and the object then holds no program.
  PtyProgram(const std::string& program, const std::vector<std::string>& args,
             const PtyOptions& options = {});
  // Kill and reap a program still running.
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Read output until it holds `text`; false when `timeout_seconds` pass first.
  bool WaitForOutput(std::string_view text, int timeout_seconds = 30);
  // Wait until the terminal's echo is `on`; false when `timeout_seconds` pass first.
  bool WaitForEcho(bool on, int timeout_seconds = 30);
  // Whether the terminal echoes what is typed.
  bool EchoOn() const;
  // Type `text` as if at the keyboard.
  void Type(std::string_view text);
  // Continue the foreground job after Ctrl-Z, as `fg` does.
  void Continue();
  // Read the rest of the output and wait for the program to end; return its exit status,
  // 128 + the signal when killed, -1 after `timeout_seconds` (the program is then killed).
  int Wait(int timeout_seconds = 60);
  // Everything the terminal showed so far.
  const std::string& output() const { return output_; }

 private:
  // Read what arrives within `timeout_ms`; return the bytes read, -1 once the program's side
  // is closed.
  ssize_t readSome(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

// `text` with the terminal's "\r\n" turned back into "\n".
std::string WithoutCarriageReturns(std::string_view text);

}  // namespace wendry::testing
