// The MCP server: a JSON-RPC 2.0 peer reading one request per line and writing one response
// per line, serving the tool catalogue to Claude Code until its input ends.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "mcp/cache.h"
#include "service/api_client.h"
#include "service/sync.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The result of a successful tool call: one text item.
struct ToolCallResult {
  std::string Text;
};

// Decode a tool's `args` (nullptr when the call had none) with `decoder`; fails with
// "invalid arguments: %w" when they are absent or do not decode.
Result<void> DecodeToolArguments(const json::Value* args, const json::ObjectDecoder& decoder);

// Return a writer for JSON texts inside tool results: compact, with <, >, &, U+2028 and
// U+2029 escaped.
json::Writer ToolTextWriter();

// Decode one line as a request. Fails on invalid JSON, a value that is not an object (a JSON
// null gives an empty request), a member of the wrong type, or a number out of range.
Result<MCPRequest> DecodeRequest(std::string_view line);

// Return the response as one compact JSON line, "\n" included.
std::string EncodeResponse(const MCPResponse& response);

class MCPServer {
 public:
  MCPServer(Config config, Cache cache);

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

  // Route one request by method; std::nullopt for notifications/initialized.
  std::optional<MCPResponse> handleRequest(const MCPRequest& request);
  MCPResponse handleInitialize(const MCPRequest& request);
  MCPResponse handleToolsList(const MCPRequest& request);
  MCPResponse handleToolsCall(const MCPRequest& request);

  // The tools. Handlers that read arguments get them as sent (nullptr when the call had no
  // arguments member); each returns its text or the error reported to the client.
  Result<ToolCallResult> callAddRule(const json::Value* args);
  Result<ToolCallResult> callGetRules(const json::Value* args);
  Result<ToolCallResult> callCreateProject(const json::Value* args);
  Result<ToolCallResult> callListProjects();
  Result<ToolCallResult> callImprove(const json::Value* args);
  Result<ToolCallResult> callLinkProject(const json::Value* args);
  Result<ToolCallResult> callAddGlobalRule(const json::Value* args);
  Result<ToolCallResult> callSync(const json::Value* args);
  Result<ToolCallResult> callSyncSkills();
  Result<ToolCallResult> callSyncAgents();

  // The service operations, each failing with "not logged in - run 'wendry login' first"
  // before sending anything when the server has no API key.
  Result<std::optional<std::vector<CachedProject>>> apiListProjects();
  Result<CachedProject> apiCreateProject(std::string_view name);
  Result<RulesAnswer> apiGetRules(std::string_view project_id);
  Result<CachedRule> apiAddRule(std::string_view project_id, std::string_view content);
  Result<void> apiAddGlobalRule(std::string_view content);
  Result<void> apiImprove(std::string_view rule, std::string_view project_id);
  Result<std::optional<std::vector<SyncFileResult>>> apiSync(
      const std::vector<SyncFileInput>& files);

  const Config& config() const { return config_; }
  Cache& cache() { return cache_; }

 private:
  Result<void> requireLogin() const;

  Config config_;
  Cache cache_;
};

}  // namespace wendry
