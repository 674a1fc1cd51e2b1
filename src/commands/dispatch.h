// The entry point's routing: hidden entry points, usage, the authentication gate, the
// automatic plugin check, and the command table.
#pragma once

namespace wendry {

// Route the process arguments and return the exit status.
int Dispatch(int argc, char** argv);

}  // namespace wendry
