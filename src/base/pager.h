// Long output for a person at a terminal, shown through a pager as git shows it: $PAGER when
// set, else `less -R`, and only once the output turns out longer than the screen. Output to
// a pipe or a file, or that fits the screen, is written to standard output as it is.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

#include "base/process.h"

namespace wendry {

class Pager {
 public:
  // Page standard output when `wanted` and it is a terminal; otherwise pass text through.
  explicit Pager(bool wanted);
  // Finish() when not called yet.
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // Add `text` to the output: held while it still fits the screen, then sent to the pager.
  // Text the pager no longer takes (the user quit it) is dropped without a word.
  void Write(std::string_view text);

  // Whether the user has quit the pager: nothing more will be shown.
  bool Closed() const { return closed_; }

  // Write what is still held to standard output, or end the pager's input and wait for the
  // user to quit it.
  void Finish();

 private:
  // Count the screen rows `text` adds; start the pager once they pass the screen.
  void countRows(std::string_view text);
  bool start();
  void send(std::string_view text);

  bool deciding_ = false;  // holding output while it may still fit the screen
  bool finished_ = false;
  bool closed_ = false;
  std::string held_;
  size_t rows_ = 0;
  size_t columns_ = 0;
  size_t rows_used_ = 0;
  size_t column_ = 0;  // columns of the line not yet ended
  RunningChild child_;
  struct sigaction old_pipe_ {
  }, old_int_{}, old_quit_{};
};

}  // namespace wendry
