#include "mcp/server.h"

#include "base/line_reader.h"
#include "base/strings.h"
#include "mcp/tools.h"

#include <cerrno>
#include <unistd.h>

namespace wendry {
namespace {

// Everything the server writes escapes U+2028 and U+2029 as well, so clients that embed the
// text in JavaScript read it unchanged.
const json::WriterOptions kWireOptions = [] {
  json::WriterOptions o;
  o.escape_line_separators = true;
  return o;
}();

// A request id is held as a generic value: numbers as doubles, so a number that does not fit
// one fails the request like any other undecodable line.
Result<void> checkID(const json::Value& v) {
  if (const json::Value* number = json::FindNonFiniteNumber(v); number != nullptr) {
    return Fail("number " + number->number_literal() + " out of range", ErrorKind::kBadInput);
  }
  return {};
}

std::string quote(std::string_view s) {
  json::Writer w(kWireOptions);
  w.String(s);
  return w.Take();
}

MCPResponse errorResponse(json::Value id, int code, std::string message) {
  MCPResponse r;
  r.ID = std::move(id);
  r.Error = MCPError{code, std::move(message)};
  return r;
}

MCPResponse resultResponse(json::Value id, std::string result) {
  MCPResponse r;
  r.ID = std::move(id);
  r.Result = std::move(result);
  return r;
}

const std::string& initializeResultJSON() {
  static const std::string text = [] {
    json::Writer w(kWireOptions);
    w.BeginObject();
    w.Key("protocolVersion").String(kMCPProtocolVersion);
    w.Key("capabilities").BeginObject();
    w.Key("tools").BeginObject().Key("listChanged").Bool(false).EndObject();
    w.EndObject();
    w.Key("serverInfo").BeginObject();
    w.Key("name").String("wendry");
    w.Key("version").String(kVersion);
    w.EndObject();
    w.EndObject();
    return w.Take();
  }();
  return text;
}

std::string encodeToolCallResult(const ToolCallResult& result) {
  json::Writer w(kWireOptions);
  w.BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Key("type").String("text").Key("text").String(result.Text).EndObject();
  w.EndArray();
  w.Key("isError").Bool(false);
  w.EndObject();
  return w.Take();
}

// Write all of `data` to `fd`: one write(2) unless the kernel takes it in pieces.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(ErrnoError(
          fd == 1 ? std::string("write /dev/stdout") : "write fd " + std::to_string(fd), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

using ArgsHandler = Result<ToolCallResult> (MCPServer::*)(const json::Value*);
using NoArgsHandler = Result<ToolCallResult> (MCPServer::*)();

struct ToolRoute {
  std::string_view name;
  ArgsHandler with_args;
  NoArgsHandler without_args;
};

constexpr ToolRoute kRoutes[] = {
    {"add_rule", &MCPServer::callAddRule, nullptr},
    {"get_rules", &MCPServer::callGetRules, nullptr},
    {"create_project", &MCPServer::callCreateProject, nullptr},
    {"list_projects", nullptr, &MCPServer::callListProjects},
    {"improve", &MCPServer::callImprove, nullptr},
    {"link_project", &MCPServer::callLinkProject, nullptr},
    {"add_global_rule", &MCPServer::callAddGlobalRule, nullptr},
    {"sync", &MCPServer::callSync, nullptr},
    {"sync_skills", nullptr, &MCPServer::callSyncSkills},
    {"sync_agents", nullptr, &MCPServer::callSyncAgents},
};

}  // namespace

Result<void> DecodeToolArguments(const json::Value* args, const json::ObjectDecoder& decoder) {
  if (args == nullptr) {
    return Fail("invalid arguments: unexpected end of JSON input", ErrorKind::kBadInput);
  }
  if (auto r = decoder.Decode(*args); !r) {
    return std::unexpected(r.error().Wrap("invalid arguments"));
  }
  return {};
}

json::Writer ToolTextWriter() {
  return json::Writer(kWireOptions);
}

Result<MCPRequest> DecodeRequest(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  MCPRequest request;
  if (parsed->is_null()) {
    return request;
  }
  if (!parsed->is_object()) {
    return Fail("cannot decode " + std::string(parsed->TypeName()) + " as a request",
                ErrorKind::kBadInput);
  }
  // Later members overwrite earlier ones; keys match regardless of ASCII case.
  for (auto& [key, value] : parsed->as_object()) {
    if (EqualFoldASCII(key, "jsonrpc")) {
      if (auto r = json::ReadString(value, request.JSONRPC); !r) {
        return std::unexpected(r.error());
      }
    } else if (EqualFoldASCII(key, "id")) {
      if (auto r = checkID(value); !r) {
        return std::unexpected(r.error());
      }
      request.ID = std::move(value);
    } else if (EqualFoldASCII(key, "method")) {
      if (auto r = json::ReadString(value, request.Method); !r) {
        return std::unexpected(r.error());
      }
    } else if (EqualFoldASCII(key, "params")) {
      request.Params = std::move(value);
    }
  }
  return request;
}

std::string EncodeResponse(const MCPResponse& response) {
  // The id goes back as the client sent it, after its round trip through a generic value: an
  // object's keys sorted with the last of repeated keys kept, numbers in shortest form.
  json::Writer id(kWireOptions);
  id.WriteValue(response.ID, true);
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.str();
  if (response.Error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.Error->Code);
    out += R"(,"message":)";
    out += quote(response.Error->Message);
    out += '}';
  } else if (response.Result) {
    out += R"(,"result":)";
    out += *response.Result;
  }
  out += "}\n";
  return out;
}

MCPServer::MCPServer(Config config, Cache cache)
    : config_(std::move(config)), cache_(std::move(cache)) {}

MCPServer MCPServer::New() {
  auto config = LoadConfig();
  auto cache = LoadCache();
  return MCPServer(config ? std::move(*config) : Config{}, cache ? std::move(*cache) : NewCache());
}

Result<void> MCPServer::Run(int in_fd, int out_fd) {
  LineReader reader(in_fd, kMCPInitialLineBuffer, kMCPMaxLine);
  std::string line;
  // Strictly one line at a time: the next line is read only once this one is answered.
  for (;;) {
    auto more = reader.Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return {};
    }
    std::string answer = HandleLine(line);
    if (answer.empty()) {
      continue;
    }
    // The client will never see this answer nor any later one: serving on is pointless.
    if (auto r = writeAll(out_fd, answer); !r) {
      return r;
    }
  }
}

std::string MCPServer::HandleLine(std::string_view line) {
  if (line.empty()) {
    return "";
  }
  auto request = DecodeRequest(line);
  if (!request) {
    return EncodeResponse(errorResponse(json::Value::Null(), kParseError, "parse error"));
  }
  auto response = handleRequest(*request);
  if (!response) {
    return "";
  }
  return EncodeResponse(*response);
}

std::optional<MCPResponse> MCPServer::handleRequest(const MCPRequest& request) {
  if (request.Method == "initialize") {
    return handleInitialize(request);
  }
  if (request.Method == "notifications/initialized") {
    return std::nullopt;
  }
  if (request.Method == "tools/list") {
    return handleToolsList(request);
  }
  if (request.Method == "tools/call") {
    return handleToolsCall(request);
  }
  return errorResponse(request.ID, kMethodNotFound, "method not found");
}

MCPResponse MCPServer::handleInitialize(const MCPRequest& request) {
  return resultResponse(request.ID, initializeResultJSON());
}

MCPResponse MCPServer::handleToolsList(const MCPRequest& request) {
  return resultResponse(request.ID, ToolsListResultJSON());
}

MCPResponse MCPServer::handleToolsCall(const MCPRequest& request) {
  // Absent params do not decode; null params decode to a call without a name.
  if (!request.Params) {
    return errorResponse(request.ID, kInvalidParams, "invalid params");
  }
  const json::Value& params = *request.Params;
  std::string name;
  const json::Value* args = nullptr;
  if (!params.is_null()) {
    if (!params.is_object()) {
      return errorResponse(request.ID, kInvalidParams, "invalid params");
    }
    for (const auto& [key, value] : params.as_object()) {
      if (EqualFoldASCII(key, "name")) {
        if (!json::ReadString(value, name)) {
          return errorResponse(request.ID, kInvalidParams, "invalid params");
        }
      } else if (EqualFoldASCII(key, "arguments")) {
        args = &value;
      }
    }
  }
  for (const ToolRoute& route : kRoutes) {
    if (route.name != name) {
      continue;
    }
    auto result = route.with_args ? (this->*route.with_args)(args) : (this->*route.without_args)();
    if (!result) {
      return errorResponse(request.ID, kInternalError, result.error().message);
    }
    return resultResponse(request.ID, encodeToolCallResult(*result));
  }
  return errorResponse(request.ID, kInvalidParams, "unknown tool: " + name);
}

Result<void> MCPServer::requireLogin() const {
  if (config_.APIKey.empty()) {
    return Fail("not logged in - run 'wendry login' first");
  }
  return {};
}

}  // namespace wendry
