// Finding the session logs to read: every ".jsonl" file below a directory, or one named file.
#pragma once

#include "base/error.h"
#include "base/files.h"

#include <optional>
#include <string>
#include <vector>

namespace wendry {

// A session log as the walk found it, with what stat said of it then (symbolic links
// followed): the commands that summarise thousands of logs key their cache on it and judge
// the log's age by it, rather than asking again by the whole path.
struct SessionLog {
  std::string path;
  std::optional<FileInfo> info;  // none when it could not be queried
};

// Return the session log paths at `basePath` (not empty). A directory is walked depth first,
// entries in byte order of their names, without following symbolic links below it; every
// entry that is not a directory and whose name ends in ".jsonl" is listed as `basePath`
// joined with the names below it. Directories that can't be read are passed over. A path
// that is not a directory is listed alone when it ends in ".jsonl". Fails when `basePath`
// can't be queried ("stat <path>: ..."), or with "not a JSONL file: <path>".
Result<std::vector<std::string>> findJSONLFiles(const std::string& basePath);

// Return the logs findJSONLFiles lists at `basePath`, each with its status as the walk found
// it, queried in its open directory; fails as findJSONLFiles does.
Result<std::vector<SessionLog>> FindSessionLogs(const std::string& basePath);

// Return `paths` with the status of each, for logs named rather than found by a walk.
std::vector<SessionLog> StatSessionLogs(const std::vector<std::string>& paths);

}  // namespace wendry
