/*
 * Builds a small directory tree with links and misleading names, and checks which .jsonl paths
 * findJSONLFiles returns, in what order and in what form. SetUp creates the same tree afresh for
 * each test, and Path turns a name inside it into a full path. The tests also cover a root that is
 * a link, a single file or missing, and a directory that cannot be read.
 */
#include "session/find_files.h"

#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Directories come first because the files below are written into them. "logs/d.jsonl" is a
    // directory whose name looks like a match: it must be entered but not listed itself.
    for (const char* dir : {"logs/p", "logs/a", "logs/d.jsonl", "logs/q/deep", "elsewhere"}) {
      ASSERT_TRUE(MkdirAll(Path(dir), 0755));
    }
    // A bare ".jsonl" counts as a match, whereas "s.JSONL" and "s.jsonl.bak" do not: the ending is
    // compared exactly, including case.
    for (const char* file :
         {"logs/p/s.jsonl", "logs/a.jsonl", "logs/a/x.jsonl", "logs/B.jsonl",
          "logs/d.jsonl/e.jsonl", "logs/q/deep/z.jsonl", "logs/.jsonl", "logs/notes.txt",
          "logs/s.JSONL", "logs/s.jsonl.bak", "elsewhere/hidden.jsonl", "elsewhere/target"}) {
      ASSERT_TRUE(WriteFile(Path(file), "{}\n", 0644));
    }
    // Inside a walk, "linked" is not entered although it leads to a directory. "link.jsonl" and
    // "dangling.jsonl" are listed by name alone, even though the second has no target.
    ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("logs/linked").c_str()), 0);
    ASSERT_EQ(::symlink(Path("elsewhere/target").c_str(), Path("logs/link.jsonl").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("logs/dangling.jsonl").c_str()), 0);
  }

  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  TempDir dir_ = std::move(*TempDir::Create("wendry-find-*"));
};

TEST_F(FindFilesTest, WalksInNameOrderWithoutFollowingLinks) {
  auto files = findJSONLFiles(Path("logs"));
  ASSERT_TRUE(files) << files.error().message;
  // Entries of one directory in byte order, each directory's files before the next entry:
  // "a" comes before "a.jsonl", although "a.jsonl" sorts before "a/x.jsonl" as a path.
  std::vector<std::string> want;
  for (const char* rel :
       {"logs/.jsonl", "logs/B.jsonl", "logs/a/x.jsonl", "logs/a.jsonl", "logs/d.jsonl/e.jsonl",
        "logs/dangling.jsonl", "logs/link.jsonl", "logs/p/s.jsonl", "logs/q/deep/z.jsonl"}) {
    want.push_back(Path(rel));
  }
  EXPECT_EQ(*files, want);
}

TEST_F(FindFilesTest, PathsAreFormedFromTheGivenBase) {
  // The working directory belongs to the whole process. It is restored before the first check on
  // the results, because a failing ASSERT returns at once and would leave later tests in the wrong
  // place.
  std::string saved = *WorkingDir();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto relative = findJSONLFiles("./logs/p/");
  auto single = findJSONLFiles("./logs/a.jsonl");
  ASSERT_EQ(::chdir(saved.c_str()), 0);

  ASSERT_TRUE(relative) << relative.error().message;
  // A directory base is cleaned, so "./logs/p/" yields "logs/p/s.jsonl". A single file comes back
  // exactly as it was given.
  EXPECT_EQ(*relative, std::vector<std::string>{"logs/p/s.jsonl"});
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(*single, std::vector<std::string>{"./logs/a.jsonl"});
}

TEST_F(FindFilesTest, RootThatIsALinkToADirectoryIsWalked) {
  // Links met during a walk are skipped, but a root that is a link is followed. The results keep
  // the link's name, not that of its target.
  auto files = findJSONLFiles(Path("logs/linked"));
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, std::vector<std::string>{Path("logs/linked/hidden.jsonl")});
}

TEST_F(FindFilesTest, Errors) {
  struct Case {
    const char* rel;
    std::string want;  // "<path>" stands for the full path
  };
  // The dangling link is listed when a walk meets it, but as the root it must exist, so the same
  // name fails here.
  const Case cases[] = {
      {"missing", "stat <path>: no such file or directory"},
      {"logs/dangling.jsonl", "stat <path>: no such file or directory"},
      {"logs/notes.txt", "not a JSONL file: <path>"},
      {"logs/s.JSONL", "not a JSONL file: <path>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string path = Path(c.rel);
    auto files = findJSONLFiles(path);
    ASSERT_FALSE(files);
    std::string want = c.want;
    want.replace(want.find("<path>"), 6, path);
    EXPECT_EQ(files.error().message, want);
  }
}

TEST_F(FindFilesTest, EmptyAndUnreadableDirectoriesGiveNothing) {
  ASSERT_TRUE(MkdirAll(Path("empty"), 0755));
  auto empty = findJSONLFiles(Path("empty"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // The child below runs under another user id and needs to get through the temporary directory to
  // reach the tree.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("logs/q").c_str(), 0), 0);
  auto walk = [&] {
    auto files = findJSONLFiles(Path("logs"));
    // "q" sorts after "p", so with q unreadable its z.jsonl is missing and p/s.jsonl is last. The
    // walk still has to succeed.
    return files && !files->empty() && files->back() == Path("logs/p/s.jsonl");
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(walk());
  } else {
    // Permissions do not bind the superuser: walk as nobody in a child process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed first, since after setuid the process may no longer do so. The
      // verdict travels as the exit code, because the parent's test run would not see a failure
      // recorded in the child.
      bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && walk();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::chmod(Path("logs/q").c_str(), 0755);
}

}  // namespace
}  // namespace wendry
