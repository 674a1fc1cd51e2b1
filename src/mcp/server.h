// The MCP server: a JSON-RPC 2.0 peer reading one request per line and writing one response
// per line, serving the tool catalogue to Claude Code until its input ends.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "mcp/cache.h"
#include "mcp/tools.h"
#include "service/api_client.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendry {

// The line buffer starts at 1 MiB and may grow to 10 MiB; a longer line ends the server.
inline constexpr size_t kMCPInitialLineBuffer = 1 << 20;
inline constexpr size_t kMCPMaxLine = 10 << 20;

inline constexpr char kMCPProtocolVersion[] = "2024-11-05";

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One decoded input line.
struct MCPRequest {
  std::string JSONRPC;
  json::Value ID;  // null when the request had none
  std::string Method;
  std::optional<json::Value> Params;  // absent, or the value as sent (null included)
};

struct MCPError {
  int Code = 0;
  std::string Message;
};

// One output line: either a result, already encoded as compact JSON, or an error.
struct MCPResponse {
  json::Value ID;
  std::optional<std::string> Result;
  std::optional<MCPError> Error;
};

// Decode one line as a request. Fails on invalid JSON, a value that is not an object (a JSON
// null gives an empty request), a member of the wrong type, or a number out of range.
Result<MCPRequest> DecodeRequest(std::string_view line);

// Return the response as one compact JSON line, "\n" included.
std::string EncodeResponse(const MCPResponse& response);

class MCPServer {
 public:
  // Serve `tools` (the table must outlive the server) with `config` and `cache`.
  MCPServer(Config config, Cache cache, std::span<const Tool> tools = ToolCatalogue());

  // Load the configuration and the cache; an empty one takes the place of either that
  // fails to load. Never fails.
  static MCPServer New();

  // Serve the lines read from `in_fd`, writing each answer to `out_fd` with one write.
  // Returns no error at end of input; fails on a read error, a line over 10 MiB, or a failed
  // write ("write /dev/stdout: <cause>" for descriptor 1).
  Result<void> Run(int in_fd = 0, int out_fd = 1);

  // Return the answer to one input line, "" when it gets none (blank lines, the
  // initialized notification).
  std::string HandleLine(std::string_view line);

 private:
  // Route one request by method; std::nullopt for notifications/initialized.
  std::optional<MCPResponse> handleRequest(const MCPRequest& request);
  MCPResponse handleToolsCall(const MCPRequest& request);

  APIClient client_;
  Cache cache_;
  std::span<const Tool> tools_;
  std::string tools_list_json_;  // the tools/list result, built once
};

}  // namespace wendry
