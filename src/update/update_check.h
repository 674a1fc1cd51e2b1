// Whether the download server offers another version, and the once-a-day automatic check
// made after a sync.
#pragma once

#include <string>

#include "base/error.h"

namespace wendry {

struct UpdateInfo {
  std::string latest;        // the published version text, white space trimmed
  bool needs_update = false; // any difference from this build's version, a leading "v" aside
};

// Fetch <download>/cli/latest.txt (5 s limit) and compare it with this build's version.
// Fails with "failed to check for updates: %w" / "...: HTTP %d" / "failed to read version: %w".
Result<UpdateInfo> CheckForUpdate();

// Return whether an automatic check is due: no loadable configuration, no recorded check,
// or the recorded one more than 24 hours ago.
bool ShouldCheckForUpdate();

// Store the current time as the last automatic check; nothing when the configuration
// cannot be loaded, and save failures are ignored.
void RecordUpdateCheck();

// The automatic check: when due, check, print a notice on stderr when an update exists,
// and record the check (also after a failed one).
void AutoCheckForUpdate();

}  // namespace wendry
