#include "commands/dispatch.h"

// libcurl is initialised on the first request, so commands that never reach the network
// (`version`, `transcript`, the MCP server's start) do not pay for it.
int main(int argc, char** argv) { return wendry::Dispatch(argc, argv); }
