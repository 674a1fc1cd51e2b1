// The commands of wendry-server: `serve`, the admin commands on users, keys, skills and
// agents, `version` and `help`, as one table from which the dispatcher, the usage text and
// the man page are made. Each handler returns the exit status: 0, 1 for a failure it
// reports, 2 for options.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace wendry::server {

using Args = std::span<const std::string>;

// The help of --database, which `serve` and the admin commands take alike.
inline constexpr char kDatabaseHelp[] =
    "Database: sqlite:PATH, or a postgres:// URL that several services may share (default: "
    "the data directory's SQLite database)";

struct ServerCommand {
  std::string_view words;     // "serve", or a group and its verb: "user add"
  std::string_view operands;  // what follows the options ("USER KEY-ID"), empty for none
  std::string_view summary;   // one line
  int (*run)(Args args);      // given the arguments after `words`
};

// Every command, in the usage text's order.
std::span<const ServerCommand> ServerCommands();

// Print the usage text (the table's commands with their summaries) to `out`.
void PrintServerUsage(std::FILE* out);

int runServe(Args args);
int runUserAdd(Args args);
int runUserList(Args args);
int runKeyAdd(Args args);
int runKeyList(Args args);
int runKeyRevoke(Args args);
int runSkillAdd(Args args);
int runAgentAdd(Args args);
int runMigrate(Args args);

// Route the command line (argv after the program name) to a command.
int Dispatch(Args args);

}  // namespace wendry::server
