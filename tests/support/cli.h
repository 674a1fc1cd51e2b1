// Running the built wendry binary in black-box tests, and fake programs on PATH.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wendry::testing {

struct CliResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

struct CliOptions {
  std::string stdin_text;  // written to the child's standard input, then closed
  std::string cwd;         // working directory ("" keeps the test's)
  std::vector<std::pair<std::string, std::string>> env;  // extra or replaced variables
  int timeout_seconds = 60;                              // the child is killed after this
  std::string stdout_path;  // "" captures standard output; else it goes to this file
};

// Run build/wendry with `args` in the current environment (TempHome sets HOME, PATH...).
CliResult RunWendry(const std::vector<std::string>& args, const CliOptions& options = {});

// Run `program` (a path) with `args` as RunWendry does.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const CliOptions& options = {});

// Write an executable shell script `name` into `dir` with `body` after "#!/bin/sh\n";
// return its path.
std::string WriteFakeProgram(const std::string& dir, const std::string& name,
                             const std::string& body);

// A fake program that appends its arguments (one per line, then a line "--") to
// `<dir>/<name>.args`, copies its standard input to `<dir>/<name>.stdin`, prints `stdout_text`
// and exits with `exit_status`.
std::string WriteRecordingProgram(const std::string& dir, const std::string& name,
                                  const std::string& stdout_text, int exit_status = 0);

// Return the fixture file path for `relative` below tests/fixtures.
std::string FixturePath(const std::string& relative);

// The bytes of the file at `path`; empty when it can't be read.
std::string ReadAll(const std::string& path);

// The files this process holds open that lie in directory `dir`, as /proc names them: a
// file no directory holds any more keeps the name it was made with, marked "(deleted)".
std::vector<std::string> OpenFilesIn(const std::string& dir);

}  // namespace wendry::testing
