// The commands of wendry-server: `serve`, and the admin commands on users, keys, skills
// and agents. Each returns the exit status: 0, 1 for a failure it reports, 2 for options.
#pragma once

#include <span>
#include <string>

namespace wendry::server {

using Args = std::span<const std::string>;

int runServe(Args args);
int runUser(Args args);
int runKey(Args args);
int runItem(Args args, bool skill);  // `skill ...` and `agent ...`

// Route the command line (argv after the program name) to a command.
int Dispatch(Args args);

}  // namespace wendry::server
