// Installing the Claude Code plugin: from a local download server, or from the copy an
// installed program keeps beside it; automatically before a command, with `wendry plugin`,
// and through the installer's hidden entry point.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
using testing::TarEntry;
using testing::TempHome;

constexpr char kArchive[] = "/cli/wendry-plugin.tar.gz";
constexpr char kInstalled[] = "Installing plugin... done\n";
constexpr char kWarning[] = "Installing plugin...Warning: could not install plugin: ";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every path below `dir`, relative to it, in name order.
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  auto names = ListDir(dir);
  if (!names) {
    return out;
  }
  for (const std::string& name : *names) {
    out.push_back(prefix + name);
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (std::string& below : Tree(dir + "/" + name, prefix + name + "/")) {
        out.push_back(std::move(below));
      }
    }
  }
  return out;
}

// A download server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
    "\n";

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(Marker().c_str());
    testing::WriteRecordingProgram(home_.bin_dir(), "claude", "");
  }

  std::string Claude() const { return home_.path() + "/.claude"; }
  std::string Marker() const { return Claude() + "/wendry-plugin-version"; }
  CliOptions Options() const { return CliOptions{.env = downloads_.Env()}; }
  CliResult Run(const std::vector<std::string>& args) { return RunWendry(args, Options()); }
  size_t ArchiveRequests() { return downloads_.server().requests_for(kArchive).size(); }

  // The program laid out as `cmake --install` puts it below `prefix` in the home: a copy of
  // the built executable in bin/ (a link would not do: the program looks beside its resolved
  // path), and in share/wendry/plugin the files of `plugin` with `version` as VERSION (none
  // when empty). Returns the executable.
  std::string Install(const std::vector<TarEntry>& plugin, const std::string& version) {
    std::filesystem::remove_all(home_.path() + "/prefix");
    std::string exe = home_.WriteFile("prefix/bin/wendry", testing::ReadAll(WENDRY_BIN));
    EXPECT_EQ(chmod(exe.c_str(), 0755), 0);
    for (const TarEntry& entry : plugin) {
      if (entry.type == '0') {
        home_.WriteFile(ShippedPath(entry.name.substr(std::string("wendry/").size())),
                        entry.data);
      }
    }
    if (!version.empty()) {
      home_.WriteFile(ShippedPath("VERSION"), version);
    }
    return exe;
  }
  static std::string ShippedPath(const std::string& relative) {
    return "prefix/share/wendry/plugin/" + relative;
  }

  static void SetEnv(CliOptions& options, const std::string& name, const std::string& value) {
    for (auto& var : options.env) {
      if (var.first == name) {
        var.second = value;
        return;
      }
    }
    options.env.emplace_back(name, value);
  }

  TempHome home_;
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
  ASSERT_EQ(chmod(mine.c_str(), 0600), 0);

  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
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
  EXPECT_NE(settings.find("\"command\": \"" + scripts + "/wendry-start.sh\""), std::string::npos)
      << settings;
  EXPECT_NE(settings.find("\"command\": \"" + scripts + "/wendry-stop.sh\""), std::string::npos);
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
  size_t before = ArchiveRequests();
  auto r = Run({"plugin", "install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(kInstalled) + kInstalled);
  EXPECT_EQ(ArchiveRequests(), before + 2);
}

TEST_F(PluginTest, AFailedInstallationChangesNothingAndTheCommandRuns) {
  MinisignTool stranger([this] {
    home_.WriteFile("stranger/.keep", "");
    return home_.path() + "/stranger";
  }());
  const std::string good = MakeTarGz(SamplePlugin());
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::vector<std::pair<std::string, std::string>> env;  // replaces the server's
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
         downloads_.Publish(kArchive, good);
         downloads_.server().Respond("GET", kArchive, 200, good + "x", "application/gzip");
       },
       {}, "failed to verify plugin: signature did not verify: invalid signature"},
      {"truncated download",
       [&] {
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
         downloads_.Publish(kArchive, MakeRawTarGz({{"wendry/commands/x.md", '0', "x"},
                                                    {"wendry/../../x", '0', "x"}}));
       },
       {}, "failed to extract plugin: invalid tar path: wendry/../../x"},
      {"not gzip", [&] { downloads_.Publish(kArchive, "just text"); }, {},
       "failed to extract plugin: failed to create gzip reader: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    downloads_.server().Respond("GET", kArchive, 404, "", "text/plain");
    downloads_.server().Respond("GET", std::string(kArchive) + ".minisig", 404, "", "text/plain");
    c.serve();
    CliOptions options = Options();
    for (const auto& [name, value] : c.env) {
      SetEnv(options, name, value);
    }
    auto r = RunWendry({"version"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wendry v0.1.0\n");
    EXPECT_EQ(r.err.rfind(kWarning + c.want, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(Tree(Claude()), std::vector<std::string>{}) << "the Claude Code directory changed";
    EXPECT_EQ(Tree(home_.path() + "/tmp"), std::vector<std::string>{}) << "temporary files left";
    EXPECT_EQ(home_.ReadFile("bin/claude.args"), "");
  }
}

TEST_F(PluginTest, RegistrationProblemsAreWarningsOnly) {
  auto plugin = SamplePlugin();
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
  EXPECT_TRUE(unknown.err.ends_with("Unknown plugin subcommand: remove\n\n")) << unknown.err;

  // The hidden entry point installs once, with no check before it; its failure is its own.
  home_.WriteFile(".claude/wendry-plugin-version", "v0.1.0");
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
  EXPECT_EQ(ArchiveRequests(), 0u);

  downloads_.Publish(kArchive, MakeTarGz(SamplePlugin()));
  home_.Login("key-123", "http://127.0.0.1:1");
  CliOptions options = Options();
  options.stdin_text = kInitialize;
  auto mcp = RunWendry({"mcp"}, options);
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(mcp.err, kInstalled);
  EXPECT_EQ(mcp.out.rfind(R"({"jsonrpc":"2.0","id":1,"result":)", 0), 0u) << mcp.out;
  EXPECT_EQ(mcp.out.find('\n'), mcp.out.size() - 1) << "one answer line only";
}

// An installed program installs the plugin it came with, without asking the download server;
// a copy that is not of its own version, or none beside its resolved path, and it downloads.
TEST_F(PluginTest, AnInstalledProgramUsesItsOwnCopyOfThisVersion) {
  auto downloaded = SamplePlugin();
  downloaded[3].data = "downloaded\n";  // wendry/commands/wendry-rules.md
  downloads_.Publish(kArchive, MakeTarGz(downloaded));
  struct Case {
    const char* name;
    std::string version;  // of the shipped copy; "" for none
    bool linked;          // bin/wendry a symbolic link to the built program
    std::vector<std::string> args;
    std::string want_err;
    std::string want_rules;
  };
  const std::string twice = std::string(kInstalled) + kInstalled;
  const std::vector<Case> cases = {
      {"copy of this version", "v0.1.0\n", false, {"version"}, kInstalled, "Show the rules\n"},
      {"VERSION without a line feed", "v0.1.0", false, {"version"}, kInstalled,
       "Show the rules\n"},
      {"plugin install", "v0.1.0\n", false, {"plugin", "install"}, twice, "Show the rules\n"},
      {"copy left by an older version", "v0.0.9\n", false, {"version"}, kInstalled,
       "downloaded\n"},
      {"VERSION with more than a line feed", "v0.1.0\n\n", false, {"version"}, kInstalled,
       "downloaded\n"},
      {"copy without VERSION", "", false, {"version"}, kInstalled, "downloaded\n"},
      {"program linked from elsewhere", "v0.1.0\n", true, {"version"}, kInstalled,
       "downloaded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Claude());
    std::string exe = Install(SamplePlugin(), c.version);
    if (c.linked) {
      ASSERT_EQ(unlink(exe.c_str()), 0);
      ASSERT_EQ(symlink(WENDRY_BIN, exe.c_str()), 0);
    }
    const bool shipped = c.want_rules != "downloaded\n";
    size_t before = ArchiveRequests();
    auto r = testing::RunProgram(exe, c.args, Options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(ArchiveRequests() - before, shipped ? 0u : 1u);
    EXPECT_EQ(home_.ReadFile(".claude/commands/wendry-rules.md"), c.want_rules);
    EXPECT_EQ(home_.ReadFile(".claude/skills/wendry/SKILL.md"), "---\nname: wendry\n---\n");
    EXPECT_EQ(ModeOf(Claude() + "/wendry-scripts/wendry-start.sh"), 0755u);
    EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
    EXPECT_EQ(Tree(home_.path() + "/tmp"), std::vector<std::string>{}) << "temporary files left";
  }
  EXPECT_EQ(downloads_.server().requests_for(std::string(kArchive) + ".minisig").size(), 4u)
      << "every download was verified";
}

// The shipped copy passes the rules a downloaded archive does: only regular files and
// directories are taken, so a link to a file or a directory elsewhere is not followed and a
// FIFO neither blocks the installation nor reaches the Claude Code directory.
TEST_F(PluginTest, TheShippedCopyTakesOnlyFilesAndDirectories) {
  std::string exe = Install(SamplePlugin(), "v0.1.0\n");
  const std::string shipped = home_.path() + "/" + ShippedPath("");
  std::string secret = home_.WriteFile("secret.txt", "secret");
  home_.WriteFile("elsewhere/wendry/SKILL.md", "not ours");
  std::filesystem::remove_all(shipped + "skills");
  ASSERT_EQ(symlink((home_.path() + "/elsewhere").c_str(), (shipped + "skills").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (shipped + "commands/secret.md").c_str()), 0);
  ASSERT_EQ(mkfifo((shipped + "scripts/pipe.sh").c_str(), 0644), 0);
  home_.WriteFile(ShippedPath("commands/..dots.md"), "dots");

  auto r = testing::RunProgram(exe, {"version"}, Options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kInstalled);
  EXPECT_EQ(Tree(Claude() + "/commands"),
            (std::vector<std::string>{"..dots.md", "wendry-rules.md"}));
  EXPECT_EQ(Tree(Claude() + "/skills"), std::vector<std::string>{});
  EXPECT_EQ(Tree(Claude() + "/wendry-scripts"),
            (std::vector<std::string>{"lib", "lib/x.sh", "notes.sh.bak", "wendry-start.sh",
                                      "wendry-stop.sh"}));
  EXPECT_EQ(ArchiveRequests(), 0u);
  EXPECT_EQ(Tree(home_.path() + "/tmp"), std::vector<std::string>{}) << "temporary files left";
}

// `wendry mcp` under Claude Code must answer soon, whatever the download server does: an
// installed program needs no server at all, and the automatic check of one without its own
// copy gives up on a server that does not answer after a few seconds. (The child is killed
// long before the full download time limit.)
TEST_F(PluginTest, MCPIsNotHeldByADownloadServerThatDoesNotAnswer) {
  SilentServer silent;
  home_.Login("key-123", "http://127.0.0.1:1");
  CliOptions options = Options();
  SetEnv(options, "WENDRY_DOWNLOAD_URL", silent.url());
  options.stdin_text = kInitialize;
  options.timeout_seconds = 30;
  struct Case {
    const char* name;
    std::string exe;
    std::string want_err_prefix;
  };
  const Case cases[] = {
      {"installed with its copy", Install(SamplePlugin(), "v0.1.0\n"), kInstalled},
      {"built, without a copy", WENDRY_BIN,
       std::string(kWarning) + "failed to download plugin: Get \"" + silent.url() + kArchive +
           "\": request timed out after 5s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Claude());
    auto mcp = testing::RunProgram(c.exe, {"mcp"}, options);
    EXPECT_EQ(mcp.status, 0);
    EXPECT_EQ(mcp.err, c.want_err_prefix);
    EXPECT_EQ(mcp.out.rfind(R"({"jsonrpc":"2.0","id":1,"result":)", 0), 0u) << mcp.out;
  }
}

}  // namespace
}  // namespace wendry
