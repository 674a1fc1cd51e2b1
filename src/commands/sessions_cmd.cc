// The `sessions` command: list the sessions synced to the service, search them, show one
// with the transcript's renderer, or delete some.
#include "base/error.h"
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/memory_policy.h"
#include "base/options.h"
#include "base/progress.h"
#include "base/terminal.h"
#include "base/time.h"
#include "commands/handlers.h"
#include "commands/transcript_show.h"
#include "service/api_client.h"
#include "session/transcript.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

constexpr std::string_view kSessionsUsage =
    "wendry sessions - Your sessions on the service\n"
    "\n"
    "Usage:\n"
    "  wendry sessions [options] [QUERY]\n"
    "  wendry sessions <command> [options]\n"
    "\n"
    "Commands:\n"
    "  list      List your sessions, newest first, or search them for QUERY (the default)\n"
    "  show      Print one session as a transcript\n"
    "  rm        Delete sessions from the service\n"
    "\n"
    "Examples:\n"
    "  wendry sessions --since 2025-01-01\n"
    "  wendry sessions \"race condition\"\n"
    "  wendry sessions show 3f2a9c\n"
    "  wendry sessions rm 3f2a9c 77b0e1\n";

// The service's largest page of sessions and of search hits.
constexpr int64_t kMaxSessionPage = 500;
constexpr int64_t kMaxSearchHits = 200;

// The highlight of a search match at a terminal, in place of the service's marks.
constexpr std::string_view kMatchOpen = "\u00ab";
constexpr std::string_view kMatchClose = "\u00bb";
constexpr std::string_view kHighlightOn = "\x1b[1;33m";
constexpr std::string_view kHighlightOff = "\x1b[0m";

struct ListOptions {
  bool json = false;
  std::string project;
  std::string since;
  int64_t limit = 0;
};

void PrintError(const Error& error) {
  std::fflush(stdout);
  PrintShown(stderr, "Error: {}\n", error.message);
}

int WriteOrReport(std::string_view text) {
  if (auto r = WriteStdout(text); !r) {
    PrintError(r.error());
    return 1;
  }
  return 0;
}

bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') {
    return false;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// Text that must stay on one line: line breaks and tabs become spaces.
std::string OneLine(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return out;
}

// "2025-01-15 10:30" in the zone the date was written in; the text as it is when it is no
// RFC 3339 time.
std::string ShortDate(const std::string& date) {
  auto t = ParseRFC3339(date);
  return t ? FormatDateHHMM(*t) : date;
}

// "950", "12.3k", "4.5M".
std::string ShortCount(int64_t n) {
  if (n < 1000) {
    return std::to_string(n);
  }
  if (n < 1000000) {
    return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
  }
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
}

int64_t Tokens(const SessionRecord& s) {
  return s.InputTokens + s.OutputTokens;
}

// `text` (already inert) cut to `columns` display columns, with "…" where it was cut.
std::string Cut(const std::string& text, size_t columns) {
  if (DisplayColumns(text) <= columns) {
    return text;
  }
  if (columns == 0) {
    return "";
  }
  return text.substr(0, FitColumns(text, columns - 1)) + "\u2026";
}

// `text` followed by spaces up to `columns` display columns.
std::string Pad(const std::string& text, size_t columns) {
  size_t used = DisplayColumns(text);
  return text + std::string(columns > used ? columns - used : 0, ' ');
}

// The table a person at a terminal sees: a heading, then one row per session, the title cut
// so that each row fits the window.
std::string SessionTable(const std::vector<SessionRecord>& sessions) {
  constexpr size_t kProjectColumns = 28;
  constexpr size_t kModelColumns = 20;
  constexpr size_t kMinTitleColumns = 12;
  struct Row {
    std::string id, date, project, title, model, tokens, size;
  };
  std::vector<Row> rows = {{"ID", "DATE", "PROJECT", "TITLE", "MODEL", "TOKENS", "SIZE"}};
  for (const SessionRecord& s : sessions) {
    rows.push_back({EscapeControls(OneLine(s.ID)), EscapeControls(OneLine(ShortDate(s.Date))),
                    Cut(EscapeControls(OneLine(s.Project)), kProjectColumns),
                    EscapeControls(OneLine(s.Title)),
                    Cut(EscapeControls(OneLine(s.Model)), kModelColumns), ShortCount(Tokens(s)),
                    HumanBytes(s.Size)});
  }
  size_t id = 0, date = 0, project = 0, title = 0, model = 0, tokens = 0, size = 0;
  for (const Row& r : rows) {
    id = std::max(id, DisplayColumns(r.id));
    date = std::max(date, DisplayColumns(r.date));
    project = std::max(project, DisplayColumns(r.project));
    title = std::max(title, DisplayColumns(r.title));
    model = std::max(model, DisplayColumns(r.model));
    tokens = std::max(tokens, DisplayColumns(r.tokens));
    size = std::max(size, DisplayColumns(r.size));
  }
  // Two spaces between columns; the title takes what the others leave of the window.
  size_t others = id + date + project + model + tokens + size + 6 * 2;
  size_t window = TerminalColumns(STDOUT_FILENO);
  title = std::min(title, std::max(kMinTitleColumns, window > others ? window - others : 0));
  std::string out;
  for (const Row& r : rows) {
    out += Pad(r.id, id) + "  " + Pad(r.date, date) + "  " + Pad(r.project, project) + "  " +
           Pad(Cut(r.title, title), title) + "  " + Pad(r.model, model) + "  " +
           std::string(tokens - DisplayColumns(r.tokens), ' ') + r.tokens + "  " +
           std::string(size - DisplayColumns(r.size), ' ') + r.size;
    while (!out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    out += '\n';
  }
  return out;
}

// The form for a pipe: one line per session, its fields separated by tabs, numbers whole.
std::string SessionLines(const std::vector<SessionRecord>& sessions) {
  std::string out;
  for (const SessionRecord& s : sessions) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", OneLine(s.ID), OneLine(s.Date),
                       OneLine(s.Project), OneLine(s.Title), OneLine(s.Model), Tokens(s), s.Size);
  }
  return out;
}

// A snippet for a terminal: inert, with the marked match highlighted where colour is
// wanted (the marks stay where it is not).
std::string ShownSnippet(const std::string& snippet, bool color) {
  std::string text = EscapeControls(OneLine(snippet));
  if (!color) {
    return text;
  }
  std::string out;
  bool open = false;
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = std::string_view(text).substr(i);
    if (!open && rest.starts_with(kMatchOpen)) {
      out += kHighlightOn;
      open = true;
      i += kMatchOpen.size();
    } else if (open && rest.starts_with(kMatchClose)) {
      out += kHighlightOff;
      open = false;
      i += kMatchClose.size();
    } else {
      out += text[i++];
    }
  }
  if (open) {
    out += kHighlightOff;
  }
  return out;
}

// A snippet for a pipe: the marks taken out, so that the text reads as the session has it.
std::string PlainSnippet(const std::string& snippet) {
  std::string out;
  std::string_view text = snippet;
  while (!text.empty()) {
    if (text.starts_with(kMatchOpen)) {
      text.remove_prefix(kMatchOpen.size());
    } else if (text.starts_with(kMatchClose)) {
      text.remove_prefix(kMatchClose.size());
    } else {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return OneLine(out);
}

template <typename T>
std::string RecordsJSON(const std::vector<T>& records, void (*write)(json::Writer&, const T&)) {
  json::Writer w(json::Indented());
  w.BeginArray();
  for (const T& r : records) {
    write(w, r);
  }
  w.EndArray();
  return w.Take() + "\n";
}

// Fetch the sessions, following the service's cursors to the last page or until `limit`
// (when positive) sessions have come.
Result<std::vector<SessionRecord>> FetchSessions(const APIClient& client, const ListOptions& o) {
  std::vector<SessionRecord> all;
  SessionQuery query;
  query.Project = o.project;
  query.Since = o.since;
  while (true) {
    int64_t wanted = kMaxSessionPage;
    if (o.limit > 0) {
      wanted = std::min(wanted, o.limit - static_cast<int64_t>(all.size()));
    }
    query.Limit = wanted;
    auto page = client.ListSessions(query);
    if (!page) {
      return std::unexpected(page.error());
    }
    for (SessionRecord& s : page->Sessions) {
      all.push_back(std::move(s));
    }
    if (o.limit > 0 && static_cast<int64_t>(all.size()) >= o.limit) {
      all.resize(static_cast<size_t>(o.limit));
      break;
    }
    if (page->Next.empty()) {
      break;
    }
    // A service that hands back the cursor it was given would be asked forever.
    if (page->Next == query.Cursor) {
      return Fail("the service returned the same page cursor twice");
    }
    query.Cursor = std::move(page->Next);
  }
  return all;
}

int RunSearch(const APIClient& client, const std::string& text, const ListOptions& o) {
  auto hits = client.Search(text, o.project, std::min(o.limit, kMaxSearchHits));
  if (!hits) {
    PrintError(hits.error());
    return 1;
  }
  if (o.json) {
    return WriteOrReport(RecordsJSON(*hits, WriteSearchHit));
  }
  if (hits->empty()) {
    return WriteOrReport("No matches found.\n");
  }
  std::string out;
  if (IsTerminal(STDOUT_FILENO)) {
    bool color = ColorWanted(STDOUT_FILENO);
    for (const SearchHit& h : *hits) {
      out += fmt::format("{}  {}  {}\n    {}\n", EscapeControls(OneLine(h.SessionID)),
                         EscapeControls(OneLine(ShortDate(h.Time))),
                         EscapeControls(OneLine(h.Role)), ShownSnippet(h.Snippet, color));
    }
  } else {
    for (const SearchHit& h : *hits) {
      out += fmt::format("{}\t{}\t{}\t{}\n", OneLine(h.SessionID), OneLine(h.Time), OneLine(h.Role),
                         PlainSnippet(h.Snippet));
    }
  }
  return WriteOrReport(out);
}

int RunList(Args args, const std::string& name) {
  ListOptions o;
  OptionParser parser(name);
  parser.Bool("json", &o.json, "Output as JSON");
  parser.String("project", &o.project, "Only the sessions of this project");
  parser.String("since", &o.since, "Only the sessions from this day on (YYYY-MM-DD, UTC)");
  parser.Int("limit", &o.limit,
             "Show at most N sessions (default: all), or N search matches (default 50, at "
             "most 200)");
  parser.Operands("the query", "QUERY");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (!o.since.empty() && !IsDate(o.since)) {
    PrintShown(stderr, "Error: --since takes a date as YYYY-MM-DD, not \"{}\"\n", o.since);
    return 2;
  }
  if (o.limit < 0) {
    fmt::print(stderr, "Error: --limit must not be negative\n");
    return 2;
  }
  std::string query;
  for (const std::string& word : parser.Args()) {
    query += (query.empty() ? "" : " ") + word;
  }
  if (!query.empty() && !o.since.empty()) {
    fmt::print(stderr, "Error: --since applies to the list, not to a search\n");
    return 2;
  }
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  if (!query.empty()) {
    return RunSearch(*client, query, o);
  }
  auto sessions = FetchSessions(*client, o);
  if (!sessions) {
    PrintError(sessions.error());
    return 1;
  }
  if (o.json) {
    return WriteOrReport(RecordsJSON(*sessions, WriteSessionRecord));
  }
  if (sessions->empty()) {
    return WriteOrReport("No sessions found.\n");
  }
  return WriteOrReport(IsTerminal(STDOUT_FILENO) ? SessionTable(*sessions)
                                                 : SessionLines(*sessions));
}

// An open file that no directory holds: the downloaded log lives only as long as the
// descriptor, so nothing of it is left behind however the command ends.
Result<UniqueFd> AnonymousFile() {
  auto dir = TempDir::Create("wendry-session-*");
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return CreateNamelessFileIn(dir->path());
}

int RunShow(Args args) {
  TranscriptView view;
  OptionParser parser("sessions show");
  parser.Bool("json", &view.json, "Output as JSON instead of readable text");
  parser.Bool("thinking", &view.thinking, "Show full thinking blocks (default: collapsed)");
  parser.Bool("tool-inputs", &view.tool_inputs, "Show full tool inputs and results");
  parser.HiddenBool("no-pager", &view.no_pager, "Print to the terminal without a pager");
  parser.Operands("the session id", "ID");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (parser.Args().size() != 1) {
    fmt::print(stderr, "Usage: wendry sessions show [options] <id>\n");
    return 1;
  }
  const std::string& id = parser.Args()[0];
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  auto file = AnonymousFile();
  if (!file) {
    PrintError(file.error().Wrap("failed to create a temporary file"));
    return 1;
  }
  if (auto r = client->DownloadSessionLog(id, file->get()); !r) {
    PrintError(r.error().Wrap(fmt::format("failed to fetch session {}", id)));
    return 1;
  }
  // The descriptor's own name in /proc reaches the file that no directory holds any more.
  std::string path = fmt::format("/proc/self/fd/{}", file->get());
  // As `transcript` reads a large log (see base/memory_policy.h).
  PreferLargePages();
  ReserveHeapForTranscript(path);
  return ShowTranscriptFile(path, view);
}

int RunRemove(Args args) {
  OptionParser parser("sessions rm");
  parser.Operands("the session ids", "ID...");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (parser.Args().empty()) {
    fmt::print(stderr, "Usage: wendry sessions rm <id>...\n");
    return 1;
  }
  auto client = APIClient::New();
  if (!client) {
    PrintError(client.error());
    return 1;
  }
  int status = 0;
  for (const std::string& id : parser.Args()) {
    if (auto r = client->DeleteSession(id); !r) {
      PrintError(r.error().Wrap(fmt::format("failed to remove session {}", id)));
      status = 1;
      continue;
    }
    PrintShown(stdout, "Removed session {}\n", id);
    std::fflush(stdout);
  }
  if (auto r = FlushStdout(); !r) {
    PrintError(r.error());
    return 1;
  }
  return status;
}

}  // namespace

int runSessions(Args args) {
  if (!args.empty()) {
    const std::string& word = args[0];
    if (word == "help") {
      fmt::print("{}", kSessionsUsage);
      return 0;
    }
    if (word == "list") {
      return RunList(args.subspan(1), "sessions list");
    }
    if (word == "show") {
      return RunShow(args.subspan(1));
    }
    if (word == "rm") {
      return RunRemove(args.subspan(1));
    }
  }
  return RunList(args, "sessions");
}

}  // namespace wendry
