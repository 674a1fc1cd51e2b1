#include "base/memory_policy.h"
#include "commands/handlers.h"
#include "mcp/server.h"

#include <fmt/format.h>

#include <cstdio>

namespace wendry {

int runMCP(Args) {
  // From here on standard output carries nothing but responses, each written straight to the
  // descriptor; anything still buffered must go out first.
  std::fflush(stdout);
  // The sync tool scans the same trees as `wendry sync`.
  PreferLargePages();
  MCPServer server = MCPServer::New();
  if (auto r = server.Run(0, 1); !r) {
    fmt::print(stderr, "MCP server error: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

}  // namespace wendry
