// The `status` command: which of the local session logs the service holds, which are not
// synced yet, and which it refused and why. The local side is exactly what `sync` would
// register: its own scan, paths and sizes.
#include "base/io.h"
#include "base/json.h"
#include "base/options.h"
#include "base/terminal.h"
#include "claude/settings.h"
#include "commands/handlers.h"
#include "config/config.h"
#include "service/api_client.h"
#include "service/sync.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wendry {
namespace {

// Past this many, the logs not yet synced are counted rather than listed.
constexpr size_t kListedNotSynced = 20;

struct LocalState {
  std::string path;
  int64_t size = 0;
  bool changed = false;  // registered on the service at another size
  std::string reason;    // why the service refused it
  std::optional<int64_t> mtime_seconds;  // when the scan found it
};

struct Status {
  size_t on_service = 0;
  std::vector<LocalState> not_synced;
  std::vector<LocalState> refused;
};

// Compare what sync would register with what the service holds, by path and size.
Status Compare(const SyncScan& local, const std::vector<ServiceFile>& remote) {
  std::unordered_map<std::string_view, const ServiceFile*> by_path;
  for (const ServiceFile& f : remote) {
    by_path[f.Path] = &f;
  }
  Status status;
  for (size_t i = 0; i < local.inputs.size(); ++i) {
    const SyncFileInput& file = local.inputs[i];
    auto it = by_path.find(file.Path);
    LocalState state{file.Path, file.Size, false, "", local.logs[i].mtime_seconds};
    if (it == by_path.end()) {
      status.not_synced.push_back(std::move(state));
      continue;
    }
    const ServiceFile& held = *it->second;
    if (held.Size != file.Size) {
      // The log grew (or shrank) since it was registered: the next sync offers it again,
      // whatever the service made of the older size.
      state.changed = true;
      status.not_synced.push_back(std::move(state));
    } else if (held.State == "uploaded") {
      ++status.on_service;
    } else if (held.State == "refused") {
      state.reason = held.Reason.empty() ? "no reason given" : held.Reason;
      status.refused.push_back(std::move(state));
    } else {
      status.not_synced.push_back(std::move(state));
    }
  }
  return status;
}

std::string StatusJSON(const Status& s) {
  json::Writer w(json::Indented());
  w.BeginObject();
  w.Key("on_service").Int(static_cast<int64_t>(s.on_service));
  w.Key("not_synced").BeginArray();
  for (const LocalState& f : s.not_synced) {
    w.BeginObject();
    w.Key("path").String(f.path);
    w.Key("size").Int(f.size);
    w.Key("changed").Bool(f.changed);
    w.EndObject();
  }
  w.EndArray();
  w.Key("refused").BeginArray();
  for (const LocalState& f : s.refused) {
    w.BeginObject();
    w.Key("path").String(f.path);
    w.Key("size").Int(f.size);
    w.Key("reason").String(f.reason);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

std::string StatusText(const Status& s) {
  size_t changed = 0;
  for (const LocalState& f : s.not_synced) {
    changed += f.changed ? 1 : 0;
  }
  std::string out =
      fmt::format("{} logs on the service, {} not yet synced", s.on_service, s.not_synced.size());
  if (changed > 0) {
    out += fmt::format(" ({} changed since)", changed);
  }
  out += fmt::format(", {} refused\n", s.refused.size());
  if (!s.refused.empty()) {
    out += "\nRefused:\n";
    for (const LocalState& f : s.refused) {
      out += fmt::format("  {}: {}\n", f.path, f.reason);
    }
  }
  if (!s.not_synced.empty()) {
    out += "\nNot yet synced:\n";
    for (size_t i = 0; i < s.not_synced.size() && i < kListedNotSynced; ++i) {
      const LocalState& f = s.not_synced[i];
      out += fmt::format("  {}{}\n", f.path, f.changed ? " (changed since)" : "");
    }
    if (s.not_synced.size() > kListedNotSynced) {
      out += fmt::format("  ... and {} more\n", s.not_synced.size() - kListedNotSynced);
    }
    out += "Run 'wendry sync' to upload them.\n";
  }
  return out;
}

}  // namespace

int runStatus(Args args) {
  bool as_json = false;
  OptionParser parser("status");
  parser.Bool("json", &as_json, "Output as JSON");
  parser.Operands("the path", "PATH");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  auto fail = [](const Error& e) {
    std::fflush(stdout);
    PrintShown(stderr, "Error: {}\n", e.message);
    return 1;
  };
  auto client = APIClient::New();
  if (!client) {
    return fail(client.error());
  }
  // The service first: a refused key fails at once, before thousands of logs are read.
  auto remote = client->ListFiles();
  if (!remote) {
    return fail(remote.error());
  }
  std::string path = parser.Args().empty() ? std::string() : parser.Args()[0];
  auto files = FindSessionFiles(path);
  if (!files) {
    return fail(files.error().Wrap("failed to find session files"));
  }
  SyncScan scan = ScanForSync(*files, /*redact=*/true);
  for (const std::string& warning : scan.warnings) {
    WriteShown(stderr, warning);
  }
  Status status = Compare(scan, *remote);
  std::string out = as_json ? StatusJSON(status) : StatusText(status);
  if (as_json) {
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    // Logs the service lacks that Claude Code is about to delete are worth a word.
    std::vector<int64_t> not_held;
    for (const auto* list : {&status.not_synced, &status.refused}) {
      for (const LocalState& f : *list) {
        if (f.mtime_seconds) {
          not_held.push_back(*f.mtime_seconds);
        }
      }
    }
    if (auto claude_dir = GetClaudeDir(); claude_dir && !not_held.empty()) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      out += CleanupWarning(*claude_dir, not_held, now);
    }
    WriteShown(stdout, out);
  }
  if (auto r = FlushStdout(); !r) {
    return fail(r.error());
  }
  return 0;
}

}  // namespace wendry
