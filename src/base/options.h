// Command option parsing, the conventions every command shares:
// one or two dashes ("-url x", "--url x", "--url=x"); booleans take no value or "=value";
// parsing stops at the first argument that is not an option, or after a lone "--". A later
// word that is one of the parser's own options (in any of those spellings) is refused as
// misplaced, so that `sync ./logs --dry-run` never runs as a real sync; other later words,
// and everything after a lone "--", are positional. "-h"/"-help" (when not defined) is a
// help request. Messages and the option list follow the Go flag package's texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

class OptionParser {
 public:
  // `name` shows in "Usage of <name>:".
  explicit OptionParser(std::string name);

  // Define options; the pointers must outlive Parse(). Each target holds the default.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  // Define a boolean option left out of the option list (behaviour at a terminal only, such
  // as "no-pager", documented elsewhere so that the usage texts stay as they are).
  void HiddenBool(std::string name, bool* target, std::string usage);

  // Say what the positional arguments are, for the message about an option written after
  // them: `what` as in "must come before the path", `usage` their usage form ("PATH").
  // Without it the message speaks of "the arguments".
  void Operands(std::string what, std::string usage);

  // Name the program in that message ("wendry"): "<program>: option --json must come before
  // the path: <program> <name> --json PATH". Set once by the program's dispatcher.
  static void SetProgramName(std::string program);

  // Let every parser's option list include the hidden options: the man page and the shell
  // completions are generated from these lists and document the hidden options too.
  static void ListHiddenOptions(bool list);

  enum class Outcome { kOk, kHelp, kError };

  // Parse `args`. On kHelp the usage ("Usage of <name>:" and the option list) has been
  // written to `err`; on kError the parser's message, then the same usage, or for a
  // misplaced option its one line alone. Callers turn kHelp into exit status 0 and kError
  // into 2.
  Outcome Parse(std::span<const std::string> args, std::FILE* err = stderr);

  // Positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return positional_; }

  // Write the option list (defaults included), sorted by name, to `out`.
  void PrintDefaults(std::FILE* out) const;

  // Return the exit status for `outcome`: -1 for kOk, 0 for kHelp, 2 for kError.
  static int ExitStatus(Outcome outcome);

 private:
  enum class Kind { kBool, kString, kInt };
  struct Option {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;
    bool hidden = false;
  };
  const Option* Lookup(std::string_view name) const;
  void Usage(std::FILE* out) const;
  // The message for option `args[at]` written after the positional arguments.
  std::string Misplaced(std::span<const std::string> args, size_t at) const;

  std::string name_;
  std::string operands_what_ = "the arguments";
  std::string operands_usage_;
  std::vector<Option> options_;
  std::vector<std::string> positional_;
};

}  // namespace wendry
