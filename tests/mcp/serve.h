// Driving an MCPServer in-process: input from a temporary file, answers into another.
#pragma once

#include "mcp/server.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace wendry::testing {

struct Served {
  Result<void> status;
  std::string out;
};

inline Served Serve(MCPServer& server, std::string_view input) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  Served served{server.Run(fileno(in), fileno(out)), ""};
  std::rewind(out);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) {
    served.out.append(buf, n);
  }
  std::fclose(in);
  std::fclose(out);
  return served;
}

// Call tool `name` with `arguments_json` ("" sends no arguments member). Return the text of
// a successful answer, or "error <code>: <message>".
inline std::string CallTool(MCPServer& server, std::string_view name,
                            std::string_view arguments_json) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)";
  line += json::Quote(name);
  if (!arguments_json.empty()) {
    line += R"(,"arguments":)";
    line += arguments_json;
  }
  line += "}}";
  std::string answer = server.HandleLine(line);
  auto v = json::Parse(answer);
  if (!v) {
    return "undecodable answer: " + answer;
  }
  if (const json::Value* error = v->Find("error")) {
    return "error " + error->Find("code")->number_literal() + ": " +
           error->Find("message")->as_string();
  }
  const json::Value* result = v->Find("result");
  if (result == nullptr || result->Find("isError") == nullptr ||
      result->Find("isError")->as_bool()) {
    return "unexpected answer: " + answer;
  }
  return result->Find("content")->as_array().at(0).Find("text")->as_string();
}

}  // namespace wendry::testing
