/*
 * Builds the tools/list reply and supplies the helpers for reading tool arguments and writing tool
 * results. ToolCatalogue joins the project and sync tables, and ToolsListResultJSON turns such a
 * span into text through writeTool. The list writer and ToolTextWriter both take their settings
 * from wireOptions, so a change to escaping there reaches the list and the tool results alike.
 */
#include "mcp/tools.h"

#include "base/json.h"

#include <algorithm>

namespace wendry {
namespace {

// Everything the server writes escapes U+2028 and U+2029 as well, so clients that embed the
// text in JavaScript read it unchanged.
json::WriterOptions wireOptions() {
  json::WriterOptions options;
  options.escape_line_separators = true;
  return options;
}

void writeTool(json::Writer& w, const Tool& tool) {
  w.BeginObject();
  w.Key("name").String(tool.Name);
  w.Key("description").String(tool.Description);
  w.Key("inputSchema").BeginObject();
  w.Key("type").String("object");
  // The properties form a map, so they go out sorted by name whatever the declared order.
  std::vector<const Property*> props;
  // Sorting pointers copies no strings and leaves the tool's own table in its declared order.
  for (const Property& p : tool.Properties) {
    props.push_back(&p);
  }
  std::sort(props.begin(), props.end(),
            [](const Property* a, const Property* b) { return a->Name < b->Name; });
  w.Key("properties").BeginObject();
  for (const Property* p : props) {
    w.Key(p->Name).BeginObject();
    w.Key("type").String(p->Type);
    w.Key("description").String(p->Description);
    w.EndObject();
  }
  w.EndObject();
  if (!tool.Required.empty()) {
    w.Key("required").BeginArray();
    for (const std::string& r : tool.Required) {
      w.String(r);
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

Result<const APIClient*> ToolContext::Service() const {
  if (client.config().APIKey.empty()) {
    return Fail("not logged in - run 'wendry login' first");
  }
  // This points at the context's own client, so the caller must not delete it.
  return &client;
}

std::span<const Tool> ToolCatalogue() {
  // Built on the first call and kept until the program ends, so returned spans stay valid. Begin
  // and end come from separate calls, so ProjectTools and SyncTools must each return the same
  // storage every time.
  static const std::vector<Tool> tools = [] {
    std::vector<Tool> all(ProjectTools().begin(), ProjectTools().end());
    all.insert(all.end(), SyncTools().begin(), SyncTools().end());
    return all;
  }();
  return tools;
}

std::string ToolsListResultJSON(std::span<const Tool> tools) {
  json::Writer w(wireOptions());
  w.BeginObject();
  w.Key("tools").BeginArray();
  for (const Tool& tool : tools) {
    writeTool(w, tool);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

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
  return json::Writer(wireOptions());
}

}  // namespace wendry
