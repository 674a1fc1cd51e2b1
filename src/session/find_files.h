// Finding the session logs to read: every ".jsonl" file below a directory, or one named file.
#pragma once

#include "base/error.h"

#include <string>
#include <vector>

namespace wendry {

// Return the session log paths at `basePath` (not empty). A directory is walked depth first,
// entries in byte order of their names, without following symbolic links below it; every
// entry that is not a directory and whose name ends in ".jsonl" is listed as `basePath`
// joined with the names below it. Directories that can't be read are passed over. A path
// that is not a directory is listed alone when it ends in ".jsonl". Fails when `basePath`
// can't be queried ("stat <path>: ..."), or with "not a JSONL file: <path>".
Result<std::vector<std::string>> findJSONLFiles(const std::string& basePath);

}  // namespace wendry
