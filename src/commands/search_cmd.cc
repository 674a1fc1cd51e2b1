// The `search` command: the messages of every local session log (sub-agents' included) whose
// text holds a literal or a regular expression, newest session first.
#include "base/io.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/memory_policy.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/terminal.h"
#include "base/time.h"
#include "commands/handlers.h"
#include "commands/transcript_flows.h"
#include "config/config.h"
#include "session/find_files.h"
#include "session/search.h"

#include <fmt/core.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

constexpr std::string_view kSearchUsage =
    "Usage: wendry search [options] TEXT [PATH]\n"
    "       wendry search [options] -e REGEX [PATH]\n";

struct SearchOptions {
  std::string role;
  std::string project;
  std::string since;
  bool json = false;
  bool ignore_case = false;
  std::string regex;
};

// SGR codes of our own, as the transcript colours the same things.
constexpr std::string_view kFileColor = "35";
constexpr std::string_view kNumberColor = "32";
constexpr std::string_view kDim = "2";
constexpr std::string_view kMatchColor = "1;31";

std::string_view roleColor(std::string_view role) {
  if (role == "user") {
    return "1;32";
  }
  if (role == "assistant") {
    return "1;34";
  }
  return "1;36";
}

// Return the time `text` names: a day (YYYY-MM-DD, from its start in UTC) or an RFC 3339 time.
std::optional<Time> parseSince(const std::string& text) {
  if (auto t = ParseDay(text); t) {
    return t;
  }
  if (auto t = ParseRFC3339(text); t) {
    return *t;
  }
  return std::nullopt;
}

// Return the name Claude Code gives the directory of a project's logs: its path with every
// character other than a letter, a digit or "-" turned into "-".
std::string projectDirName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      c = '-';
    }
  }
  return out;
}

// Return the project directory of the log at `file` found below `root`: the first directory
// below the root, or the root itself for a log directly in it.
std::string_view projectOf(std::string_view file, std::string_view root) {
  std::string_view rest = file.substr(std::min(root.size(), file.size()));
  while (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    return rest.substr(0, slash);
  }
  std::string_view dir = root;
  while (!dir.empty() && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  size_t last = dir.rfind('/');
  return last == std::string_view::npos ? dir : dir.substr(last + 1);
}

// Return the project directory of the log `file` named alone: the directory holding it, or
// for a sub-agent's log (<session>/subagents/agent-*.jsonl) the one holding its session's.
std::string_view projectOfFile(std::string_view file) {
  std::string_view dir =
      file.substr(0, file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/'));
  if (dir.ends_with("/subagents")) {
    dir = dir.substr(0, dir.rfind('/'));
    dir = dir.substr(0, dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/'));
  }
  size_t last = dir.rfind('/');
  return last == std::string_view::npos ? dir : dir.substr(last + 1);
}

// Whether the project directory `dir` is the project `name` names: the directory's own name,
// the project's whole path, or its last components ("my-app" or "src/my-app" for
// "-home-me-src-my-app").
bool isProject(std::string_view dir, std::string_view name) {
  std::string want = projectDirName(name);
  if (dir == want || name.starts_with('/')) {
    return dir == want;  // a whole path names one project
  }
  return dir.size() > want.size() && dir.ends_with(want) &&
         (want.front() == '-' || dir[dir.size() - want.size() - 1] == '-');
}

// Writes the hits as lines of text, coloured and made inert at a terminal.
class TextOut {
 public:
  explicit TextOut(bool terminal)
      : inert_(terminal), color_(terminal && ColorWanted(STDOUT_FILENO)) {}

  bool Hit(const std::string& file, const MessageHit& h) {
    styled(kFileColor, file);
    line_ += ':';
    styled(kNumberColor, std::to_string(h.message));
    line_ += "  ";
    styled(kDim, h.time.IsZero() ? std::string("-") : FormatRFC3339(h.time, true));
    line_ += "  ";
    styled(roleColor(h.role), h.role);
    line_ += "  ";
    size_t at = 0;
    for (const TextMatch& m : h.matches) {
      log(std::string_view(h.snippet).substr(at, m.begin - at));
      styled(kMatchColor, std::string_view(h.snippet).substr(m.begin, m.end - m.begin));
      at = m.end;
    }
    log(std::string_view(h.snippet).substr(at));
    line_ += '\n';
    size_t written = std::fwrite(line_.data(), 1, line_.size(), stdout);
    bool ok = written == line_.size();
    line_.clear();
    return ok;
  }

 private:
  void log(std::string_view text) {
    if (inert_) {
      AppendEscapedControls(line_, text);
    } else {
      line_ += text;
    }
  }
  void styled(std::string_view sgr, std::string_view text) {
    if (color_) {
      line_ += "\x1b[";
      line_ += sgr;
      line_ += 'm';
    }
    log(text);
    if (color_) {
      line_ += "\x1b[0m";
    }
  }

  bool inert_;
  bool color_;
  std::string line_;
};

void writeHitJSON(json::Writer& w, const std::string& file, const std::string& session_id,
                  const MessageHit& h) {
  w.BeginObject();
  w.Key("file").String(file);
  if (!session_id.empty()) {
    w.Key("session_id").String(session_id);
  }
  w.Key("message").Int(static_cast<int64_t>(h.message));
  if (!h.time.IsZero()) {
    w.Key("time").TimeValue(h.time);
  }
  w.Key("role").String(h.role);
  w.Key("snippet").String(h.snippet);
  w.Key("matches").BeginArray();
  for (const TextMatch& m : h.matches) {
    w.BeginObject();
    w.Key("start").Int(static_cast<int64_t>(m.begin));
    w.Key("end").Int(static_cast<int64_t>(m.end));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

int runSearchCmd(Args args) {
  SearchOptions o;
  OptionParser parser("search");
  parser.String("role", &o.role, "Only messages of this role: user, assistant or tool");
  parser.String("project", &o.project,
                "Only sessions of this project (its directory name, path or last part)");
  parser.String("since", &o.since, "Only messages from this day (YYYY-MM-DD) or time on");
  parser.Bool("json", &o.json, "Output the hits as JSON");
  parser.Bool("i", &o.ignore_case, "Match letters whatever their case");
  parser.String("e", &o.regex, "Search for this POSIX extended regular expression");
  parser.Operands("the text and path", "TEXT [PATH]");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  const std::vector<std::string>& operands = parser.Args();
  SearchQuery query;
  query.ignore_case = o.ignore_case;
  size_t path_at = 1;
  if (!o.regex.empty()) {
    query.pattern = o.regex;
    query.regex = true;
    path_at = 0;
  } else if (!operands.empty()) {
    query.pattern = operands[0];
  }
  if (query.pattern.empty() || operands.size() > path_at + 1) {
    fmt::print(stderr, "{}", kSearchUsage);
    return 2;
  }
  SearchFilter filter;
  if (!o.role.empty() && o.role != "user" && o.role != "assistant" && o.role != "tool") {
    PrintShown(stderr, "Error: --role must be user, assistant or tool, not {}\n", o.role);
    return 2;
  }
  filter.role = o.role;
  if (!o.since.empty()) {
    filter.since = parseSince(o.since);
    if (!filter.since) {
      PrintShown(stderr, "Error: --since takes a day (2025-01-31) or an RFC 3339 time, not {}\n",
                 o.since);
      return 2;
    }
  }
  if (auto compiled = SearchMatcher::Compile(query); !compiled) {
    PrintShown(stderr, "Error: {}\n", compiled.error().message);
    return 2;
  }

  std::string root;
  if (operands.size() > path_at) {
    root = operands[path_at];
  } else {
    auto claude_dir = GetClaudeDir();
    if (!claude_dir) {
      PrintShown(stderr, "Error: {}\n", claude_dir.error().message);
      return 1;
    }
    root = *claude_dir + "/projects";
  }
  auto found = findJSONLFiles(root);
  if (!found) {
    PrintShown(stderr, "Error finding session files: {}\n", found.error().message);
    return 1;
  }
  std::vector<std::string> files;
  for (std::string& f : *found) {
    std::string_view project = f == root ? projectOfFile(f) : projectOf(f, root);
    if (o.project.empty() || isProject(project, o.project)) {
      files.push_back(std::move(f));
    }
  }
  sortFilesByModTime(files);
  // A long tool result is copied whole from its line to be searched; its copies should not
  // outlive it in memory.
  MapLargeBlocks(kInitialLineBuffer);

  bool terminal = IsTerminal(STDOUT_FILENO);
  std::optional<json::Writer> writer;
  if (o.json) {
    writer.emplace(json::Indented());
    writer->StreamTo([](std::string_view chunk) { return WriteStdout(chunk); });
    writer->BeginArray();
  }
  TextOut text(terminal);
  bool any_hit = false;
  bool failed = false;
  bool write_failed = false;
  SearchLogs(files, query, filter, [&](size_t i, Result<LogHits>&& r) {
    if (!r) {
      std::fflush(stdout);
      PrintShown(stderr, "Warning: failed to search {}: {}\n", files[i], r.error().message);
      std::fflush(stderr);
      failed = true;
      return true;
    }
    for (const MessageHit& h : r->hits) {
      any_hit = true;
      if (writer) {
        writeHitJSON(*writer, files[i], r->session_id, h);
      } else if (!text.Hit(files[i], h)) {
        write_failed = true;
        return false;
      }
    }
    return true;
  });
  Result<void> flushed;
  if (writer) {
    writer->EndArray();
    flushed = writer->Flush();
    if (flushed) {
      flushed = WriteStdout("\n");
    }
  } else {
    flushed = FlushStdout();
  }
  if (!flushed || write_failed) {
    fmt::print(stderr, "Error writing results: {}\n",
               flushed ? "write /dev/stdout failed" : flushed.error().message);
    return 1;
  }
  return any_hit && !failed ? 0 : 1;
}

}  // namespace wendry
