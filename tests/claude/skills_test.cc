/*
 * Follows skills and agents from the service to the disk: fetching them as JSON, building a
 * Markdown file with front matter, choosing and writing its directory, and finding and removing
 * directories that no longer belong to an item. Names decide paths, so much of the testing is
 * about names that would leave the target directory. The pure text and path functions run on
 * tables, the file functions in a temporary directory, and the requests against a local server
 * that plays the service.
 */
#include "claude/skills.h"

#include "base/files.h"
#include "support/local_server.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

using testing::LocalServer;

TEST(BuildSkillFileTest, FrontMatter) {
  struct Case {
    std::string name;
    Skill skill;
    std::string want;
  };
  // Description and triggers share one folded block, where each line is indented by two spaces; a
  // line without the indent would end the block and be read as a new key. Thus the triggers "a\nb"
  // become "  Triggers: a" and "  b". The block is left out when both texts are absent or empty.
  // The built-in flag does not show in the file.
  const Case cases[] = {
      {"no description, no triggers",
       Skill{"1", "lint", std::nullopt, std::nullopt, "Body\n", false},
       "---\nname: lint\n---\n\nBody\n"},
      {"empty texts count as absent", Skill{"1", "lint", "", "", "Body", false},
       "---\nname: lint\n---\n\nBody"},
      {"description only", Skill{"1", "lint", "Checks style", std::nullopt, "B", true},
       "---\nname: lint\ndescription: >\n  Checks style\n---\n\nB"},
      {"triggers only", Skill{"1", "lint", std::nullopt, "on save", "B", false},
       "---\nname: lint\ndescription: >\n  Triggers: on save\n---\n\nB"},
      {"both, description first", Skill{"1", "lint", "Checks", "on save", "B", false},
       "---\nname: lint\ndescription: >\n  Checks\n  Triggers: on save\n---\n\nB"},
      {"several lines stay inside the folded block",
       Skill{"1", "lint", "first\nsecond: colon", "a\nb", "B", false},
       "---\nname: lint\ndescription: >\n  first\n  second: colon\n  Triggers: a\n  b\n---\n\nB"},
      {"texts are not quoted", Skill{"1", "a: \"b\"", "it's #1", std::nullopt, "", false},
       "---\nname: a: \"b\"\ndescription: >\n  it's #1\n---\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildSkillFile(c.skill), c.want);
  }
}

TEST(BuildAgentFileTest, FrontMatter) {
  struct Case {
    std::string name;
    Agent agent;
    std::string want;
  };
  // The model follows the description block as a key of its own, and an empty description is left
  // out just like an absent one.
  const Case cases[] = {
      {"bare", Agent{"1", "rev", std::nullopt, std::nullopt, "Body", false},
       "---\nname: rev\n---\n\nBody"},
      {"model only", Agent{"1", "rev", "", "opus", "Body", false},
       "---\nname: rev\nmodel: opus\n---\n\nBody"},
      {"description and model",
       Agent{"1", "rev", "Reviews code\nthoroughly", "sonnet", "Body", true},
       "---\nname: rev\ndescription: >\n  Reviews code\n  thoroughly\nmodel: sonnet\n---\n\nBody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildAgentFile(c.agent), c.want);
  }
}

TEST(ItemDirTest, NamesMustStayInsideTheTarget) {
  struct Case {
    std::string name;
    std::string want;  // "" when refused
  };
  // Paths are resolved as text, without looking at the disk. "a/../../skills-evil" ends up beside
  // the target although its path starts with the same characters, so comparing prefixes without
  // the separator would not be enough. "." is refused because it means the target itself. The
  // explicit lengths keep the NUL bytes, at which a literal would otherwise end.
  const Case cases[] = {
      {"lint", "/h/.claude/skills/lint"},
      {"a/b", "/h/.claude/skills/a/b"},
      {"a//b/", "/h/.claude/skills/a/b"},
      {"./x", "/h/.claude/skills/x"},
      {"a/../b", "/h/.claude/skills/b"},
      {".hidden", "/h/.claude/skills/.hidden"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../x", ""},
      {"a/../..", ""},
      {"a/../../skills-evil", ""},
      {std::string("sub/x\0y", 7), ""},
      {std::string("..\0x", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = ItemDir("/h/.claude/skills", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().kind, ErrorKind::kBadInput);
      // Names with a NUL byte are refused with the same kind of error, but their message is left
      // open here.
      if (c.name.find('\0') == std::string::npos) {
        EXPECT_NE(dir.error().message.find("does not lie inside"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(dir) << dir.error().message;
      EXPECT_EQ(*dir, c.want);
    }
  }
}

TEST(FindOrphansTest, KeepsDirectoriesHoldingFetchedItems) {
  struct Case {
    std::string name;
    std::vector<std::string> items, local, want;
  };
  // Only the first element of a resolved name is compared: "a/b" keeps "a" and "./c" keeps "c",
  // while "ab" stays an orphan because a shared beginning is no match. A name that ItemDir refuses
  // keeps nothing, so "x" is an orphan despite the item "x/a\0b". Results are sorted by byte
  // value, with "." before capitals and capitals before small letters.
  const Case cases[] = {
      {"exact names kept, the rest sorted by bytes",
       {"lint", "review"},
       {"review", "zeta", "Alpha", ".cache", "lint", "alpha"},
       {".cache", "Alpha", "alpha", "zeta"}},
      {"no items makes every directory an orphan", {}, {"b", "a"}, {"a", "b"}},
      {"the first element of a nested name is kept", {"a/b", "./c"}, {"a", "ab", "c"}, {"ab"}},
      {"refused names protect nothing", {"../x", "..", std::string("x/a\0b", 5)}, {"x"}, {"x"}},
      {"comparison is case-sensitive", {"Lint"}, {"lint"}, {"lint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindOrphans(c.items, c.local), c.want);
  }
}

class ItemFilesTest : public ::testing::Test {
 protected:
  // Setup happens here and not in a constructor, because a fatal assertion can only be used in a
  // function returning void.
  void SetUp() override {
    auto dir = TempDir::Create("skills-test-*");
    ASSERT_TRUE(dir) << dir.error().message;
    tmp_ = std::make_unique<TempDir>(std::move(*dir));
    // Only the path is set. The directory itself is not created, so the tests also cover a target
    // that does not exist yet.
    target_ = tmp_->path() + "/skills";
  }
  std::unique_ptr<TempDir> tmp_;
  std::string target_;
};

TEST_F(ItemFilesTest, WriteItemFileModesAndRewrite) {
  // New files and directories lose the bits set in the umask, so it is fixed to make the modes
  // below predictable. It is put back before the first assertion, since a failing one would leave
  // the function and keep the changed mask for later tests.
  mode_t old_mask = ::umask(022);
  auto path = WriteItemFile(target_ + "/a/b", "SKILL.md", "one");
  ::umask(old_mask);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, target_ + "/a/b/SKILL.md");
  EXPECT_EQ(Stat(target_ + "/a").value().mode & 07777, 0755u);
  EXPECT_EQ(Stat(target_ + "/a/b").value().mode & 07777, 0755u);
  EXPECT_EQ(Stat(*path).value().mode & 07777, 0644u);

  // Rewriting must keep a mode the user has changed. The new text is shorter than "one", so bytes
  // left over from the old content would show up too.
  ASSERT_EQ(::chmod(path->c_str(), 0600), 0);
  ASSERT_TRUE(WriteItemFile(target_ + "/a/b", "SKILL.md", "2"));
  EXPECT_EQ(ReadFile(*path).value(), "2");
  EXPECT_EQ(Stat(*path).value().mode & 07777, 0600u);
}

TEST_F(ItemFilesTest, ListingAndRemovingOrphans) {
  // A target that is missing counts as empty and is no error.
  auto listed = ListLocalItemDirs(target_);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());

  std::string outside = tmp_->path() + "/outside";
  ASSERT_TRUE(MkdirAll(outside + "/keep", 0755));
  ASSERT_TRUE(MkdirAll(target_ + "/b/inner", 0755));
  ASSERT_TRUE(MkdirAll(target_ + "/.dot", 0755));
  ASSERT_TRUE(WriteFile(target_ + "/file.md", "x", 0644));
  // The link leads to a real directory outside the target. Listing or removing it as if it were an
  // item's directory would reach files that do not belong here.
  ASSERT_EQ(::symlink(outside.c_str(), (target_ + "/link").c_str()), 0);

  listed = ListLocalItemDirs(target_);
  ASSERT_TRUE(listed) << listed.error().message;
  // Hidden directories are listed, but the plain file and the link are not, so neither can turn up
  // among the orphans.
  EXPECT_EQ(*listed, (std::vector<std::string>{".dot", "b"}));

  // The directory still holds "inner", so removal has to take the whole tree. A name that is
  // already gone, as in the check further down, is a success.
  ASSERT_TRUE(RemoveOrphanDir(target_, "b"));
  EXPECT_FALSE(Exists(target_ + "/b"));
  EXPECT_TRUE(RemoveOrphanDir(target_, "gone"));

  // Removal checks names on its own and does not rely on the listing: links, files, paths leading
  // outside, nested paths, and the target itself through "" or "." are refused.
  for (std::string name : {"link", "file.md", "../outside", "b/inner", "", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(RemoveOrphanDir(target_, name));
  }
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_TRUE(Exists(target_ + "/file.md"));
  EXPECT_TRUE(Exists(target_ + "/.dot"));
}

TEST(FetchSkillsTest, RequestAndDecoding) {
  LocalServer server;
  // The first element has a key in capitals, a null, an empty text and an unknown field; the
  // second gives nothing but a name, so the other fields fall back to their defaults.
  server.Respond("GET", "/api/skills", 200,
                 R"([{"id":"s1","NAME":"lint","description":null,"activation_triggers":"",)"
                 R"("content":"<b>","is_builtin":true,"extra":[1]},{"name":"x"}])");
  auto skills = APIClient(Config{"key-9", server.url(), 0}).FetchSkills();
  ASSERT_TRUE(skills) << skills.error().message;
  ASSERT_TRUE(skills->has_value());
  ASSERT_EQ((*skills)->size(), 2u);
  // The first star unwraps the result and the second the optional list.
  const Skill& s = (**skills)[0];
  EXPECT_EQ(s.Name, "lint");
  // Null reads as absent, while the empty trigger text in the next check is kept as a present,
  // empty value.
  EXPECT_FALSE(s.Description.has_value());
  EXPECT_EQ(s.ActivationTriggers, std::optional<std::string>(""));
  EXPECT_TRUE(s.IsBuiltin);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("X-API-Key"), "key-9");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));

  // Written back, the absent description is left out but the empty trigger text is shown. The
  // missing id, content and flag appear with their defaults, and < and > are escaped.
  EXPECT_EQ(SkillsJSON(*skills),
            "[\n  {\n    \"id\": \"s1\",\n    \"name\": \"lint\",\n"
            "    \"activation_triggers\": \"\",\n    \"content\": \"\\u003cb\\u003e\",\n"
            "    \"is_builtin\": true\n  },\n  {\n    \"id\": \"\",\n    \"name\": \"x\",\n"
            "    \"content\": \"\",\n    \"is_builtin\": false\n  }\n]");
}

TEST(FetchSkillsTest, AnswersAndFailures) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_error;  // prefix; "" for success
  };
  // Status 200 is the only one accepted, so 201 and 401 fail although "[]" is a valid body. A
  // single element of the wrong type fails the whole answer instead of being skipped.
  const Case cases[] = {
      {"null is no list", 200, "null", ""},
      {"201 is not accepted", 201, "[]", "API returned status 201"},
      {"401", 401, "[]", "API returned status 401"},
      {"object instead of array", 200, R"({"skills":[]})", "failed to parse response: "},
      {"element of wrong type", 200, R"(["lint"])", "failed to parse response: "},
      {"field of wrong type", 200, R"([{"is_builtin":"yes"}])", "failed to parse response: "},
      {"empty body", 200, "", "failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps the answer registered for this path by the row before from
    // being used again.
    LocalServer server;
    server.Respond("GET", "/api/agents", c.status, c.body);
    auto agents = APIClient(Config{"k", server.url(), 0}).FetchAgents();
    if (c.want_error.empty()) {
      ASSERT_TRUE(agents) << agents.error().message;
      // A null answer is a success without a list, and it is written back as null and not as an
      // empty array.
      EXPECT_FALSE(agents->has_value());
      EXPECT_EQ(AgentsJSON(*agents), "null");
    } else {
      ASSERT_FALSE(agents);
      EXPECT_EQ(agents.error().message.substr(0, c.want_error.size()), c.want_error);
    }
  }

  // An answer that breaks off inside its body still decides by its status.
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    LocalServer server;
    server.Handle("GET", "/api/skills", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Promises 64 bytes, sends 2 and then returns false, which makes httplib break off the
      // answer in the middle of its body.
      res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("[{", 2);
        return false;
      });
    });
    auto broken = APIClient(Config{"k", server.url(), 0}).FetchSkills();
    ASSERT_FALSE(broken);
    // With 200 the incomplete body is what fails, so the error is about parsing. With 401 the
    // status is reported, even though the transfer broke off as well.
    EXPECT_TRUE(broken.error().message.starts_with(status == 200 ? "failed to parse response: "
                                                                 : "API returned status 401"))
        << broken.error().message;
  }

  std::string closed_url;
  {
    // The server lives just long enough to give a URL. Once it is gone nothing listens there, and
    // the connection is expected to fail.
    LocalServer server;
    closed_url = server.url();
  }
  auto refused = APIClient(Config{"k", closed_url, 0}).FetchSkills();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("failed to send request: ", 0), 0u);
  // No request can be built from an empty URL, so this fails before anything is sent and has a
  // message of its own.
  auto unbuildable = APIClient(Config{"k", "", 0}).FetchSkills();
  ASSERT_FALSE(unbuildable);
  EXPECT_EQ(unbuildable.error().message.rfind("failed to create request: ", 0), 0u);
}

}  // namespace
}  // namespace wendry
