// A release made by scripts/release.sh, served from a local download server, used as a user
// would: an older build installs the plugin on its first command and updates itself to the
// release, which then trusts its own built-in key; tampered downloads change nothing.
//
// The tree comes from the `release` test (WENDRY_RELEASE_TREE); the older build is the
// ordinary one (WENDRY_BIN), which has no key built in and is given the release's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::CliOptions;
using testing::CliResult;
using testing::LocalServer;
using testing::ReadAll;
using testing::RunProgram;
using testing::TempHome;

constexpr char kRelease[] = "/cli/wendry-linux-amd64";

std::string Tree() {
  const char* tree = std::getenv("WENDRY_RELEASE_TREE");
  return tree != nullptr ? tree : "";
}

// The public key's base64 line of the release.
std::string ReleaseKey() {
  std::string pub = ReadAll(Tree() + "/wendry.pub");
  size_t at = pub.find("\nRW");
  return at == std::string::npos ? "" : pub.substr(at + 1, pub.find('\n', at + 1) - at - 1);
}

class ReleaseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Tree().empty()) << "WENDRY_RELEASE_TREE is not set";
    version_ = std::string(TrimNewline(ReadAll(Tree() + "/cli/latest.txt")));
    ASSERT_FALSE(version_.empty());
    ASSERT_FALSE(ReleaseKey().empty());
    auto names = ListDir(Tree() + "/cli");
    ASSERT_TRUE(names) << names.error().message;
    for (const std::string& name : *names) {
      server_.Respond("GET", "/cli/" + name, 200, ReadAll(Tree() + "/cli/" + name),
                      "application/octet-stream");
    }
    installed_ = home_.WriteFile("app/wendry", ReadAll(WENDRY_BIN));
    ASSERT_EQ(chmod(installed_.c_str(), 0755), 0);
    unlink((home_.path() + "/.claude/wendry-plugin-version").c_str());
    testing::WriteRecordingProgram(home_.bin_dir(), "claude", "");
  }

  static std::string_view TrimNewline(std::string_view s) {
    while (!s.empty() && s.back() == '\n') {
      s.remove_suffix(1);
    }
    return s;
  }

  CliResult Run(const std::vector<std::string>& args, bool with_key = true) {
    CliOptions options{.env = {{"WENDRY_DOWNLOAD_URL", server_.url()},
                               {"WENDRY_DOWNLOAD_PUBKEY", with_key ? ReleaseKey() : ""}}};
    return RunProgram(installed_, args, options);
  }

  std::vector<std::string> AppDir() {
    return ListDir(home_.path() + "/app").value_or(std::vector<std::string>{});
  }

  TempHome home_;
  LocalServer server_;
  std::string version_;
  std::string installed_;
};

TEST_F(ReleaseEndToEnd, InstallThePluginThenUpdateToTheRelease) {
  // The first command installs the released plugin, then does its own work.
  auto first = Run({"version"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "wendry v0.1.0\n");
  EXPECT_EQ(first.err, "Installing plugin... done\n");
  const std::string claude = home_.path() + "/.claude";
  const std::string plugin = std::string(WENDRY_SOURCE_DIR) + "/plugin/";
  const std::pair<const char*, const char*> copied[] = {
      {"commands/project.md", "commands/project.md"},
      {"skills/wendry/SKILL.md", "skills/wendry/SKILL.md"},
      {"wendry-scripts/wendry-start.sh", "scripts/wendry-start.sh"},
      {"wendry-scripts/lib/hook-json.sh", "scripts/lib/hook-json.sh"},
  };
  for (const auto& [installed, source] : copied) {
    EXPECT_EQ(ReadAll(claude + "/" + installed), ReadAll(plugin + source)) << installed;
  }
  for (const char* script : {"wendry-start.sh", "wendry-stop.sh"}) {
    struct stat st {};
    ASSERT_EQ(stat((claude + "/wendry-scripts/" + script).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    EXPECT_NE(home_.ReadFile(".claude/settings.json")
                  .find("\"command\": \"" + claude + "/wendry-scripts/" + script + "\""),
              std::string::npos);
  }
  EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
  EXPECT_EQ(home_.ReadFile("bin/claude.args"),
            "mcp\nadd\nwendry\n--scope\nuser\n--\nwendry\nmcp\n--\n");

  // Tampered downloads are refused and change nothing.
  const std::string old_bytes = ReadAll(installed_);
  const std::string release = ReadAll(Tree() + "/cli/wendry-linux-amd64");
  const std::string signature = ReadAll(Tree() + "/cli/wendry-linux-amd64.minisig");
  std::string flipped = release;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string recommented = signature;
  // The third line; the first, the untrusted comment, is not signed.
  size_t comment = recommented.find("\ntrusted comment: ");
  ASSERT_NE(comment, std::string::npos);
  recommented.insert(comment + 18, "x");
  struct Tamper {
    std::string body;
    std::string minisig;
    std::string want;
  };
  for (const Tamper& t : std::vector<Tamper>{
           {flipped, signature, "signature did not verify: invalid signature\n"},
           {release, recommented,
            "signature did not verify: invalid signature of the trusted comment\n"}}) {
    server_.Respond("GET", kRelease, 200, t.body, "application/octet-stream");
    server_.Respond("GET", std::string(kRelease) + ".minisig", 200, t.minisig, "text/plain");
    auto r = Run({"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: failed to verify update: " + t.want);
    EXPECT_TRUE(ReadAll(installed_) == old_bytes);
    EXPECT_EQ(AppDir(), std::vector<std::string>{"wendry"});
  }
  server_.Respond("GET", kRelease, 200, release, "application/octet-stream");
  server_.Respond("GET", std::string(kRelease) + ".minisig", 200, signature, "text/plain");

  // The update: the new program reinstalls the plugin and takes the old one's place.
  auto update = Run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "Updating from v0.1.0 to " + version_ +
                            "...\nRunning new binary to complete update...\n"
                            "Updated successfully to " + version_ + "\n");
  EXPECT_EQ(update.err, "Installing plugin... done\n");
  EXPECT_TRUE(ReadAll(installed_) == release);
  EXPECT_EQ(AppDir(), std::vector<std::string>{"wendry"});
  EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), version_);

  // The release trusts its own key without being told, and is current.
  auto check = Run({"update", "--check"}, /*with_key=*/false);
  EXPECT_EQ(check.out, "Already up to date (version " + version_ + ")\n");
  auto again = Run({"plugin"}, /*with_key=*/false);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Installing plugin... done\n");
}

}  // namespace
}  // namespace wendry
