// The plugin's registration with Claude Code: the input as the user's settings.json, into
// which the hooks are put (twice, to see that the second time changes nothing), and as the
// plugin's .mcp.json, whose servers are registered through a `claude` that is not on PATH.
#include "base/json.h"
#include "claude/settings.h"
#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

std::string claude_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  claude_dir = wendry::fuzz::IsolateEnvironment() + "/.claude";
  std::filesystem::create_directories(claude_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wendry::fuzz::Check;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
    return -1;
  }
  const std::string settings = claude_dir + "/settings.json";
  // A path that needs quoting for the shell, and one that does not.
  const std::string scripts_dirs[] = {claude_dir + "/wendry-scripts", claude_dir + "/it's here"};
  for (const std::string& scripts : scripts_dirs) {
    wendry::fuzz::WriteFileOrDie(settings, input);
    if (!wendry::installHooks(claude_dir, scripts)) {
      Check(wendry::fuzz::ReadFileOrEmpty(settings) == input, "failed install changed settings");
      continue;
    }
    std::string once = wendry::fuzz::ReadFileOrEmpty(settings);
    auto parsed = wendry::json::Parse(once);
    Check(parsed && parsed->is_object(), "written settings are not a JSON object");
    Check(wendry::installHooks(claude_dir, scripts).has_value(), "second install failed");
    Check(wendry::fuzz::ReadFileOrEmpty(settings) == once, "second install changed settings");
  }

  const std::string mcp_json = claude_dir + "/.mcp.json";
  wendry::fuzz::WriteFileOrDie(mcp_json, input);
  (void)wendry::installMCPConfig(mcp_json);
  return 0;
}
