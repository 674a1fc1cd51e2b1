// `update` and `version` against a local download server: checking, replacing a copy of the
// built program with a signed release, and everything that must leave the old one in place.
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
using testing::MakeTarGz;
using testing::ReadAll;
using testing::RunProgram;
using testing::SamplePlugin;
using testing::TempHome;

// Path of the program on the download server. The detached signature is served at the same path
// with .minisig added, so a test controls the two responses separately.
constexpr char kRelease[] = "/cli/wendry-linux-amd64";

// Gives each test its own home, download server and installed program. Tests run the copy under
// app/, since an update overwrites the program it was started from and the build itself must stay
// intact.
class UpdateTest : public ::testing::Test {
 protected:
  // The plugin archive is published here because a completed update also installs the plugin. A
  // test that wants that step to fail replaces the response.
  void SetUp() override {
    // The installed program: a copy of the build with a byte more, so its replacement shows.
    installed_ = home_.WriteFile("app/wendry", ReadAll(WENDRY_BIN) + "\n");
    // The copy has to be executable before Run can start it. A fatal failure here also keeps the
    // test body from running.
    ASSERT_EQ(chmod(installed_.c_str(), 0755), 0);
    // Read back from disk, so this is the build plus the extra newline. Tests of failed updates
    // compare the installed program with it.
    old_bytes_ = ReadAll(installed_);
    downloads_.Publish("/cli/wendry-plugin.tar.gz", MakeTarGz(SamplePlugin()));
  }

  // Starts the installed copy with the environment that points it at the local server, so no test
  // here reaches a real download host.
  CliResult Run(const std::vector<std::string>& args) {
    return RunProgram(installed_, args, CliOptions{.env = downloads_.Env()});
  }
  // A listing that fails becomes an empty vector, which never equals {"wendry"}, so the comparison
  // fails instead of the test crashing.
  std::vector<std::string> AppDir() { 
    return ListDir(home_.path() + "/app").value_or(std::vector<std::string>{});
  }

  // Must stay declared before downloads_, whose initializer already writes into this directory.
  // Members are built in declaration order.
  TempHome home_;
  // Writing the .keep file brings the keys directory into being before its path is handed to the
  // server.
  DownloadServer downloads_{[this] {
    home_.WriteFile("keys/.keep", "");
    return home_.path() + "/keys";
  }()};
  std::string installed_;
  std::string old_bytes_;
};

TEST_F(UpdateTest, ReplacesTheRunningProgramWithTheSignedRelease) {
  // The advertised version differs on purpose from the one built into the release. "Updating ...
  // to v9.9.9" comes from the old program reading latest.txt, while "Updated successfully to
  // v0.1.0" is the new program naming its own version, which shows that the new one really ran.
  downloads_.Publish("/cli/latest.txt", "v9.9.9\n");
  const std::string release = ReadAll(WENDRY_BIN);
  downloads_.Publish(kRelease, release);

  auto r = Run({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updating from v0.1.0 to v9.9.9...\n"
            "Running new binary to complete update...\n"
            "Updated successfully to v0.1.0\n");
  // The new program reinstalls the plugin, whatever the marker says.
  EXPECT_EQ(r.err, "Installing plugin... done\n");
  // Comparing down to a bool keeps two whole binaries out of the failure message.
  EXPECT_EQ(ReadAll(installed_) == release, true);
  struct stat st {};
  ASSERT_EQ(stat(installed_.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so an extra bit
  // fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(AppDir(), std::vector<std::string>{"wendry"}) << "temporary copies left";
  EXPECT_EQ(home_.ReadFile(".claude/wendry-plugin-version"), "v0.1.0");
}

TEST_F(UpdateTest, FailuresLeaveTheInstalledProgramAsItWas) {
  // A release that starts but fails in its finishing step.
  const std::string failing = "#!/bin/sh\necho \"finishing failed\" >&2\nexit 3\n";
  auto& server = downloads_.server();
  // The serve function is stored and called only inside the loop, after the server has been reset.
  // Publishing while the table is built would let the cases overwrite each other.
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string out;
    std::string err;
  };
  const std::string updating = "Updating from v0.1.0 to v0.2.0...\n";
  // The cases follow the order of the update: read the latest version, download, verify, run. Each
  // gets at least as far as the one before, and the expected output grows with it: nothing until a
  // version is known, then the "Updating" line, then the "Running" line once the signature has
  // verified.
  const std::vector<Case> cases = {
      {"no latest version", [] {}, "", "Error: failed to check for updates: HTTP 404\n"},
      {"release missing", [&] { downloads_.Publish("/cli/latest.txt", "v0.2.0"); }, updating,
       "Error: failed to download update: HTTP 404\n"},
      {"unsigned release",
       [&] {
         downloads_.Publish("/cli/latest.txt", "v0.2.0");
         // Without a signature the .minisig path keeps the 404 set by the loop, which is the HTTP
         // 404 in the expected error.
         downloads_.Publish(kRelease, ReadAll(WENDRY_BIN), /*signed_=*/false);
       },
       updating,
       "Error: failed to verify update: signature did not verify: cannot fetch it: HTTP 404\n"},
      {"tampered release",
       [&] {
         downloads_.Publish("/cli/latest.txt", "v0.2.0");
         downloads_.Publish(kRelease, failing);
         // Must follow Publish, which signs the untouched script. Only the body is replaced, so a
         // signature is found but does not match the bytes.
         server.Respond("GET", kRelease, 200, failing + "# more\n", "application/octet-stream");
       },
       updating, "Error: failed to verify update: signature did not verify: invalid signature\n"},
      {"release that fails",
       [&] {
         downloads_.Publish("/cli/latest.txt", "v0.2.0");
         // Properly signed, so it passes verification and is started. Its stderr line and exit
         // status 3 both appear in the expected error.
         downloads_.Publish(kRelease, failing);
       },
       updating + "Running new binary to complete update...\n",
       "finishing failed\nError: failed to run new binary: exit status 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so every path goes back to 404 first. Otherwise a version,
    // release or signature from an earlier case would still be served.
    for (std::string path : {"/cli/latest.txt", kRelease, "/cli/wendry-linux-amd64.minisig"}) {
      server.Respond("GET", path, 404, "", "text/plain");
    }
    c.serve();
    auto r = Run({"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(ReadAll(installed_) == old_bytes_) << "the installed program changed";
    EXPECT_EQ(AppDir(), std::vector<std::string>{"wendry"}) << "temporary copies left";
  }
}

TEST_F(UpdateTest, FinishingStepPutsACompleteCopyInPlace) {
  // Run as the updater runs it: the new program beside the old one.
  std::string fresh = home_.WriteFile("app/wendry-update-1", ReadAll(WENDRY_BIN));
  ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
  // With the plugin unavailable the finishing step only warns: the program is still replaced and
  // the exit status stays 0.
  downloads_.server().Respond("GET", "/cli/wendry-plugin.tar.gz", 404, "", "text/plain");
  auto r = RunProgram(fresh, {"--finish-update", installed_}, CliOptions{.env = downloads_.Env()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Updated successfully to v0.1.0\n");
  EXPECT_EQ(r.err,
            "Installing plugin...Warning: plugin install failed: failed to download plugin: "
            "HTTP 404\n");
  EXPECT_TRUE(ReadAll(installed_) == ReadAll(WENDRY_BIN));
  // The finishing step also removes the copy it was started from, so wendry-update-1 must be gone.
  EXPECT_EQ(AppDir(), std::vector<std::string>{"wendry"});

  // A target that can't be written leaves the new program where it is, and says why.
  fresh = home_.WriteFile("app/wendry-update-2", ReadAll(WENDRY_BIN));
  ASSERT_EQ(chmod(fresh.c_str(), 0755), 0);
  // The directory gone/ is never created, so the step fails when it opens its temporary file
  // beside the target.
  const std::string missing = home_.path() + "/gone/wendry";
  auto failed = RunProgram(fresh, {"--finish-update", missing}, CliOptions{.env = downloads_.Env()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Failed to finish update: failed to create target binary: open " +
                            home_.path() + "/gone/.wendry-new-*: no such file or directory\n"),
            std::string::npos)
      << failed.err;
  // The new program is removed only after success, so here it must still be there, unchanged.
  EXPECT_TRUE(ReadAll(fresh) == ReadAll(WENDRY_BIN));
}

TEST_F(UpdateTest, ReadOnlyProgramDirectory) {
  downloads_.Publish("/cli/latest.txt", "v0.2.0");
  downloads_.Publish(kRelease, ReadAll(WENDRY_BIN));
  const std::string app = home_.path() + "/app";
  ASSERT_EQ(chmod(app.c_str(), 0555), 0);
  // Root writes into read-only directories, but not into immutable ones.
  bool immutable = geteuid() == 0 && RunProgram("/usr/bin/chattr", {"+i", app}).status == 0;
  // chattr can fail, for instance on a filesystem without the immutable flag. Root would then
  // write into the directory regardless and the expected error could not occur.
  if (geteuid() == 0 && !immutable) {
    GTEST_SKIP() << "no way to make a directory unwritable for root here";
  }
  auto r = Run({"update"});
  // Cleared straight after the run, because not even root can delete entries from an immutable
  // directory.
  if (immutable) {
    RunProgram("/usr/bin/chattr", {"-i", app});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Updating from v0.1.0 to v0.2.0...\n");
  // Only the start of the message is compared, since the system's reason differs: permission
  // denied for the mode bits, operation not permitted for the immutable flag.
  EXPECT_EQ(r.err.rfind("Error: failed to create temp file: open " + app + "/wendry-update-*: ", 0),
            0u)
      << r.err;
  EXPECT_TRUE(ReadAll(installed_) == old_bytes_);
}

TEST_F(UpdateTest, CheckingOnly) {
  struct Case {
    const char* name;
    const char* latest;  // nullptr: server unreachable
    std::string version_out;
    std::string version_err;
    std::string update_out;
    int update_status;
  };
  // The "older" case shows that versions are compared for equality, not order: v0.0.1 is offered
  // to v0.1.0 as an update. A missing leading v makes no difference.
  const std::vector<Case> cases = {
      {"same", "v0.1.0\n", "wendry v0.1.0\nUp to date\n", "",
       "Already up to date (version v0.1.0)\n", 0},
      {"without v", "0.1.0", "wendry v0.1.0\nUp to date\n", "",
       "Already up to date (version v0.1.0)\n", 0},
      {"older", "v0.0.1",
       "wendry v0.1.0\nUpdate available: v0.0.1 (run 'wendry update' to upgrade)\n", "",
       "Update available: v0.1.0 -> v0.0.1\nRun 'wendry update' to upgrade\n", 0},
      {"unreachable", nullptr, "wendry v0.1.0\n",
       "Warning: could not check for updates: failed to check for updates: Get "
       "\"http://127.0.0.1:1/cli/latest.txt\": connection refused\n",
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliOptions options{.env = downloads_.Env()};
    if (c.latest != nullptr) {
      downloads_.Publish("/cli/latest.txt", c.latest);
    } else {
      // Relies on the first entry of Env() being the server's base address. Nothing is expected to
      // listen on port 1, so the connection is refused.
      options.env[0].second = "http://127.0.0.1:1";
    }
    auto version = RunProgram(installed_, {"version", "--check"}, options);
    // A failed check is only a warning for `version`, which still exits 0, while `update -check`
    // exits 1 for the same cause.
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, c.version_out);
    EXPECT_EQ(version.err, c.version_err);
    auto update = RunProgram(installed_, {"update", "-check"}, options);
    EXPECT_EQ(update.status, c.update_status);
    EXPECT_EQ(update.out, c.update_out);
  }
  // Counted over all cases together: checking must never download the program, even when an update
  // is available.
  EXPECT_EQ(downloads_.server().requests_for(kRelease).size(), 0u);
}

}  // namespace
}  // namespace wendry
