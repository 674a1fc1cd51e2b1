// The authentication gate in front of the commands that need an account, and the place of
// the automatic plugin check.
#pragma once

namespace wendry {

// Return true when the user must authenticate: the configuration cannot be loaded or has no
// API key. Prints nothing.
bool CheckAuth();

// Ask "Would you like to authenticate now? [Y/n]: " and return true for yes (an empty
// answer, "y" or "yes" in any case); a failed read is no.
bool promptAuth();

// Run the automatic plugin check before a command; its failures are warnings on stderr.
void RunPluginCheck();

}  // namespace wendry
