/*
 * Turns session logs into the registrations sync sends, and encodes and decodes the JSON bodies
 * around them. Logs from FindSessionFiles go through ScanForSync, which adds progress output to
 * SummariseForSync; the resulting inputs feed EncodeSyncRequest. Summaries are matched to their
 * logs by index, so the order of `files` carries through to the inputs.
 */
#include "service/sync.h"

#include "base/files.h"
#include "base/memory_policy.h"
#include "base/progress.h"
#include "base/time.h"
#include "config/config.h"
#include "session/find_files.h"
#include "session/jsonl.h"
#include "session/summary_cache.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace wendry {

Result<std::vector<SessionLog>> FindSessionFiles(const std::string& path) {
  std::string base = path;
  if (base.empty()) {
    auto claude_dir = GetClaudeDir();
    if (!claude_dir) {
      return std::unexpected(claude_dir.error());
    }
    base = *claude_dir + "/projects";
  }
  return FindSessionLogs(base);
}

SyncScan SummariseForSync(std::span<const SessionLog> files,
                          const std::function<void(size_t)>& on_done, bool redact) {
  std::vector<Result<SessionMetadata>> summaries =
      SummariseLogs(files, on_done, ScanOptions{.FindSecrets = redact});
  SyncScan scan;
  std::vector<SyncFileInput>& inputs = scan.inputs;
  inputs.reserve(files.size());
  scan.logs.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i].path;
    Result<SessionMetadata>& meta = summaries[i];
    if (!meta) {
      scan.warnings.push_back(
          fmt::format("Warning: failed to parse {}: {}\n", file, meta.error().message));
      continue;
    }
    // Left out without a warning, unlike a log that failed to parse.
    if (meta->MessageCount == 0) {
      continue;
    }
    SyncFileInput input;
    input.Path = file;
    // The size as read: the service compares sizes to skip what it holds.
    input.Size = meta->RedactedBytes;
    // From here on nothing may skip the file: this entry and the push_back at the end of the loop
    // keep `logs` and `inputs` in step.
    ScannedLog& log = scan.logs.emplace_back();
    log.read_size = meta->Bytes;
    if (files[i].info) {
      log.mtime_seconds = files[i].info->mtime_seconds;
    }
    // Reached only by logs that are registered, so secrets in skipped ones don't enter the totals.
    if (meta->Secrets.Total() > 0) {
      scan.secrets.Add(meta->Secrets);
      ++scan.files_with_secrets;
    }
    input.Title = std::move(meta->Title);
    input.Excerpt = std::move(meta->Excerpt);
    input.Tool = std::move(meta->Tool);
    input.Model = std::move(meta->Model);
    input.DurationMinutes = meta->DurationMinutes;
    input.TotalTokens = meta->TotalTokens;
    input.InputTokens = meta->InputTokens;
    input.OutputTokens = meta->OutputTokens;
    input.MessageCount = meta->MessageCount;
    // A log without a usable timestamp has the zero time; its date is left unset rather than sent
    // as a real one.
    if (!meta->SessionDate.IsZero()) {
      input.SessionDate = FormatRFC3339(meta->SessionDate, /*whole_seconds=*/true);
    }
    inputs.push_back(std::move(input));
  }
  return scan;
}

SyncScan ScanForSync(std::span<const SessionLog> files, bool redact) {
  // Thousands of logs, some with lines of megabytes, pass through the readers' buffers.
  PreferLargePages();
  Progress scanning(stderr);
  size_t total = files.size();
  std::function<void(size_t)> on_done;
  // Otherwise `on_done` stays empty and no progress text is formatted.
  if (scanning.Active()) {
    // Captures locals by reference, which holds only because the scan finishes before this
    // function returns. It runs on the reading threads, so calls may overlap.
    on_done = [&](size_t done) {
      scanning.Show(fmt::format("Scanning: {}/{} files", done, total));
    };
  }
  return SummariseForSync(files, on_done, redact);
}

std::string EncodeSyncRequest(const std::vector<SyncFileInput>& files) {
  json::Writer w;
  w.BeginObject().Key("files").BeginArray();
  for (const SyncFileInput& f : files) {
    WriteSyncFileInput(w, f);
  }
  w.EndArray().EndObject();
  return w.Take();
}

Result<std::optional<std::vector<SyncFileResult>>> DecodeSyncResponse(std::string_view body) {
  auto value = json::Parse(body);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Filled by the field callback during Decode. It stays empty when "results" is absent, which
  // callers can tell apart from an empty list.
  std::optional<std::vector<SyncFileResult>> results;
  json::ObjectDecoder d;
  d.Field("results", [&](const json::Value& x) {
    return ReadRecordList(x, results, DecodeSyncFileResult);
  });
  if (auto r = d.Decode(*value); !r) {
    return std::unexpected(r.error());
  }
  return results;
}

}  // namespace wendry
