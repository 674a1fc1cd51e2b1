// The project and rule commands against a local service.
#include "support/cli.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace wendry {
namespace {

using testing::CliOptions;
using testing::LocalServer;
using testing::RunWendry;
using testing::TempHome;

// Two entries share the name web so that tests can tell the first match, p1, from the last, p3.
// The created_at field is set on p1 alone, so the list also covers records without it.
constexpr char kProjects[] =
    R"({"projects":[{"id":"p1","name":"web","created_at":"2025-01-15T10:30:00Z"},)"
    R"({"id":"p2","name":"my-app"},{"id":"p3","name":"web"}]})";

// GoogleTest builds a new fixture object for each test, so every test starts with its own home and
// its own service. Answers registered or links written in one test do not reach the next.
class ProjectCmdTest : public ::testing::Test {
 protected:
  // Stores a login that points at the service's URL, then registers the project list. A test that
  // needs another answer registers the same method and path again, as ProjectsEmptyAndFailing
  // does.
  void SetUp() override {
    home_.Login("key-1", server_.url());
    server_.Respond("GET", "/api/projects", 200, kProjects);
  }
  // The value of relative is appended to the home's path as it is, so it must start with a slash:
  // "/repo" becomes the home's path followed by /repo. Tests first write a file such as repo/x so
  // that the directory exists.
  CliOptions In(const std::string& relative, std::string stdin_text = "") {
    CliOptions options;
    options.stdin_text = std::move(stdin_text);
    options.cwd = home_.path() + relative;
    return options;
  }
  // Gives the exact bytes of a link file, indented by two spaces and with no newline at the end.
  // Tests use it both to prepare a link and to compare what the command wrote, so a change of
  // format shows up as a failure. The id is not escaped.
  std::string Link(const std::string& id) { return "{\n  \"project_id\": \"" + id + "\"\n}"; }

  TempHome home_;
  LocalServer server_;
};

TEST_F(ProjectCmdTest, ProjectsListsInTheServicesOrder) {
  // The extra word must change nothing: the whole list still comes out with status 0.
  auto r = RunWendry({"projects", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output is neither sorted nor freed of duplicates. Both projects named web stay, with
  // my-app between them, and the ids tell them apart.
  EXPECT_EQ(r.out, "- web (p1)\n- my-app (p2)\n- web (p3)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProjectCmdTest, ListsThatCannotBeWrittenAreReported) {
  // The link gives `rules` a project id, so that it gets as far as writing its output.
  home_.WriteFile("repo/.wendry", Link("p1"));
  server_.Respond("GET", "/api/projects/p1/rules", 200, R"({"project":{"name":"web"}})");
  for (const char* command : {"projects", "rules"}) {
    SCOPED_TRACE(command);
    CliOptions options = In("/repo");
    // Every write to /dev/full fails with "no space left on device". Both commands must notice
    // this and turn it into status 1 instead of dropping the output silently. The message says
    // /dev/stdout, not the path that standard output was sent to.
    options.stdout_path = "/dev/full";
    auto r = RunWendry({command}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: no space left on device\n");
  }
}

TEST_F(ProjectCmdTest, ProjectsEmptyAndFailing) {
  // A missing list, an empty one and null all mean that there are no projects, which is a success.
  for (const char* body : {"{}", R"({"projects":[]})", R"({"projects":null})"}) {
    SCOPED_TRACE(body);
    server_.Respond("GET", "/api/projects", 200, body);
    auto r = RunWendry({"projects"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No projects found.\n");
  }
  server_.Respond("GET", "/api/projects", 401, "{\"error\":\"unauthorized\"}\n");
  auto r = RunWendry({"projects"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The body already ends with a newline and the message adds its own, hence two at the end: the
  // body is shown untrimmed.
  EXPECT_EQ(r.err, "Error: API error 401: {\"error\":\"unauthorized\"}\n\n");
}

TEST_F(ProjectCmdTest, TheKeyNeverFollowsARedirectToAnotherHost) {
  LocalServer elsewhere;
  // The second server would give a good answer. A client that followed the redirect would
  // therefore end with status 0 and print the list, and the checks below would fail.
  elsewhere.Respond("GET", "/api/projects", 200, kProjects);
  const std::string target = elsewhere.url() + "/api/projects";
  server_.Handle("GET", "/api/projects", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, 307);
  });
  auto r = RunWendry({"projects"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("refused to follow a redirect to another origin with credentials: " +
                       target),
            std::string::npos)
      << r.err;
  // The message may name the target, but not the key that SetUp stored.
  EXPECT_EQ(r.err.find("key-1"), std::string::npos);
  // No request at all shows that the refusal comes before anything is sent, not after an answer.
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(ProjectCmdTest, ProjectLinksTheFirstExactMatchInTheWorkingDirectory) {
  // The parent directory is linked to another project. The command must write a new link in the
  // directory it runs in and leave this one as it is.
  home_.WriteFile("repo/.wendry", Link("p2"));
  // This file is there to create the directory sub.
  home_.WriteFile("repo/sub/keep.txt", "");
  ::umask(022);
  auto r = RunWendry({"project", "web"}, In("/repo/sub"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Linked to project 'web' (ID: p1)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(home_.ReadFile("repo/sub/.wendry"), Link("p1"));
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), Link("p2"));
  struct stat st;
  ASSERT_EQ(::stat((home_.path() + "/repo/sub/.wendry").c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky. The umask is fixed above so that the result does not depend on the caller's. A link
  // left with a private mode such as 0600 would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(server_.requests_for("/api/projects").size() == 1);
  EXPECT_EQ(server_.requests_for("/api/projects")[0].method, "GET");

  // From now on the subdirectory uses its own link.
  server_.Respond("GET", "/api/projects/p1/rules", 200, R"({"project":{"name":"web"}})");
  // No id is given, so it has to come from a link. Rules are registered for p1 alone; had the
  // parent's link been used, the request would have asked for p2. The answer has no rules field,
  // which counts as zero rules.
  auto rules = RunWendry({"rules"}, In("/repo/sub"));
  EXPECT_EQ(rules.status, 0) << rules.err;
  EXPECT_EQ(rules.out, "Project: web\nRules (0):\n  (no rules)\n");
}

// A repository can ship `.wendry` as a link to any file of the user's: linking replaces the
// link with a file of its own and leaves the target alone.
TEST_F(ProjectCmdTest, ProjectReplacesALinkedLinkFileInsteadOfWritingThroughIt) {
  // This text reveals a write through the link: opening .wendry for writing would follow the
  // symbolic link and change this file.
  std::string target = home_.WriteFile("secret", "do not touch");
  ::chmod(target.c_str(), 0600);
  home_.WriteFile("repo/x", "");
  std::string link = home_.path() + "/repo/.wendry";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ::umask(022);

  auto r = RunWendry({"project", "web"}, In("/repo"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Linked to project 'web' (ID: p1)\n");
  EXPECT_EQ(home_.ReadFile("secret"), "do not touch");
  struct stat st;
  // lstat describes the link itself. With stat, a symbolic link left in place would pass the next
  // check, because its target is a regular file too.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The target has mode 0600, so 0644 shows that the new file did not take over its mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), Link("p1"));
}

TEST_F(ProjectCmdTest, ProjectNotFoundListsTheAvailableNames) {
  home_.WriteFile("repo/x", "");
  // My-App differs from my-app in case alone, so names must match exactly. In the second run `--`
  // ends the options, which makes --create a plain word, and nothing may be created.
  for (auto args : {std::vector<std::string>{"project", "My-App"},
                    std::vector<std::string>{"project", "new-app", "--", "--create"}}) {
    SCOPED_TRACE(args[1]);
    auto r = RunWendry(args, In("/repo"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Project '" + args[1] +
                         "' not found.\n\nAvailable projects:\n  - web\n  - my-app\n  - web\n"
                         "\nUse --create to create a new project.\n");
  }
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), "");
  // A POST here would mean that one of the two runs tried to create a project.
  for (const auto& req : server_.requests()) {
    EXPECT_EQ(req.method, "GET");
  }
}

TEST_F(ProjectCmdTest, ProjectCreateCreatesThenLinksTheServicesRecord) {
  home_.WriteFile("repo/x", "");
  // The service answers with another spelling than the one typed. The "Created" line repeats the
  // typed name, while the "Linked" line and the link file use the service's record.
  server_.Respond("POST", "/api/projects", 201, R"({"id":"p9","name":"New App"})");
  auto r = RunWendry({"project", "--create", "new app"}, In("/repo"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created project 'new app'\nLinked to project 'New App' (ID: p9)\n");
  // Despite its name, this holds all requests. The first is the lookup in the project list; the
  // POST comes second, once the name was not found there.
  auto posts = server_.requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].body, R"({"name":"new app"})");
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), Link("p9"));

  // An existing project is linked, not created again, even with --create.
  auto again = RunWendry({"project", "-create=true", "my-app"}, In("/repo"));
  // One dash and an explicit value turn the option on as well. The name my-app is in the list, so
  // p2 replaces the p9 written above.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Linked to project 'my-app' (ID: p2)\n");
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), Link("p2"));
}

TEST_F(ProjectCmdTest, ProjectFailuresLeaveNoLink) {
  home_.WriteFile("repo/x", "");
  // The list from SetUp still works, so the lookup succeeds and the failure comes from the create
  // step.
  server_.Respond("POST", "/api/projects", 500, "boom");
  auto failed = RunWendry({"project", "--create", "new"}, In("/repo"));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error creating project: API error 500: boom\n");
  EXPECT_EQ(home_.ReadFile("repo/.wendry"), "");

  // Writing a file below .wendry makes .wendry a directory, so the link file cannot be saved under
  // that name.
  home_.WriteFile("blocked/.wendry/x", "");
  auto unsaved = RunWendry({"project", "web"}, In("/blocked"));
  EXPECT_EQ(unsaved.status, 1);
  // The "Linked" line may be printed only once the link is saved.
  EXPECT_EQ(unsaved.out, "");
  EXPECT_TRUE(unsaved.err.starts_with("Error saving .wendry file: ")) << unsaved.err;

  auto usage = RunWendry({"project"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "Usage: wendry project [--create] <name>\n\n"
            "Links the current directory to a Wendry project.\n");

  // Asking for help succeeds, while leaving out the name fails, yet both texts go to standard
  // error.
  auto help = RunWendry({"project", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of project:\n")) << help.err;
  EXPECT_NE(help.err.find("Create the project if it doesn't exist"), std::string::npos);
}

TEST_F(ProjectCmdTest, RulesShowsProfilesAndRules) {
  home_.WriteFile("repo/.wendry", Link("p1"));
  // Team has no is_global field, which counts as false, so its line lacks the "(global)" mark.
  server_.Respond("GET", "/api/projects/p1/rules", 200,
                  R"({"project":{"id":"p1","name":"web"},)"
                  R"("rules":[{"content":"Use tabs"},{"content":"Be brief"}],)"
                  R"("profiles":[{"name":"Global","is_global":true},{"name":"Team"}]})");
  auto r = RunWendry({"rules"}, In("/repo"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Project: web\nProfiles (2):\n  - Global (global)\n  - Team\n"
            "Rules (2):\n  - Use tabs\n  - Be brief\n");

  // A given id wins over the link, and travels as one path segment.
  server_.Respond("GET", "/api/projects/a%20b/rules", 200, R"({"project":{"name":"other"}})");
  auto given = RunWendry({"rules", "a b"}, In("/repo"));
  EXPECT_EQ(given.out, "Project: other\nRules (0):\n  (no rules)\n");
  EXPECT_EQ(server_.requests().back().path, "/api/projects/a%20b/rules");
}

TEST_F(ProjectCmdTest, RulesWithoutLinkAsksNothing) {
  home_.WriteFile("plain/x", "");
  // A link file that holds no project_id counts as no link.
  home_.WriteFile("empty/.wendry", "{}");
  // A FIFO in a parent would block the read for ever: it is no link.
  home_.WriteFile("fifo/sub/x", "");
  ASSERT_EQ(::mkfifo((home_.path() + "/fifo/.wendry").c_str(), 0644), 0);
  for (const char* dir : {"/plain", "/empty", "/fifo/sub"}) {
    SCOPED_TRACE(dir);
    CliOptions options = In(dir);
    // Limits the run, so that a read stuck on the FIFO fails the test instead of hanging it.
    options.timeout_seconds = 10;
    auto r = RunWendry({"rules"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "No project linked. Use 'wendry project <name>' to link first,\n"
              "or provide a project ID: wendry rules <project-id>\n");
  }
  // This has to stand before the run below, which does send a request.
  EXPECT_TRUE(server_.requests().empty());

  // The time has a space where the T belongs and lacks seconds and zone. One bad time makes the
  // whole answer fail to parse; the rule is not skipped.
  server_.Respond("GET", "/api/projects/p1/rules", 200,
                  R"({"rules":[{"created_at":"2025-01-15 10:30"}]})");
  auto bad = RunWendry({"rules", "p1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: failed to parse rules: ")) << bad.err;
}

TEST_F(ProjectCmdTest, ImproveAddsToTheLinkedProjectOrFilesASuggestion) {
  home_.WriteFile("repo/.wendry", Link("p1"));
  home_.WriteFile("plain/x", "");
  // The content in this answer is not what the user typed. The expected output shows that the
  // command prints the typed words.
  server_.Respond("POST", "/api/rules", 201, R"({"id":"r1","content":"Always"})");
  server_.Respond("POST", "/api/suggestions", 201, "ok");

  auto linked = RunWendry({"improve", "Always", "use", "early", "returns"}, In("/repo"));
  EXPECT_EQ(linked.status, 0) << linked.err;
  // Unquoted words make one rule, never just the first word.
  EXPECT_EQ(linked.out, "Rule added to project: Always use early returns\n");
  ASSERT_EQ(server_.requests_for("/api/rules").size(), 1u);
  EXPECT_EQ(server_.requests_for("/api/rules")[0].body,
            R"({"project_id":"p1","content":"Always use early returns"})");

  // After `--` the word -v is text, and the arguments are joined with spaces into "-v is verbose".
  auto unlinked = RunWendry({"improve", "--", "-v", "is verbose"}, In("/plain"));
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out,
            "Project not linked. Rule added to incoming suggestions.\n"
            "Use 'wendry project <name>' to link this directory to a project.\n");
  ASSERT_EQ(server_.requests_for("/api/suggestions").size(), 1u);
  EXPECT_EQ(server_.requests_for("/api/suggestions")[0].body,
            R"({"instruction":"-v is verbose","scope":"global"})");

  // Without `--`, a leading dash makes an option. An unknown one gives status 2, whereas a missing
  // rule gives 1.
  auto option = RunWendry({"improve", "-x"});
  EXPECT_EQ(option.status, 2);
  EXPECT_NE(option.err.find("Usage of improve:"), std::string::npos) << option.err;

  auto usage = RunWendry({"improve"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "Usage: wendry improve <rule>\n\nAdds a rule to the current project.\n"
            "If no project is linked, adds to incoming suggestions.\n");

  server_.Respond("POST", "/api/rules", 403, "forbidden");
  auto denied = RunWendry({"improve", "x"}, In("/repo"));
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "");
  // A rule refused for a linked project is an error; it does not fall back to the suggestions.
  EXPECT_EQ(denied.err, "Error: API error 403: forbidden\n");
}

TEST_F(ProjectCmdTest, GlobalAddsAGlobalRule) {
  // The body is not JSON, yet the status 200 is enough for the command to report success.
  server_.Respond("POST", "/api/rules/global", 200, "<html>not json</html>");
  // An option-like word after the first plain word belongs to the rule's text.
  auto r = RunWendry({"global", "Prefer", "<composition>", "--no-inheritance"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Global rule added: Prefer <composition> --no-inheritance\n");
  ASSERT_EQ(server_.requests_for("/api/rules/global").size(), 1u);
  // Angle brackets travel as JSON escapes, here a literal backslash and u003c or u003e, while the
  // line printed for the user keeps them as typed.
  EXPECT_EQ(server_.requests_for("/api/rules/global")[0].body,
            R"({"content":"Prefer \u003ccomposition\u003e --no-inheritance","scope":"global"})");

  auto usage = RunWendry({"global"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "Usage: wendry global <rule>\n\nAdds a rule to your global profile.\n"
            "Global rules apply across all projects.\n");
}

}  // namespace
}  // namespace wendry
