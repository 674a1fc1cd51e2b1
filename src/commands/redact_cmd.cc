// The `redact` command: show which secrets `sync` would remove from the logs before uploading
// them, by file, line, kind and fingerprint, never the secrets themselves.
#include "base/json.h"
#include "base/options.h"
#include "base/terminal.h"
#include "commands/handlers.h"
#include "config/config.h"
#include "session/find_files.h"
#include "session/redact.h"

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wendry {
namespace {

Result<void> runRedact(const std::string& path, bool as_json) {
  std::string base = path;
  if (base.empty()) {
    auto claude_dir = GetClaudeDir();
    if (!claude_dir) {
      return std::unexpected(claude_dir.error());
    }
    base = *claude_dir + "/projects";
  }
  auto files = findJSONLFiles(base);
  if (!files) {
    return std::unexpected(files.error().Wrap("failed to find session files"));
  }
  json::Writer w;
  w.BeginArray();
  std::string text;
  SecretCounts counts;
  size_t files_with_secrets = 0;
  for (const std::string& file : *files) {
    auto found = FindSecretsInLog(file);
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!found->empty()) {
      ++files_with_secrets;
    }
    for (const FoundSecret& f : *found) {
      ++counts.ByKind[static_cast<size_t>(f.Kind)];
      w.BeginObject()
          .Key("path")
          .String(file)
          .Key("line")
          .Int(f.Line)
          .Key("kind")
          .String(SecretKindName(f.Kind))
          .Key("fingerprint")
          .String(f.Fingerprint)
          .EndObject();
      text += fmt::format("{}:{}: {} {}\n", file, f.Line, SecretKindName(f.Kind), f.Fingerprint);
    }
  }
  w.EndArray();
  if (as_json) {
    fmt::print("{}\n", w.Take());
    return {};
  }
  if (files_with_secrets == 0) {
    text += "No secrets found\n";
  } else {
    text += fmt::format("{} in {} file{}\n", DescribeSecrets(counts), files_with_secrets,
                        files_with_secrets == 1 ? "" : "s");
  }
  WriteShown(stdout, text);
  return {};
}

}  // namespace

int runRedactCmd(Args args) {
  bool as_json = false;
  OptionParser parser("redact");
  parser.Bool("json", &as_json, "Output as JSON");
  parser.Operands("the path", "PATH");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  std::string path = parser.Args().empty() ? std::string() : parser.Args()[0];
  // Finding secrets is not a failure: the status is 0 whatever was found, 1 only when the
  // logs could not be read, as for every command.
  if (auto r = runRedact(path, as_json); !r) {
    std::fflush(stdout);
    PrintShown(stderr, "Error: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

}  // namespace wendry
