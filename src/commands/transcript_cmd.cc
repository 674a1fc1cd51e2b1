// The `transcript` command: show one session log, or the newest logs of a directory, as
// text or JSON; or draw lessons or a blog draft from them.
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/memory_policy.h"
#include "base/options.h"
#include "base/pager.h"
#include "base/terminal.h"
#include "base/time.h"
#include "commands/handlers.h"
#include "commands/transcript_flows.h"
#include "commands/transcript_show.h"
#include "session/find_files.h"
#include "session/transcript.h"
#include "session/transcript_render.h"

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

constexpr std::string_view kTranscriptUsage =
    "Usage: wendry transcript [options] <file.jsonl|directory>\n"
    "\n"
    "Options:\n"
    "  --json         Output as JSON\n"
    "  --thinking     Show full thinking blocks\n"
    "  --tool-inputs  Show full tool inputs and results\n"
    "  --latest N     Only show the N most recent sessions\n"
    "  --at N         Start at message N of a session (the number search prints)\n"
    "  --lessons      Extract learning moments (errors, corrections, assumptions)\n"
    "  --push         Push suggestions to API (requires --lessons)\n"
    "  --blog         Generate a blog post template from the session\n";

struct TranscriptOptions {
  bool json = false;
  bool thinking = false;
  bool tool_inputs = false;
  int64_t latest = 0;
  int64_t at = 0;
  bool lessons = false;
  bool push = false;
  bool blog = false;
  bool no_pager = false;
};

const std::string kRule(80, '=');

// Send the writer's output to stdout as it is produced, so that a large document is never
// held whole.
void streamToStdout(json::Writer& w) {
  w.StreamTo([](std::string_view chunk) { return WriteStdout(chunk); });
}

// Write the rest of the document and its closing line feed; report any failed write.
int finishJSON(json::Writer& w) {
  Result<void> r = w.Flush();
  if (r) {
    r = WriteStdout("\n");
  }
  if (!r) {
    fmt::print(stderr, "Error encoding JSON: {}\n", r.error().message);
    return 1;
  }
  return 0;
}

// Whether stdout and stderr lead to the same file (a terminal, or both redirected to one file),
// where messages on stderr would land inside a document streamed to stdout.
bool stdoutSharedWithStderr() {
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) {
    return false;
  }
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

// Reorder `files` newest first by modification time in whole seconds, with the exchange sort
// users have come to know the order of (equal times are not kept in list order). Files whose
// status can no longer be read go last, in list order, so a caller still reports them.
void sortFilesByModTime(std::vector<std::string>& files) {
  struct FileWithTime {
    std::string path;
    int64_t modTime;
  };
  std::vector<FileWithTime> timed;
  std::vector<std::string> untimed;
  for (std::string& path : files) {
    auto info = Stat(path);
    if (info) {
      timed.push_back({std::move(path), info->mtime_seconds});
    } else {
      untimed.push_back(std::move(path));
    }
  }
  for (size_t i = 0; i + 1 < timed.size(); ++i) {
    for (size_t j = i + 1; j < timed.size(); ++j) {
      if (timed[i].modTime < timed[j].modTime) {
        std::swap(timed[i], timed[j]);
      }
    }
  }
  files.clear();
  for (FileWithTime& f : timed) {
    files.push_back(std::move(f.path));
  }
  for (std::string& path : untimed) {
    files.push_back(std::move(path));
  }
}

// Drop the messages before number `at` of `t`; false (reported) when it has no such message.
static bool startAt(Transcript& t, int64_t at_message) {
  auto at = static_cast<uint64_t>(at_message);
  if (at > 0 && at >= t.Messages.size()) {
    fmt::print(stderr, "Error: no message {}: the session has {} (numbered from 0)\n", at,
               t.Messages.size());
    return false;
  }
  t.Messages.erase(t.Messages.begin(), t.Messages.begin() + static_cast<ptrdiff_t>(at));
  return true;
}

int ShowTranscriptFile(const std::string& path, const TranscriptView& view) {
  if (view.json && view.at > 0) {
    auto transcript = ParseTranscript(path);
    if (!transcript) {
      PrintShown(stderr, "Error parsing transcript: {}\n", transcript.error().message);
      return 1;
    }
    if (!startAt(*transcript, view.at)) {
      return 1;
    }
    json::Writer w(json::Indented());
    streamToStdout(w);
    WriteTranscriptJSON(w, *transcript);
    return finishJSON(w);
  }
  if (view.json) {
    json::Writer w(json::Indented());
    auto transcript = TranscriptJSON::Read(path, w);
    if (!transcript) {
      PrintShown(stderr, "Error parsing transcript: {}\n", transcript.error().message);
      return 1;
    }
    streamToStdout(w);
    std::move(*transcript).WriteTo(w);
    return finishJSON(w);
  }
  // The readable text without full tool inputs unless they are asked for.
  auto transcript = ParseTranscript(path, view.tool_inputs ? TranscriptDetail{} : kShownDetail);
  if (!transcript) {
    PrintShown(stderr, "Error parsing transcript: {}\n", transcript.error().message);
    return 1;
  }
  if (!startAt(*transcript, view.at)) {
    return 1;
  }
  Pager pager(!view.no_pager);
  pager.Write(TranscriptToString(*transcript, view.tool_inputs, view.thinking,
                                 TextStyleFor(STDOUT_FILENO)));
  pager.Finish();
  return 0;
}

namespace {

// How much of each tool call the output of `o` shows.
TranscriptDetail detailFor(const TranscriptOptions& o) {
  if (o.lessons || !(o.json || o.tool_inputs)) {
    return kShownDetail;  // the readable text without full tool inputs
  }
  return {};
}

int runTranscriptFile(const std::string& path, const TranscriptOptions& o) {
  if (!o.lessons) {
    return ShowTranscriptFile(path, {.json = o.json,
                                     .thinking = o.thinking,
                                     .tool_inputs = o.tool_inputs,
                                     .no_pager = o.no_pager,
                                     .at = o.at});
  }
  auto transcript = ParseTranscript(path, detailFor(o));
  if (!transcript) {
    PrintShown(stderr, "Error parsing transcript: {}\n", transcript.error().message);
    return 1;
  }
  if (!startAt(*transcript, o.at)) {
    return 1;
  }
  std::vector<std::string> existing = fetchExistingRules();
  return RunLessonsFlow(TranscriptToString(*transcript, false, false), 1, o.json, o.push,
                        existing);
}

int runTranscriptDir(const std::string& dir, const TranscriptOptions& o) {
  auto found = findJSONLFiles(dir);
  if (!found) {
    PrintShown(stderr, "Error finding session files: {}\n", found.error().message);
    return 1;
  }
  std::vector<std::string> files = std::move(*found);
  if (files.empty()) {
    fmt::print(stderr, "No session files found\n");
    return 1;
  }
  sortFilesByModTime(files);
  if (o.latest > 0 && static_cast<size_t>(o.latest) < files.size()) {
    files.resize(static_cast<size_t>(o.latest));
  }
  fmt::print(stderr, "Processing {} session(s)...\n", files.size());
  std::fflush(stderr);

  std::vector<std::string> existing;
  if (o.lessons) {
    existing = fetchExistingRules();
  }
  std::string combined;
  int sessions = 0;
  std::optional<json::Writer> writer;
  bool any_json = false;
  if (o.json && !o.lessons) {
    writer.emplace(json::Indented());
    // Warnings about unreadable logs come before the document, as they would if it were
    // written at the end.
    if (!stdoutSharedWithStderr()) {
      streamToStdout(*writer);
    }
  }

  // Readable text goes through the pager when it runs longer than the screen.
  std::optional<Pager> pager;
  TextStyle style;
  if (!o.lessons && !writer) {
    style = TextStyleFor(STDOUT_FILENO);
    pager.emplace(!o.no_pager);
  }

  // Where each transcript goes in the document: an element of its top-level array.
  json::Writer element(json::Indented());
  element.BeginArray();
  auto warn = [](const std::string& path, const Error& e) {
    std::fflush(stdout);
    PrintShown(stderr, "Warning: failed to parse {}: {}\n", path, e.message);
    std::fflush(stderr);
  };

  for (const std::string& path : files) {
    ReserveHeapForTranscript(path);
    if (writer) {
      auto transcript = TranscriptJSON::Read(path, element);
      if (!transcript) {
        warn(path, transcript.error());
      } else if (!transcript->Empty()) {
        if (!any_json) {
          writer->BeginArray();
          any_json = true;
        }
        std::move(*transcript).WriteTo(*writer);
      }
      continue;
    }
    auto transcript = ParseTranscript(path, detailFor(o));
    if (!transcript) {
      warn(path, transcript.error());
      continue;
    }
    if (transcript->Messages.empty()) {
      continue;
    }
    if (o.lessons) {
      combined += "\n" + kRule + "\n";
      combined += fmt::format("SESSION: {}\n", transcript->SessionID);
      const Time& first = transcript->Messages.front().Timestamp;
      if (!first.IsZero()) {
        combined += fmt::format("DATE: {}\n", FormatDateHHMM(first));
      }
      combined += kRule + "\n";
      combined += TranscriptToString(*transcript, false, false);
      ++sessions;
    } else {
      pager->Write(TranscriptHeader(*transcript, style) +
                   TranscriptToString(*transcript, o.tool_inputs, o.thinking, style));
      if (pager->Closed()) {
        break;  // the user has read enough
      }
    }
  }

  if (o.lessons) {
    return RunLessonsFlow(combined, sessions, o.json, o.push, existing);
  }
  if (writer) {
    if (any_json) {
      writer->EndArray();
    } else {
      writer->Null();
    }
    streamToStdout(*writer);
    return finishJSON(*writer);
  }
  if (pager) {
    pager->Finish();
  }
  return 0;
}

}  // namespace

int runTranscriptCmd(Args args) {
  TranscriptOptions o;
  OptionParser parser("transcript");
  parser.Bool("json", &o.json, "Output as JSON instead of readable text");
  parser.Bool("thinking", &o.thinking, "Show full thinking blocks (default: collapsed)");
  parser.Bool("tool-inputs", &o.tool_inputs, "Show full tool inputs and results");
  parser.Int("latest", &o.latest,
             "Only show the N most recent sessions (by file modification time)");
  parser.Int("at", &o.at,
             "Start at message N of a session file (numbered from 0, as search numbers hits)");
  parser.Bool("lessons", &o.lessons,
              "Extract learning moments (errors, corrections, wrong assumptions)");
  parser.Bool("push", &o.push, "Push suggestions to API (requires --lessons)");
  parser.Bool("blog", &o.blog, "Generate a blog post template from the session");
  parser.HiddenBool("no-pager", &o.no_pager, "Print to the terminal without a pager");
  parser.Operands("the path", "PATH");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (o.push && o.lessons) {
    o.json = true;
  }
  if (parser.Args().empty()) {
    fmt::print(stderr, "{}", kTranscriptUsage);
    return 1;
  }
  const std::string& path = parser.Args()[0];
  auto info = Stat(path);
  if (!info) {
    PrintShown(stderr, "Error: {}\n", info.error().message);
    return 1;
  }
  if (o.at < 0 || (o.at > 0 && info->is_dir)) {
    fmt::print(stderr, "Error: --at takes a message number, from 0, of a session file\n");
    return 2;
  }
  // Logs run to hundreds of megabytes, read several times faster with memory taken in large
  // steps (see base/memory_policy.h).
  PreferLargePages();
  if (o.blog) {
    if (info->is_dir) {
      fmt::print(stderr,
                 "Error: --blog flag only works with single session files, not directories\n");
      return 1;
    }
    ReserveHeapForTranscript(path);
    return runBlogGeneration(path);
  }
  if (info->is_dir) {
    return runTranscriptDir(path, o);
  }
  ReserveHeapForTranscript(path);
  return runTranscriptFile(path, o);
}

}  // namespace wendry
