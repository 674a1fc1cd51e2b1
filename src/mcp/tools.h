// The MCP server's tool catalogue: the ten tools it offers, their descriptions and input
// schemas, in the order tools/list serves them.
#pragma once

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

struct Tool {
  std::string Name;
  std::string Description;
  std::vector<Property> Properties;   // written as an object with keys in byte order
  std::vector<std::string> Required;  // in this order; left out when empty
};

// Return the ten tools in the order they are served.
std::span<const Tool> ToolCatalogue();

// Return the compact JSON of the tools/list result, {"tools":[...]}, built once.
const std::string& ToolsListResultJSON();

}  // namespace wendry
