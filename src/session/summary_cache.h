// What `sync`, `status` and `usage` read from each session log (its summary and its token use)
// kept between runs in one file, $XDG_CACHE_HOME/wendry/summaries.bin, so that a log that did
// not change costs a stat rather than a read.
//
// An entry is trusted only while the log's device, inode, size and modification time (to the
// nanosecond) are those it was read with: a log rewritten in place with the same size and
// its time set back is served from the cache, the trade-off of any cache keyed on stat. The
// file is replaced atomically and never trusted past a change of its format or of the
// program's executable; a missing, unreadable or corrupt file is a cold run, and one that
// can't be written is no error. WENDRY_NO_CACHE (not empty) leaves it alone entirely.
#pragma once

#include "base/error.h"
#include "session/find_files.h"
#include "session/jsonl.h"
#include "session/usage.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace wendry {

// Return the summaries of `logs`, in their order, each exactly as ParseJSONLFile(path,
// options) would give it: from the cache for the logs unchanged since they were read with the
// same `options`, by reading the others (on the threads of ReadLogsInParallel, `on_done`
// called as ParseJSONLFiles calls it). Whether a log changed is judged by the status each
// log comes with. What was read goes into the cache, token use included.
std::vector<Result<SessionMetadata>> SummariseLogs(
    std::span<const SessionLog> logs, const std::function<void(size_t done)>& on_done = nullptr,
    const ScanOptions& options = {});

// Return the token use of each of `logs`, in their order, as ReadLogUsage(path, UsageSlotOf)
// gives it (rows per quarter hour of UTC and model), from the cache for unchanged logs.
std::vector<Result<std::vector<UsageRow>>> ReadLogsUsageBySlot(std::span<const SessionLog> logs);

// Return the path of the cache file: $XDG_CACHE_HOME/wendry/summaries.bin, or
// $HOME/.cache/wendry/summaries.bin when XDG_CACHE_HOME is unset, empty or relative; empty
// when WENDRY_NO_CACHE is set and not empty, or when neither variable gives a directory.
std::string SummaryCachePath();

}  // namespace wendry
