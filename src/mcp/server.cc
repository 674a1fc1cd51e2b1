/*
 * Turns each input line into at most one output line. Run reads a line and HandleLine decodes it;
 * handleRequest then chooses by method, and handleToolsCall finds the named tool and runs its
 * handler with the server's client and cache. The reply passes through EncodeResponse. A bad line
 * or a failing tool becomes an error response and the loop goes on, while a read or write failure
 * ends it.
 */
#include "mcp/server.h"

#include "base/files.h"
#include "base/line_reader.h"
#include "base/strings.h"

namespace wendry {
namespace {

// A request id is held as a generic value: numbers as doubles, so a number that does not fit
// one fails the request like any other undecodable line.
Result<void> checkID(const json::Value& v) {
  // An id of 1e999, for instance, overflows a double. The request then fails to decode, and
  // HandleLine answers with a parse error under a null id.
  if (const json::Value* number = json::FindNonFiniteNumber(v); number != nullptr) {
    return Fail("number " + number->number_literal() + " out of range", ErrorKind::kBadInput);
  }
  return {};
}

// Goes through the JSON writer so that quotes and line breaks in a message are escaped; a raw line
// break would split the one-line response in two.
std::string quote(std::string_view s) {
  json::Writer w = ToolTextWriter();
  w.String(s);
  return w.Take();
}

MCPResponse errorResponse(json::Value id, int code, std::string message) {
  MCPResponse r;
  r.ID = std::move(id);
  r.Error = MCPError{code, std::move(message)};
  return r;
}

// `result` must already be encoded JSON: EncodeResponse inserts it as it is, without quoting.
MCPResponse resultResponse(json::Value id, std::string result) {
  MCPResponse r;
  r.ID = std::move(id);
  r.Result = std::move(result);
  return r;
}

const std::string& initializeResultJSON() {
  // The lambda runs once, on the first call, and later calls share the string. Declaring
  // listChanged false fits a tool list that is itself encoded once, in the constructor.
  static const std::string text = [] {
    json::Writer w = ToolTextWriter();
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

// The text becomes a JSON string even when it is JSON itself: a handler's {"a":1} travels as
// "{\"a\":1}". isError is fixed at false because a failed handler is answered with an error
// response instead and does not get here.
std::string encodeToolCallResult(std::string_view text) {
  json::Writer w = ToolTextWriter();
  w.BeginObject();
  w.Key("content").BeginArray();
  w.BeginObject().Key("type").String("text").Key("text").String(text).EndObject();
  w.EndArray();
  w.Key("isError").Bool(false);
  w.EndObject();
  return w.Take();
}

}  // namespace

Result<MCPRequest> DecodeRequest(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  MCPRequest request;
  // The empty request has no method, so handleRequest answers it with "method not found" and not
  // with a parse error.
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
      // A null is stored too, which gives the optional a value. handleToolsCall relies on this to
      // tell null params from absent ones. Members with other keys are ignored.
      request.Params = std::move(value);
    }
  }
  return request;
}

std::string EncodeResponse(const MCPResponse& response) {
  // The id goes back as the client sent it, after its round trip through a generic value: an
  // object's keys sorted with the last of repeated keys kept, numbers in shortest form.
  json::Writer id = ToolTextWriter();
  id.WriteValue(response.ID, true);
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.str();
  // A response carries an error or a result, and the error wins if both are set. An unknown method
  // under id 1 gives {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not
  // found"}}.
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

MCPServer::MCPServer(Config config, Cache cache, std::span<const Tool> tools)
    : client_(std::move(config)),
      cache_(std::move(cache)),
      tools_(tools),
      tools_list_json_(ToolsListResultJSON(tools)) {}

MCPServer MCPServer::New() {
  // The two loads are independent: a configuration that fails to load does not cost the cache, nor
  // the other way round. The errors themselves are dropped here.
  auto config = LoadConfig();
  auto cache = LoadCache();
  return MCPServer(config ? std::move(*config) : Config{}, cache ? std::move(*cache) : NewCache());
}

Result<void> MCPServer::Run(int in_fd, int out_fd) {
  LineReader reader(in_fd, kMCPInitialLineBuffer, kMCPMaxLine);
  const std::string out_name = out_fd == 1 ? "/dev/stdout" : "fd " + std::to_string(out_fd);
  std::string line;
  // Strictly one line at a time: the next line is read only once this one is answered.
  for (;;) {
    // Next has three outcomes: an error, false at the end of the input, and true with a line to
    // handle.
    auto more = reader.Next(line);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return {};
    }
    std::string answer = HandleLine(line);
    // "" can safely stand for no answer, since EncodeResponse returns at least its fixed opening
    // text.
    if (answer.empty()) {
      continue;
    }
    // The client will never see this answer nor any later one: serving on is pointless.
    if (auto r = WriteAll(out_fd, answer, out_name); !r) {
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
    // The id is null even if the line had a readable one, because a failed decode returns no
    // request to take it from.
    return EncodeResponse(errorResponse(json::Value::Null(), kParseError, "parse error"));
  }
  auto response = handleRequest(*request);
  if (!response) {
    return "";
  }
  return EncodeResponse(*response);
}

std::optional<MCPResponse> MCPServer::handleRequest(const MCPRequest& request) {
  // Method names are compared exactly, unlike the member keys, which match in either case.
  if (request.Method == "initialize") {
    return resultResponse(request.ID, initializeResultJSON());
  }
  if (request.Method == "notifications/initialized") {
    return std::nullopt;
  }
  if (request.Method == "tools/list") {
    return resultResponse(request.ID, tools_list_json_);
  }
  if (request.Method == "tools/call") {
    return handleToolsCall(request);
  }
  return errorResponse(request.ID, kMethodNotFound, "method not found");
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
        // Points into request.Params, which outlives the handler call below. It stays null when no
        // arguments were sent, and the last of repeated members counts.
        args = &value;
      }
    }
  }
  // Tool names must match exactly. Null params leave `name` empty, so they normally run through
  // the loop to the "unknown tool" error.
  for (const Tool& tool : tools_) {
    if (tool.Name != name) {
      continue;
    }
    // The context refers to the server's own cache, which cannot be copied, so what one call
    // stores is still there for the next.
    ToolContext context{client_, cache_};
    auto text = tool.Handler(context, args);
    if (!text) {
      return errorResponse(request.ID, kInternalError, text.error().message);
    }
    return resultResponse(request.ID, encodeToolCallResult(*text));
  }
  return errorResponse(request.ID, kInvalidParams, "unknown tool: " + name);
}

}  // namespace wendry
