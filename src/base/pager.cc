#include "base/pager.h"

#include "base/process.h"
#include "base/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace wendry {
namespace {

// Return the columns of `line` on the screen, our colour codes (the only escape sequences
// left in text made inert) taking none.
size_t shownColumns(std::string_view line) {
  size_t columns = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t esc = line.find('\x1b', pos);
    std::string_view plain = line.substr(pos, esc == std::string_view::npos ? esc : esc - pos);
    columns += DisplayColumns(plain);
    if (esc == std::string_view::npos) {
      break;
    }
    size_t end = line.find('m', esc);
    pos = end == std::string_view::npos ? line.size() : end + 1;
  }
  return columns;
}

void ignore(int sig, struct sigaction* old) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(sig, &ign, old);
}

}  // namespace

Pager::Pager(bool wanted) {
  if (!wanted || !IsTerminal(STDOUT_FILENO)) {
    return;
  }
  deciding_ = true;
  rows_ = TerminalRows(STDOUT_FILENO);
  columns_ = TerminalColumns(STDOUT_FILENO);
}

Pager::~Pager() {
  Finish();
}

void Pager::countRows(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && deciding_) {
    size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    column_ += shownColumns(piece);
    if (nl == std::string_view::npos) {
      break;
    }
    // A line wider than the screen takes as many rows as the terminal wraps it into.
    rows_used_ += column_ == 0 ? 1 : (column_ + columns_ - 1) / columns_;
    column_ = 0;
    pos = nl + 1;
  }
  // The shell's prompt needs the last row: output that leaves it none does not fit.
  if (deciding_ && rows_used_ + (column_ > 0 ? 1 : 0) >= rows_) {
    deciding_ = false;
    if (start()) {
      std::string held = std::move(held_);
      held_.clear();
      send(held);
    } else {
      std::fwrite(held_.data(), 1, held_.size(), stdout);
      held_.clear();
    }
  }
}

bool Pager::start() {
  // $PAGER may be a command line of its own ("less -S"), run as git runs it; the output only
  // ever reaches the pager on its standard input, never its command line.
  const char* pager = std::getenv("PAGER");
  ProcessSpec pager_child;
  if (pager != nullptr && *pager != '\0') {
    if (std::strcmp(pager, "cat") == 0) {
      return false;
    }
    pager_child.program = "/bin/sh";
    pager_child.args = {"-c", pager};
  } else {
    pager_child.program = "less";
    pager_child.args = {"-R"};
  }
  // less quits at once on output that fits after all (F), keeps colour codes (R) and leaves
  // the screen as it was (X), unless the user chose otherwise.
  if (std::getenv("LESS") == nullptr) {
    pager_child.env_extra.emplace_back("LESS=FRX");
  }
  if (std::getenv("LV") == nullptr) {
    pager_child.env_extra.emplace_back("LV=-c");
  }
  auto started = StartWithInput(pager_child);
  if (!started) {
    return false;  // no pager to be had: the output goes to the terminal as it is
  }
  child_ = std::move(*started);
  // A pager quit early (q) closes its input: the writes fail with EPIPE instead of killing
  // us. Ctrl-C meant for the pager reaches us too; the pager decides when we are done.
  ignore(SIGPIPE, &old_pipe_);
  ignore(SIGINT, &old_int_);
  ignore(SIGQUIT, &old_quit_);
  return true;
}

void Pager::send(std::string_view text) {
  // A pager that is gone (the user quit it) does not want the rest.
  if (!closed_ && !WriteAll(child_.input.get(), text, "the pager")) {
    closed_ = true;
  }
}

void Pager::Write(std::string_view text) {
  if (finished_) {
    return;
  }
  if (child_.pid > 0) {
    send(text);
  } else if (deciding_) {
    held_ += text;
    countRows(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Pager::Finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (child_.pid <= 0) {
    std::fwrite(held_.data(), 1, held_.size(), stdout);
    held_.clear();
    return;
  }
  // The user reads on until they quit the pager; our exit must not come before theirs.
  FinishChild(child_);
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGQUIT, &old_quit_, nullptr);
}

}  // namespace wendry
