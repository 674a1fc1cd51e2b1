// The program's reference as data: each command of the command table with its summary, its
// options and its sub-commands, read from the texts the commands themselves print, so that
// the man page and the shell completions written from it cannot drift from the program.
// Only the build-time generator and the tests link this; the program does not.
#pragma once

#include "base/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

// One option as `-h` lists it.
struct OptionDoc {
  std::string name;   // without dashes: "dry-run"
  std::string value;  // what the option takes ("string", "int"); empty for a boolean
  std::string usage;  // the help text, "(default ...)" included; may span lines
};

// What follows a command's options.
enum class OperandKind { kNone, kText, kPath, kCommand };

struct CommandDoc {
  std::string word;     // "sync", or the sub-command's own word ("list")
  std::string summary;  // one line
  std::string operand;  // synopsis of the operand ("[PATH]"), empty when none
  OperandKind operand_kind = OperandKind::kNone;
  std::vector<OptionDoc> options;
  std::vector<CommandDoc> subcommands;  // `skills list`, `plugin install`, ...
};

struct Reference {
  std::string name;     // "wendry"
  std::string tagline;  // "CLI for syncing Claude Code sessions"
  std::string version;
  std::vector<CommandDoc> commands;       // in the usage text's order
  std::vector<std::string> help_options;  // the words that print the usage: "-h", "--help"
};

// Gather the reference by running each command's help (its output captured, nothing else
// runs); fails when a command of the table is not described here, or its help text does
// not have the expected form.
Result<Reference> CollectReference(std::string_view version);

// Run `run` with descriptor `fd` (1 or 2) sent to a temporary file; return what it wrote.
Result<std::string> CaptureOutput(int fd, const std::function<void()>& run);

// Read the option list that follows "Usage of NAME:" in the form the option parser writes.
Result<std::vector<OptionDoc>> ParseOptionHelp(std::string_view text, std::string_view name);

// The COMMANDS section's entries of a man page: each command with its synopsis, summary and
// options (roff).
std::string ManPageCommands(const Reference& ref);

// The generated files, whole.
std::string BashCompletion(const Reference& ref);
std::string ZshCompletion(const Reference& ref);
std::string FishCompletion(const Reference& ref);
std::string ManPage(const Reference& ref);

// Where each generated file goes, relative to the install prefix's share/ directory.
struct GeneratedFile {
  std::string_view path;
  std::string (*write)(const Reference&);
};
inline constexpr GeneratedFile kGeneratedFiles[] = {
    {"man/man1/wendry.1", ManPage},
    {"bash-completion/completions/wendry", BashCompletion},
    {"zsh/site-functions/_wendry", ZshCompletion},
    {"fish/vendor_completions.d/wendry.fish", FishCompletion},
};

// wendry-server's reference, from its command table and each command's `-h`; fails when a
// help text does not have the expected form. Only built with the server.
Result<Reference> CollectServerReference(std::string_view version);
std::string ServerManPage(const Reference& ref);

}  // namespace wendry
