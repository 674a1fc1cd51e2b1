// The command handlers. Each takes the arguments after its command word and returns the
// exit status: 0 on success, 1 for a reported failure, 2 for an option error (0 for -h).
#pragma once

#include <span>
#include <string>

namespace wendry {

using Args = std::span<const std::string>;

int runAuth(Args args);
int runLogin(Args args);
int runLogout(Args args);
int runSyncCmd(Args args);
int runStatus(Args args);
int runRedactCmd(Args args);
int runTranscriptCmd(Args args);
int runSearchCmd(Args args);
int runUsageCmd(Args args);
int runSessions(Args args);
int runProjects(Args args);
int runProject(Args args);
int runRules(Args args);
int runImprove(Args args);
int runGlobal(Args args);
int runSkills(Args args);
int runAgents(Args args);
int runMCP(Args args);
int runPlugin(Args args);
int runUpdate(Args args);
int runVersion(Args args);

// The hidden entry points of the installer and the updater: `--install-plugin` and
// `--finish-update <path>`.
int RunPluginInstall();
int RunFinishUpdate(const std::string& target_path);

}  // namespace wendry
