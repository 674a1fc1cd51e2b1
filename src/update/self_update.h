// Replacing the running executable with the newest release: the old process downloads and
// verifies the release beside itself and runs it with --finish-update; the new one
// reinstalls the plugin and puts a copy of itself in place of the old executable.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.h"

namespace wendry {

// The release executable's name for this build's platform ("wendry-linux-amd64").
std::string ReleaseExecutableName();

// Update from the running executable, printing progress to `out`. Fails with
// "failed to download update: ...", "failed to verify update: ...", "failed to create temp
// file: ...", "failed to set permissions: ...", "failed to run new binary: ..."; the
// installed executable is untouched by every failure and the downloaded copy removed.
Result<void> SelfUpdate(std::FILE* out);

// Run inside the new executable: reinstall the plugin (a failure is a warning on stderr),
// then put a copy of this executable at `target_path`, which holds the whole old or the
// whole new program at every moment, and remove this one. Prints
// "Updated successfully to <version>" to `out`.
Result<void> FinishUpdate(const std::string& target_path, std::FILE* out);

}  // namespace wendry
