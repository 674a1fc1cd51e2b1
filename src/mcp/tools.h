// The MCP server's tools: for each, what tools/list shows of it and the handler tools/call
// runs. A tool is one row of a table beside its handler.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/cache.h"
#include "service/api_client.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendry {

// One argument of a tool: its JSON type ("string" or "array") and what it means.
struct Property {
  std::string Name;
  std::string Type;
  std::string Description;
};

// What a tool handler works with: the server's service client and cache.
struct ToolContext {
  const APIClient& client;
  Cache& cache;

  // Return the client for a service call; fails with "not logged in - run 'wendry login'
  // first" when there is no API key, so nothing is sent.
  Result<const APIClient*> Service() const;
};

// A handler gets the call's arguments as sent (nullptr when the call had no arguments
// member) and returns the text of its result or the error reported to the client.
using ToolHandler = Result<std::string> (*)(ToolContext& ctx, const json::Value* args);

struct Tool {
  std::string Name;
  std::string Description;
  std::vector<Property> Properties;   // written as an object with keys in byte order
  std::vector<std::string> Required;  // in this order; left out when empty
  ToolHandler Handler = nullptr;
};

// Return the ten tools of wendry in the order they are served: the project tools, then the
// sync tools.
std::span<const Tool> ToolCatalogue();
std::span<const Tool> ProjectTools();
std::span<const Tool> SyncTools();

// Return the compact JSON of the tools/list result for `tools`, {"tools":[...]}, with
// U+2028 and U+2029 escaped like everything the server writes.
std::string ToolsListResultJSON(std::span<const Tool> tools);

// Decode a tool's `args` with `decoder`; fails with "invalid arguments: %w" when they are
// absent or do not decode.
Result<void> DecodeToolArguments(const json::Value* args, const json::ObjectDecoder& decoder);

// Return a writer for JSON texts inside tool results: compact, with <, >, &, U+2028 and
// U+2029 escaped.
json::Writer ToolTextWriter();

}  // namespace wendry
