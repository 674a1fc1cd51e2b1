// Installing the Claude Code plugin from a local download server: automatically before a
// command, with `wendry plugin`, and through the installer's hidden entry point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/archives.h"
#include "support/cli.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::DownloadServer;
using testing::MakeRawTarGz;
using testing::MakeTarGz;
using testing::MinisignTool;
using testing::RunWendry;
using testing::SamplePlugin;
using testing::TempHome;

// This path is both what the tests publish under and what ArchiveRequests counts, so the two can't
// drift apart. The signature is served at the same path plus ".minisig".
constexpr char kArchive[] = "/cli/wendry-plugin.tar.gz";
constexpr char kInstalled[] = "Installing plugin... done\n";
// No newline or space follows the dots: the progress text is still open on its line when the
// warning is printed. Tests append the expected reason straight to this.
constexpr char kWarning[] = "Installing plugin...Warning: could not install plugin: ";

mode_t ModeOf(const std::string& path) {
  // lstat looks at a link itself, not its target. The mask drops the file type bits and keeps the
  // permissions, so a regular 0644 file gives 0644. A missing path gives 0, which tests use to
  // check that a file is gone.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every path below `dir`, relative to it, in name order.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  auto names = ListDir(dir);
  // A directory that can't be listed counts as empty, so comparing with an empty list passes
  // whether it was never created or holds nothing.
  if (!names) {
    return out;
  }
  for (const std::string& name : *names) {
    out.push_back(prefix + name);
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Only real directories are entered; a link to one is listed but not followed. The prefix
      // grows on the way down: "commands" is listed first, then "commands/x.md".
      for (std::string& below : Tree(dir + "/" + name, prefix + name + "/")) {
        out.push_back(std::move(below));
      }
    }
  }
  return out;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with no recorded plugin version, so the first command that checks will try
    // to install. A marker that is already absent is fine, as the result is ignored.
    unlink(Marker().c_str());
    // Stands in for the real claude program; tests read the arguments it was given back from
    // bin/claude.args.
    testing::WriteRecordingProgram(home_.bin_dir(), "claude", "");
  }

  std::string Claude() const { return home_.path() + "/.claude"; }
  std::string Marker() const { return Claude() + "/wendry-plugin-version"; }
  CliOptions Options() const { return CliOptions{.env = downloads_.Env()}; }
  CliResult Run(const std::vector<std::string>& args) { return RunWendry(args, Options()); }
  size_t ArchiveRequests() { return downloads_.server().requests_for(kArchive).size(); }

  TempHome home_;
  // Must stay declared after home_: members are built in declaration order, and this initializer
  // already writes the keys directory into the temporary home.
  DownloadServer downloads_{[this] {
    home_.WriteFile("keys/.keep", "");
    return home_.path() + "/keys";
  }()};
};

TEST_F(PluginTest, TheFirstCommandInstallsThePluginOnce) {
  downloads_.Publish(kArchive, MakeTarGz(SamplePlugin()));
  // What an earlier version left, and a file the user made stricter, stay as they are.
  home_.WriteFile(".claude/commands/old-command.md", "old");
  // Except the linking command an earlier plugin installed, renamed since: not kept twice.
  home_.WriteFile(".claude/commands/wendry-link.md", "old link command");
  std::string mine = home_.WriteFile(".claude/commands/wendry-rules.md", "edited");
  // The mode differs from the 0644 a fresh file gets, so the later check can tell a kept mode from
  // a newly set one. The content, in contrast, must be replaced.
  ASSERT_EQ(chmod(mine.c_str(), 0600), 0);

  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  // The exact match on stdout also shows that the installation talks only on stderr.
  EXPECT_EQ(r.out, "wendry v0.1.0\n");
  EXPECT_EQ(r.err, kInstalled);

  EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
  EXPECT_EQ(home_.ReadFile(".claude/commands/wendry-rules.md"), "Show the rules\n");
  EXPECT_EQ(ModeOf(mine), 0600u);
  EXPECT_EQ(home_.ReadFile(".claude/commands/old-command.md"), "old");
  EXPECT_EQ(ModeOf(Claude() + "/commands/wendry-link.md"), 0u) << "the renamed command is left";
  EXPECT_EQ(home_.ReadFile(".claude/skills/wendry/SKILL.md"), "---\nname: wendry\n---\n");
  const std::string scripts = Claude() + "/wendry-scripts";
  struct Mode {
    std::string path;
    mode_t want;
  };
  // Among the scripts, only those ending in .sh directly in wendry-scripts become executable:
  // notes.sh.bak has another ending and lib/x.sh lies one level down, so both stay 0644.
  for (const Mode& m : std::vector<Mode>{{scripts, 0755},
                                         {Claude() + "/skills/wendry", 0755},
                                         {scripts + "/wendry-start.sh", 0755},
                                         {scripts + "/wendry-stop.sh", 0755},
                                         {scripts + "/notes.sh.bak", 0644},
                                         {scripts + "/lib/x.sh", 0644},
                                         {Claude() + "/skills/wendry/SKILL.md", 0644},
                                         {Marker(), 0644}}) {
    EXPECT_EQ(ModeOf(m.path), m.want) << m.path;
  }
  std::string settings = home_.ReadFile(".claude/settings.json");
  // The hook must name the script by its absolute path in this home.
  EXPECT_NE(settings.find("\"command\": \"" + scripts + "/wendry-start.sh\""), std::string::npos)
      << settings;
  EXPECT_NE(settings.find("\"command\": \"" + scripts + "/wendry-stop.sh\""), std::string::npos);
  // One argument per line. The first "--" separates claude's own options from the command being
  // registered, "wendry mcp".
  EXPECT_EQ(home_.ReadFile("bin/claude.args"),
            "mcp\nadd\nwendry\n--scope\nuser\n--\nwendry\nmcp\n--\n");
  EXPECT_EQ(Tree(home_.path() + "/tmp"), std::vector<std::string>{}) << "temporary files left";

  // Current now: the next commands do not ask again.
  auto again = Run({"version"});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ArchiveRequests(), 1u);
}

TEST_F(PluginTest, AnyDifferenceInTheMarkerInstallsAgain) {
  downloads_.Publish(kArchive, MakeTarGz(SamplePlugin()));
  // Each value misses "v0.1.0" by little: a trailing newline, no "v", a capital "V", nothing at
  // all. The marker is rewritten every round because the installation before it left a current
  // one.
  for (const char* marker : {"v0.1.0\n", "0.1.0", "V0.1.0", ""}) {
    SCOPED_TRACE(marker);
    home_.WriteFile(".claude/wendry-plugin-version", marker);
    auto r = Run({"help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kInstalled);
    EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
  }
  // A stale marker and `plugin install`: once before the command, once for it.
  home_.WriteFile(".claude/wendry-plugin-version", "v0.0.9");
  // The rounds above have already fetched the archive, so only the increase from here counts.
  size_t before = ArchiveRequests();
  auto r = Run({"plugin", "install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kInstalled) + kInstalled);
  EXPECT_EQ(ArchiveRequests(), before + 2);
}

TEST_F(PluginTest, AFailedInstallationChangesNothingAndTheCommandRuns) {
  // A second key pair. Its public key is handed to wendry while the archive stays signed by the
  // download server's key.
  MinisignTool stranger([this] {
    home_.WriteFile("stranger/.keep", "");
    return home_.path() + "/stranger";
  }());
  const std::string good = MakeTarGz(SamplePlugin());
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::vector<std::pair<std::string, std::string>> env;  // replaces the server's
    // Compared as a prefix, so a message may stop before a part that varies, such as the key's id
    // after "signed with key ".
    std::string want;
  };
  const std::vector<Case> cases = {
      {"server unreachable", [] {}, {{"WENDRY_DOWNLOAD_URL", "http://127.0.0.1:1"}},
       "failed to download plugin: Get \"http://127.0.0.1:1/cli/wendry-plugin.tar.gz\": "
       "connection refused"},
      {"not found", [] {}, {}, "failed to download plugin: HTTP 404"},
      {"server error",
       [&] { downloads_.server().Respond("GET", kArchive, 500, "oops", "text/plain"); }, {},
       "failed to download plugin: HTTP 500"},
      {"no signature", [&] { downloads_.Publish(kArchive, good, /*signed_=*/false); }, {},
       "failed to verify plugin: signature did not verify: cannot fetch it: HTTP 404"},
      {"tampered archive",
       [&] {
         // Publishing first puts a valid signature in place; the next call replaces only the
         // archive, so the signature belongs to other bytes.
         downloads_.Publish(kArchive, good);
         downloads_.server().Respond("GET", kArchive, 200, good + "x", "application/gzip");
       },
       {}, "failed to verify plugin: signature did not verify: invalid signature"},
      {"truncated download",
       [&] {
         // As above, the signature is for the whole archive. The expected error is about the
         // signature, not gzip: verification comes before unpacking.
         downloads_.Publish(kArchive, good);
         downloads_.server().Respond("GET", kArchive, 200, good.substr(0, good.size() / 2),
                                     "application/gzip");
       },
       {}, "failed to verify plugin: signature did not verify: invalid signature"},
      {"signed by another key",
       [&] { downloads_.Publish(kArchive, good); },
       {{"WENDRY_DOWNLOAD_PUBKEY", stranger.public_key()}},
       "failed to verify plugin: signature did not verify: signed with key "},
      {"no trusted key", [&] { downloads_.Publish(kArchive, good); },
       {{"WENDRY_DOWNLOAD_PUBKEY", ""}},
       "failed to verify plugin: no trusted key to check downloads with: this build has none "
       "built in and WENDRY_DOWNLOAD_PUBKEY is not set"},
      {"entry named ./",
       [&] {
         downloads_.Publish(kArchive,
                            MakeRawTarGz({{"./", '5'}, {"wendry/commands/x.md", '0', "x"}}));
       },
       {}, "failed to extract plugin: invalid tar path: ./"},
      {"entry climbing out",
       [&] {
         // The harmless entry comes first, so an installer that copied entries into place as it
         // read them would leave x.md behind and fail the tree check below.
         downloads_.Publish(kArchive, MakeRawTarGz({{"wendry/commands/x.md", '0', "x"},
                                                    {"wendry/../../x", '0', "x"}}));
       },
       {}, "failed to extract plugin: invalid tar path: wendry/../../x"},
      {"not gzip", [&] { downloads_.Publish(kArchive, "just text"); }, {},
       "failed to extract plugin: failed to create gzip reader: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case served, signature included. "not found" and "no signature"
    // rely on these 404 answers.
    downloads_.server().Respond("GET", kArchive, 404, "", "text/plain");
    downloads_.server().Respond("GET", std::string(kArchive) + ".minisig", 404, "", "text/plain");
    c.serve();
    CliOptions options = Options();
    for (const auto& [name, value] : c.env) {
      // Only variables already in the server's environment are replaced; a case naming another one
      // would have no effect.
      for (auto& var : options.env) {
        if (var.first == name) {
          var.second = value;
        }
      }
    }
    auto r = RunWendry({"version"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wendry v0.1.0\n");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(kWarning + c.want, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // The marker must be absent too, otherwise the next command would take the plugin as current
    // and not try again.
    EXPECT_EQ(Tree(Claude()), std::vector<std::string>{}) << "the Claude Code directory changed";
    EXPECT_EQ(Tree(home_.path() + "/tmp"), std::vector<std::string>{}) << "temporary files left";
    // Empty means claude was not run: nothing is registered for a plugin that failed to install.
    EXPECT_EQ(home_.ReadFile("bin/claude.args"), "");
  }
}

TEST_F(PluginTest, RegistrationProblemsAreWarningsOnly) {
  auto plugin = SamplePlugin();
  // Relies on the order of SamplePlugin's entries: the second must be the MCP config, as the
  // expected warning shows.
  plugin[1].data = "{not json";
  downloads_.Publish(kArchive, MakeTarGz(plugin));
  home_.WriteFile(".claude/settings.json", "[\"not an object\"]");
  auto r = Run({"plugin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("Installing plugin...\nWarning: could not configure hooks: failed to parse "
                        "settings: a JSON array is not an object\n\nWarning: could not configure "
                        "MCP server: invalid plugin MCP config: ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n done\n")) << r.err;
  EXPECT_EQ(home_.ReadFile(".claude/settings.json"), "[\"not an object\"]");
  // The marker is written despite both warnings, so later commands do not repeat the installation.
  EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
}

TEST_F(PluginTest, PluginCommandAndHiddenEntryPoint) {
  auto help = Run({"plugin", "help"});
  EXPECT_EQ(help.status, 0);
  const std::string usage =
      "wendry plugin - Manage Claude plugin\n\nUsage:\n  wendry plugin <subcommand>\n\n"
      "Subcommands:\n  install     Install or update the Claude plugin (default)\n"
      "  help        Show this help\n\nExamples:\n  wendry plugin\n  wendry plugin install\n";
  EXPECT_EQ(help.out, usage);
  auto unknown = Run({"plugin", "remove"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, usage);
  // Only the end is compared, because the check before the command may print its own warning
  // first: no archive has been published yet.
  EXPECT_TRUE(unknown.err.ends_with("Unknown plugin subcommand: remove\n\n")) << unknown.err;

  // The hidden entry point installs once, with no check before it; its failure is its own.
  home_.WriteFile(".claude/wendry-plugin-version", "v0.1.0");
  // With a current marker, each request counted from here comes from the entry point itself: one
  // that gets 404 and one that succeeds.
  size_t before = ArchiveRequests();
  auto failed = Run({"--install-plugin"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "Installing plugin...Failed to install plugin: failed to download plugin: HTTP 404\n");
  downloads_.Publish(kArchive, MakeTarGz(SamplePlugin()));
  auto ok = Run({"--install-plugin"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, kInstalled);
  EXPECT_EQ(ArchiveRequests(), before + 2);
}

TEST_F(PluginTest, UpdateRunsWithoutThePluginCheckAndMCPKeepsStdoutClean) {
  downloads_.Publish("/cli/latest.txt", "v0.1.0\n");
  auto check = Run({"update", "--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "Already up to date (version v0.1.0)\n");
  EXPECT_EQ(check.err, "");
  // The marker is absent here, so a command that did check would have asked for the archive.
  EXPECT_EQ(ArchiveRequests(), 0u);

  downloads_.Publish(kArchive, MakeTarGz(SamplePlugin()));
  // Nothing is expected to answer at this address; the initialize request below must succeed
  // without the service.
  home_.Login("key-123", "http://127.0.0.1:1");
  CliOptions options = Options();
  options.stdin_text =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n";
  auto mcp = RunWendry({"mcp"}, options);
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(mcp.err, kInstalled);
  EXPECT_EQ(mcp.out.rfind(R"({"jsonrpc":"2.0","id":1,"result":)", 0), 0u) << mcp.out;
  // The first newline is also the last character, so nothing but the JSON answer reached stdout,
  // where a client reads the protocol.
  EXPECT_EQ(mcp.out.find('\n'), mcp.out.size() - 1) << "one answer line only";
}

}  // namespace
}  // namespace wendry
