// The skills and agents commands against a local service, writing into a throw-away home.
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::LocalServer;
using testing::RunWendry;
using testing::TempHome;

// Runs the wendry command line through RunWendry and compares exit status, standard output and
// standard error with the expected text, then looks at the files left in the home directory. The
// fixture logs a fresh home in to a local server, and a test scripts the server's reply with
// Respond before it runs a command. Syncing is followed from the JSON reply through the name check
// and the written SKILL.md or AGENT.md to the offer to delete directories the account doesn't
// know. A reply has to be registered before the run that fetches it, and a later one for the same
// path takes over.
const std::string kSkillsUsage =
    "wendry skills - Manage Claude Code skills\n\n"
    "Usage:\n  wendry skills <command> [options]\n\n"
    "Commands:\n"
    "  list      List available skills (builtin + your custom skills)\n"
    "  sync      Sync skills to your local Claude Code installation\n\n"
    "Examples:\n  wendry skills list\n  wendry skills sync\n";

// One item for each path through sync: lint has every field filled, a/b needs a nested directory
// and has an empty description, and ../x would land beside the skills directory. Listing shows all
// three, while sync writes two and refuses the last.
constexpr char kSkills[] =
    R"([{"id":"s1","name":"lint","description":"Checks style","activation_triggers":"on save",)"
    R"("content":"# Lint\n","is_builtin":true},)"
    R"({"id":"s2","name":"a/b","description":"","content":"nested"},)"
    R"({"id":"s3","name":"../x","content":"escape"}])";

CliOptions WithStdin(std::string text) {
  CliOptions options;
  options.stdin_text = std::move(text);
  return options;
}

// Uses lstat, so a symbolic link is judged itself and not by its target. A path that can't be
// examined gives 0, which the tests read as "does not exist". The mask drops the file type and
// keeps the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

class SkillsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mask so the expected modes don't depend on who runs the tests: 0777 becomes 0755
    // and 0666 becomes 0644. The mask belongs to the whole process, so TearDown has to put the old
    // one back.
    old_mask_ = ::umask(022);
    home_.Login("key-1", server_.url());
    skills_dir_ = home_.path() + "/.claude/skills";
  }
  void TearDown() override { ::umask(old_mask_); }

  TempHome home_;
  LocalServer server_;
  std::string skills_dir_;
  mode_t old_mask_ = 0;
};

TEST_F(SkillsCmdTest, CommandWords) {
  // Naming no command prints the same usage as asking for help, but counts as a failure.
  auto none = RunWendry({"skills"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, kSkillsUsage);
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto r = RunWendry({"skills", word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSkillsUsage);
    EXPECT_EQ(r.err, "");
  }
  // The complaint goes to standard error while the usage still goes to standard output.
  auto unknown = RunWendry({"agents", "push"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unknown agents command: push\n");
  EXPECT_TRUE(unknown.out.starts_with("wendry agents - Manage Claude Code agents\n\n"));
  EXPECT_TRUE(unknown.out.ends_with("  wendry agents list\n  wendry agents sync\n"));

  // A bad option exits with 2, apart from the 1 used for a missing or unknown command.
  auto bad_option = RunWendry({"skills", "sync", "--force"});
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_NE(bad_option.err.find("Usage of skills sync:"), std::string::npos) << bad_option.err;
}

TEST_F(SkillsCmdTest, ListShowsItemsOrJSON) {
  server_.Respond("GET", "/api/skills", 200, kSkills);
  // The surplus word is ignored. An empty or absent description prints no second line, and ../x is
  // listed as received.
  auto r = RunWendry({"skills", "list", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 3 skill(s):\n\n  lint (builtin)\n    Checks style\n  a/b (custom)\n"
            "  ../x (custom)\n");

  server_.Respond("GET", "/api/skills", 200,
                  R"([{"id":"s1","name":"x<y","description":"","content":"c","extra":1}])");
  auto json = RunWendry({"skills", "list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(
      json.out,
      "[\n  {\n    \"id\": \"s1\",\n    \"name\": \"x\\u003cy\",\n    \"description\": \"\",\n"
      "    \"content\": \"c\",\n    \"is_builtin\": false\n  }\n]\n");

  struct Case {
    std::string body;
    std::vector<std::string> args;
    std::string want;
  };
  // Plain output treats an empty list and null alike, but JSON output keeps them apart. The rows
  // also cover the single-dash and "=true" spellings of the option.
  const Case empties[] = {
      {"[]", {"skills", "list"}, "No skills found\n"},
      {"null", {"skills", "list"}, "No skills found\n"},
      {"[]", {"skills", "list", "-json"}, "[]\n"},
      {"null", {"skills", "list", "--json=true"}, "null\n"},
  };
  for (const Case& c : empties) {
    SCOPED_TRACE(c.body + " " + c.args.back());
    server_.Respond("GET", "/api/skills", 200, c.body);
    auto e = RunWendry(c.args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, c.want);
  }

  server_.Respond("GET", "/api/agents", 200,
                  R"([{"name":"rev","description":"Reviews","model":"opus"},)"
                  R"({"name":"plain","model":"","is_builtin":true}])");
  auto agents = RunWendry({"agents", "list"});
  EXPECT_EQ(agents.status, 0) << agents.err;
  EXPECT_EQ(agents.out,
            "Found 2 agent(s):\n\n  rev (custom) [opus]\n    Reviews\n  plain (builtin)\n");
}

TEST_F(SkillsCmdTest, ListsThatCannotBeWrittenAreReported) {
  server_.Respond("GET", "/api/skills", 200, kSkills);
  server_.Respond("GET", "/api/agents", 200, "[]");
  CliOptions full;
  // Every write to /dev/full fails for lack of space. The agents list is empty, so even the short
  // "No agents found" message must have its write checked.
  full.stdout_path = "/dev/full";
  for (const char* word : {"skills", "agents"}) {
    SCOPED_TRACE(word);
    auto r = RunWendry({word, "list"}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");
  }
}

TEST_F(SkillsCmdTest, FailuresBeforeAnythingIsWritten) {
  // The body is a valid empty list, so only the status code can cause this failure.
  server_.Respond("GET", "/api/skills", 401, "[]");
  auto denied = RunWendry({"skills", "sync"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err, "Error fetching skills: API returned status 401\n");

  // Valid JSON of the wrong shape: an object where an array is expected. Only the start of the
  // message is compared, because the rest depends on the parser.
  server_.Respond("GET", "/api/agents", 200, R"({"agents":[]})");
  auto garbled = RunWendry({"agents", "list"});
  EXPECT_EQ(garbled.status, 1);
  EXPECT_TRUE(garbled.err.starts_with("Error fetching agents: failed to parse response: "))
      << garbled.err;

  // This home has no login, and the run below uses it instead of the fixture's.
  TempHome logged_out;
  auto no_config = RunWendry({"skills", "list"});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.out, "");
  EXPECT_EQ(no_config.err,
            "Error loading config: not logged in - run 'wendry login' first\n"
            "Run 'wendry auth' to configure your API key\n");
  EXPECT_FALSE(::access((home_.path() + "/.claude/skills").c_str(), F_OK) == 0);
}

TEST_F(SkillsCmdTest, SyncWritesItemsInsideTheSkillsDirectoryOnly) {
  server_.Respond("GET", "/api/skills", 200, kSkills);
  auto r = RunWendry({"skills", "sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A refused name lowers the count to 2/3 but leaves the exit status at 0.
  EXPECT_EQ(r.out, "Synced: lint\nSynced: a/b\n\nDone: 2/3 skills synced to " + skills_dir_ + "\n");
  EXPECT_EQ(r.err, "Error creating directory for skill ../x: name \"../x\" does not lie inside " +
                       skills_dir_ + "\n");

  // Description and triggers share one folded block, each on its own indented line. The content
  // follows the blank line unchanged; for a/b below, no description key is written and no final
  // newline is added.
  EXPECT_EQ(
      home_.ReadFile(".claude/skills/lint/SKILL.md"),
      "---\nname: lint\ndescription: >\n  Checks style\n  Triggers: on save\n---\n\n# Lint\n");
  EXPECT_EQ(home_.ReadFile(".claude/skills/a/b/SKILL.md"), "---\nname: a/b\n---\n\nnested");
  EXPECT_EQ(ModeOf(skills_dir_), 0755u);
  EXPECT_EQ(ModeOf(skills_dir_ + "/lint"), 0755u);
  EXPECT_EQ(ModeOf(skills_dir_ + "/a/b"), 0755u);
  EXPECT_EQ(ModeOf(skills_dir_ + "/lint/SKILL.md"), 0644u);
  // This is where ../x would have landed; 0 means nothing is there.
  EXPECT_EQ(ModeOf(home_.path() + "/.claude/x"), 0u);

  // A second run rewrites in place, keeps a changed mode, and finds `a` holding a/b no orphan.
  ASSERT_EQ(::chmod((skills_dir_ + "/lint/SKILL.md").c_str(), 0600), 0);
  auto again = RunWendry({"skills", "sync"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, r.out);
  // A newly created file would have had 0644 under the fixture's mask.
  EXPECT_EQ(ModeOf(skills_dir_ + "/lint/SKILL.md"), 0600u);
}

// Every path below `root`, relative to it, in name order.
std::vector<std::string> TreeBelow(const std::string& root) {
  std::vector<std::string> paths;
  // With the error code overloads a missing root gives an empty list instead of an exception.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Cuts off the root and one separator, so the root must not end in "/". With root /h/skills,
    // the path /h/skills/a/b becomes a/b.
    paths.push_back(it->path().string().substr(root.size() + 1));
  }
  // Directory iteration has no defined order, so the list is sorted before it is compared.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(SkillsCmdTest, HostileNamesWriteNothingOutsideTheSkillsDirectory) {
  // The escapes are decoded by the JSON parser, so names really contain newlines and NUL bytes.
  // Three of the thirteen are accepted: /etc/x is placed below the skills directory, a/./b becomes
  // a/b, and the newline is kept. A name such as a/.., which resolves to the skills directory
  // itself, is refused.
  server_.Respond("GET", "/api/skills", 200,
                  R"([{"name":"../x"},{"name":"/etc/x"},{"name":"a/../../x"},{"name":""},)"
                  R"({"name":"."},{"name":".."},{"name":"a/./b"},{"name":"nl\nx"},)"
                  R"({"name":"..\u0000x"},{"name":"sub/x\u0000y"},{"name":"q\u0000/../../z"},)"
                  R"({"name":"//"},{"name":"a/.."}])");
  // A home given with a trailing "/" still names the skills directory plainly.
  CliOptions options;
  options.env = {{"HOME", home_.path() + "/"}};
  auto r = RunWendry({"skills", "sync"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Synced: /etc/x\nSynced: a/./b\nSynced: nl\nx\n\nDone: 3/13 skills synced to " +
                       skills_dir_ + "\n");
  // One line per refused name, and no attempt to write anywhere for them.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10) << r.err;
  EXPECT_EQ(r.err.find("Error writing"), std::string::npos) << r.err;
  EXPECT_EQ(TreeBelow(skills_dir_),
            (std::vector<std::string>{"a", "a/b", "a/b/SKILL.md", "etc", "etc/x", "etc/x/SKILL.md",
                                      "nl\nx", "nl\nx/SKILL.md"}));
  // Looks one level higher, where ../x would appear. The version file is the only entry expected
  // beside the skills directory.
  EXPECT_EQ(TreeBelow(home_.path() + "/.claude"),
            (std::vector<std::string>{"skills", "skills/a", "skills/a/b", "skills/a/b/SKILL.md",
                                      "skills/etc", "skills/etc/x", "skills/etc/x/SKILL.md",
                                      "skills/nl\nx", "skills/nl\nx/SKILL.md",
                                      "wendry-plugin-version"}));
}

TEST_F(SkillsCmdTest, AnItemThatCannotBeWrittenIsSkipped) {
  server_.Respond("GET", "/api/skills", 200, R"([{"name":"broken"},{"name":"ok"}])");
  // Puts a directory where the skill file belongs, so writing broken must fail while ok still goes
  // through.
  home_.WriteFile(".claude/skills/broken/SKILL.md/x", "");
  auto r = RunWendry({"skills", "sync"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Synced: ok\n\nDone: 1/2 skills synced to " + skills_dir_ + "\n");
  const std::string prefix = "Error writing skill file " + skills_dir_ + "/broken/SKILL.md: ";
  EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(SkillsCmdTest, OrphansAreOfferedAndDeletedOnYes) {
  struct Case {
    std::string answer;
    bool deleted;
  };
  // Surrounding blanks and letter case don't matter, but the answer must be a whole line: "yes"
  // without a newline deletes nothing, and neither does end of input.
  const Case cases[] = {
      {"y\n", true},   {" YES \n", true}, {"Y\n", true},  {"yes", false},
      {"ye\n", false}, {"\n", false},     {"n\n", false}, {"", false},
  };
  server_.Respond("GET", "/api/skills", 200, R"([{"name":"lint","content":"x"}])");
  // Writing this file also creates the skills directory, which the symlink call below needs.
  // Neither the plain file nor the link to a directory may be offered as an orphan.
  home_.WriteFile(".claude/skills/notes.md", "a plain file");
  home_.WriteFile("outside/keep.md", "");
  ASSERT_EQ(::symlink((home_.path() + "/outside").c_str(), (skills_dir_ + "/link").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Set up again each round, because a yes in the round before removed these directories.
    home_.WriteFile(".claude/skills/old/SKILL.md", "old");
    home_.WriteFile(".claude/skills/.hidden/x", "");
    // Our plugin's own skill is no orphan: never offered, never deleted.
    home_.WriteFile(".claude/skills/wendry/SKILL.md", "the plugin's");

    auto r = RunWendry({"skills", "sync"}, WithStdin(c.answer));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = "Synced: lint\n\nDone: 1/1 skills synced to " + skills_dir_ +
                       "\n\nFound 2 orphaned skill(s) not in your account:\n  .hidden\n  old\n"
                       "Delete these skills? [y/N]: ";
    // The prompt ends without a newline, so the first "Deleted:" follows on the same line.
    if (c.deleted) {
      want += "Deleted: .hidden\nDeleted: old\nDeleted 2 orphaned skill(s)\n";
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ModeOf(skills_dir_ + "/old") != 0, !c.deleted);
    EXPECT_EQ(home_.ReadFile(".claude/skills/notes.md"), "a plain file");
    EXPECT_EQ(home_.ReadFile(".claude/skills/wendry/SKILL.md"), "the plugin's");
    EXPECT_EQ(home_.ReadFile("outside/keep.md"), "");
    // The file is empty, so its mode is what shows that deletion did not follow the link.
    EXPECT_NE(ModeOf(home_.path() + "/outside/keep.md"), 0u);
    EXPECT_NE(ModeOf(skills_dir_ + "/link"), 0u);
  }
}

TEST_F(SkillsCmdTest, EmptyAccountStillOffersEveryLocalDirectory) {
  // With nothing to sync the "Done" line is left out, yet the orphan step still runs and every
  // local agent directory counts as one.
  server_.Respond("GET", "/api/agents", 200, "[]");
  home_.WriteFile(".claude/agents/mine/AGENT.md", "");
  // The plugin installs no agent: an agent directory of that name is the user's.
  home_.WriteFile(".claude/agents/wendry/AGENT.md", "");
  auto r = RunWendry({"agents", "sync"}, WithStdin("y\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "No agents to sync\n\nFound 2 orphaned agent(s) not in your account:\n  mine\n"
            "  wendry\nDelete these agents? [y/N]: Deleted: mine\nDeleted: wendry\n"
            "Deleted 2 orphaned agent(s)\n");
  EXPECT_EQ(ModeOf(home_.path() + "/.claude/agents/mine"), 0u);
  // The agents directory itself stays after its last entry is gone.
  EXPECT_NE(ModeOf(home_.path() + "/.claude/agents"), 0u);

  // A new home needs its own login. Having no agents directory, it gets no prompt, and none is
  // created.
  TempHome fresh;
  fresh.Login("key-1", server_.url());
  auto nothing = RunWendry({"agents", "sync"});
  EXPECT_EQ(nothing.out, "No agents to sync\n");
  EXPECT_EQ(ModeOf(fresh.path() + "/.claude/agents"), 0u);
}

TEST_F(SkillsCmdTest, DryRunWritesAndDeletesNothing) {
  server_.Respond("GET", "/api/skills", 200, kSkills);
  // The dry run lists all three names as received, ../x included, and reports no error for it.
  auto missing = RunWendry({"skills", "sync", "--dry-run", "extra"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  const std::string listing = "Dry run - would sync 3 skill(s) to " + skills_dir_ +
                              ":\n  lint/SKILL.md\n  a/b/SKILL.md\n  ../x/SKILL.md\n";
  EXPECT_EQ(missing.out, listing);
  EXPECT_EQ(missing.err, "");
  EXPECT_EQ(ModeOf(skills_dir_), 0u);

  home_.WriteFile(".claude/skills/old/SKILL.md", "old");
  // The directory a isn't an account item itself, but it is the parent of a/b and so is no orphan.
  // Only old is left to report, and no question is asked.
  home_.WriteFile(".claude/skills/a/other.md", "");
  home_.WriteFile(".claude/skills/wendry/SKILL.md", "the plugin's");
  auto with_orphan = RunWendry({"skills", "sync", "-dry-run"});
  EXPECT_EQ(with_orphan.out, listing + "\nWould delete 1 orphaned skill(s):\n  old\n");
  EXPECT_EQ(home_.ReadFile(".claude/skills/old/SKILL.md"), "old");
  EXPECT_EQ(ModeOf(skills_dir_ + "/lint"), 0u);
}

TEST_F(SkillsCmdTest, AgentsSyncWritesAgentFiles) {
  // The line break in the description must come out as a second indented line, or the block in the
  // file header would end early.
  server_.Respond(
      "GET", "/api/agents", 200,
      R"([{"name":"rev","description":"Reviews\ncode","model":"opus","content":"Go"}])");
  auto r = RunWendry({"agents", "sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string dir = home_.path() + "/.claude/agents";
  EXPECT_EQ(r.out, "Synced: rev\n\nDone: 1/1 agents synced to " + dir + "\n");
  EXPECT_EQ(home_.ReadFile(".claude/agents/rev/AGENT.md"),
            "---\nname: rev\ndescription: >\n  Reviews\n  code\nmodel: opus\n---\n\nGo");
  EXPECT_EQ(ModeOf(dir + "/rev/AGENT.md"), 0644u);
  auto requests = server_.requests_for("/api/agents");
  // One sync makes one request. This has to stop the test on failure, since the next lines index
  // the first entry.
  ASSERT_EQ(requests.size(), 1u);
  // The key given to Login in SetUp is the one sent with the request.
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-1");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
}

}  // namespace
}  // namespace wendry
