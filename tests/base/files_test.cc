/*
 * Checks the path functions against tables of text, and the file functions against real files,
 * links, FIFOs and locks in a temporary directory. FilesTest gives each of its tests a new
 * directory and a umask of 022, so that created modes can be predicted. Several tests list the
 * whole directory after an operation, which also shows temporary files left behind, since ListDir
 * returns hidden names.
 */
#include "base/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/env.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

using testing::ScopedEnv;

// The umask belongs to the whole process, so SetUp keeps the old one for TearDown to put back. The
// directory is optional because creating it can fail, which only SetUp can report with an
// assertion.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempDir> dir = TempDir::Create("files-test-*");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    old_umask_ = umask(022);
  }
  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  mode_t ModeOf(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
    // type.
    return st.st_mode & 07777;
  }

  std::optional<TempDir> dir_;
  mode_t old_umask_ = 0;
};

TEST(PathTextTest, MatchesSlashSeparatedRules) {
  struct Case {
    std::string_view in;
    std::string clean, base, dir, ext;
  };
  // Base and extension come from the last element as written, whereas the directory is cleaned:
  // "/../a/./b/.." has base ".." and extension ".", but directory "/a/b". A trailing slash ends
  // the directory part, so "//x/" has directory "/x" and base "x".
  const Case cases[] = {
      {"", ".", ".", ".", ""},
      {"a//b/../c/", "a/c", "c", "a/c", ""},
      {"/", "/", "/", "/", ""},
      {"//x/", "/x", "x", "/x", ""},
      {"/../a/./b/..", "/a", "..", "/a/b", "."},
      {"../../a", "../../a", "a", "../..", ""},
      {"a/../..", "..", "..", ".", "."},
      {"./x.tar.gz", "x.tar.gz", "x.tar.gz", ".", ".gz"},
      {"dir.d/file", "dir.d/file", "file", "dir.d", ""},
      {".bashrc", ".bashrc", ".bashrc", ".", ".bashrc"},
      {"a/b.", "a/b.", "b.", "a", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(BaseName(c.in), c.base);
    EXPECT_EQ(DirName(c.in), c.dir);
    EXPECT_EQ(Extension(c.in), c.ext);
  }
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  // An empty part is left out before cleaning, so "b/.." alone becomes "."; with both parts empty
  // nothing is cleaned and the result stays empty.
  EXPECT_EQ(JoinPath("", "b/.."), ".");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/a", "../../x"), "/x");
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x/y"));
  EXPECT_FALSE(IsAbsPath(""));
  // A path is its own clean form exactly when CleanPath gives it back unchanged.
  for (std::string_view path : {"/", "/a", "/a/b.jsonl", "/.x/..y/z.", "/...", "//", "/a/", "/a//b",
                                "/./a", "/a/.", "/a/..", "/../a", "a/b", "", "."}) {
    SCOPED_TRACE(path);
    // The expected value is worked out from the two slower functions, so a path added to the list
    // needs no answer beside it.
    EXPECT_EQ(IsCleanAbsPath(path), IsAbsPath(path) && CleanPath(path) == path);
  }
}

TEST(PathTextTest, JoinInsideKeepsNamesBelowTheDirectory) {
  struct Case {
    std::string_view dir, name;
    std::optional<std::string> want;
  };
  // A name is judged by where the joined path ends up, not by its dots: "a/../b" stays inside.
  // "a/../../skills2" ends at a sibling whose path begins with the directory's own text, which a
  // bare prefix comparison would accept. A leading slash does not make the name absolute, and a
  // name that leads to the directory itself is refused.
  const Case cases[] = {
      {"/home/u/.claude/skills", "review", "/home/u/.claude/skills/review"},
      {"/home/u/.claude/skills/", "a/../b", "/home/u/.claude/skills/b"},
      {"/home/u/.claude/skills", "/etc", "/home/u/.claude/skills/etc"},
      {"/home/u/.claude/skills", "", std::nullopt},
      {"/home/u/.claude/skills", ".", std::nullopt},
      {"/home/u/.claude/skills", "..", std::nullopt},
      {"/home/u/.claude/skills", "../x", std::nullopt},
      {"/home/u/.claude/skills", "a/../../skills2", std::nullopt},
      {"/", "etc", "/etc"},
      {"/", "..", std::nullopt},
      {"rel", "x", "rel/x"},
      {".", "x/", "x"},
      {".", "../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.name));
    Result<std::string> got = JoinInside(c.dir, c.name);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind, ErrorKind::kBadInput);
    }
  }
  EXPECT_EQ(JoinInside("/home/u/.claude/skills", "../x").error().message,
            "invalid name \"../x\": not inside /home/u/.claude/skills");
}

TEST_F(FilesTest, ModesApplyOnlyWhenCreatedAndFollowTheUmask) {
  for (mode_t mask : {022, 077}) {
    SCOPED_TRACE(mask);
    umask(mask);
    // The mask is part of each name so that the second round creates new files; existing ones
    // would keep the first round's mode. With mask 077, 0644 becomes 0600 and 0755 becomes 0700.
    const std::string plain = Path(fmt::format("plain-{:o}", mask));
    const std::string atomic = Path(fmt::format("atomic-{:o}", mask));
    ASSERT_TRUE(WriteFile(plain, "one", 0644));
    ASSERT_TRUE(WriteFileAtomic(atomic, "one", 0755, LinkPolicy::kReplaceLink));
    EXPECT_EQ(ModeOf(plain), 0644 & ~mask);
    EXPECT_EQ(ModeOf(atomic), 0755 & ~mask);

    // Rewrites keep the mode the file already has.
    ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
    // chmod ignores the umask, so 0640 and 0604 hold in both rounds. Neither equals the 0600
    // passed to the rewrites below, so a rewrite that applied its mode argument would show.
    ASSERT_EQ(chmod(atomic.c_str(), 0604), 0);
    ASSERT_TRUE(WriteFile(plain, "2", 0600));
    ASSERT_TRUE(WriteFileAtomic(atomic, "2", 0600, LinkPolicy::kReplaceLink));
    EXPECT_EQ(ModeOf(plain), 0640);
    EXPECT_EQ(ModeOf(atomic), 0604);
    EXPECT_EQ(ReadFile(plain).value(), "2");
    EXPECT_EQ(ReadFile(atomic).value(), "2");

    const std::string dir = Path(fmt::format("d-{:o}/e/f", mask));
    ASSERT_TRUE(MkdirAll(dir, 0755));
    EXPECT_EQ(ModeOf(dir), 0755 & ~mask);
    // The topmost directory is checked as well as the deepest: parents made on the way get the
    // same mode.
    EXPECT_EQ(ModeOf(Path(fmt::format("d-{:o}", mask))), 0755 & ~mask);
  }
}

TEST_F(FilesTest, AtomicWriteFailureLeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, so this write has to fail.
  ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
  Result<void> r = WriteFileAtomic(Path("target"), "data", 0644, LinkPolicy::kReplaceLink);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(Path("target")), std::string::npos) << r.error().message;
  // The failed write must leave the directory in place and no temporary file beside it.
  EXPECT_EQ(ListDir(dir_->path()).value(), std::vector<std::string>{"target"});

  Result<void> missing =
      WriteFileAtomic(Path("no/such/file"), "data", 0644, LinkPolicy::kReplaceLink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  // The message names the path asked for, not that of a temporary file.
  EXPECT_EQ(missing.error().message,
            "open " + Path("no/such/file") + ": no such file or directory");
}

// A link planted in a file's place is replaced without touching its target; a link the user
// made to their own file is followed, and the target replaced whole, mode kept.
TEST_F(FilesTest, AtomicWriteReplacesOrFollowsALinkAsAsked) {
  ASSERT_TRUE(MkdirAll(Path("real"), 0755));
  ASSERT_TRUE(WriteFile(Path("real/target"), "old", 0604));
  ASSERT_EQ(symlink("real/target", Path("replaced").c_str()), 0);
  ASSERT_EQ(symlink("real/target", Path("followed").c_str()), 0);
  // Two links lead from here to real/target, so following only the first would replace the link
  // "followed" instead of the file. Relative targets are resolved from the directory that holds
  // the link.
  ASSERT_EQ(symlink("followed", Path("chain").c_str()), 0);
  ASSERT_EQ(symlink("real/new", Path("dangling").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(Path("replaced"), "mine", 0640, LinkPolicy::kReplaceLink));
  struct stat st;
  // lstat looks at the entry itself; ModeOf uses stat and would report a link's target.
  ASSERT_EQ(lstat(Path("replaced").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(Path("replaced")).value(), "mine");
  EXPECT_EQ(ReadFile(Path("real/target")).value(), "old");

  ASSERT_TRUE(WriteFileAtomic(Path("chain"), "through", 0600, LinkPolicy::kFollowLink));
  ASSERT_EQ(lstat(Path("chain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(Path("real/target")).value(), "through");
  // The mode given when the file was first written, not the 0600 passed with this write.
  EXPECT_EQ(ModeOf(Path("real/target")), 0604u);

  ASSERT_TRUE(WriteFileAtomic(Path("dangling"), "new", 0600, LinkPolicy::kFollowLink));
  EXPECT_EQ(ReadFile(Path("real/new")).value(), "new");
  EXPECT_EQ(ModeOf(Path("real/new")), 0600u);
  EXPECT_EQ(ListDir(Path("real")).value(), (std::vector<std::string>{"new", "target"}));

  // A link to itself never resolves, so following it must end in an error rather than go on.
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  Result<void> loop = WriteFileAtomic(Path("loop"), "x", 0600, LinkPolicy::kFollowLink);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "open " + Path("loop") + ": too many levels of symbolic links");
}

// A save killed before its rename leaves its temporary file behind, perhaps holding a secret:
// the next save of that file removes such files, but only its own by their exact name, and
// never one that a save still running holds.
TEST_F(FilesTest, AtomicWriteRemovesTemporaryFilesLeftByKilledWrites) {
  // Names that must survive. The first has the form of a leftover, but is locked below. The others
  // each miss the form, a dot, the file's name, ".tmp-" and six letters or digits: three or seven
  // characters at the end, a dot among the six, another file's name, no leading dot, or "-tmp-"
  // for ".tmp-".
  const std::vector<std::string> others = {
      ".name.tmp-held12",  ".name.tmp-abc",   ".name.tmp-abcdefg", ".name.tmp-ab.def",
      ".other.tmp-abc123", "name.tmp-abc123", ".name.tmp-abc123x", ".name-tmp-abc123",
  };
  for (const std::string& name : others) {
    ASSERT_TRUE(WriteFile(Path(name), "other", 0600));
  }
  ASSERT_TRUE(WriteFile(Path(".name.tmp-aB3xY9"), "left over", 0600));
  ASSERT_TRUE(WriteFile(Path(".name.tmp-000000"), "left over", 0600));
  // A save in another process holds a lock on its temporary file until it has been renamed.
  int held = open(Path(".name.tmp-held12").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file, not to the process, so this one conflicts with a lock
  // tried through another open, even in this same process. It can thus stand for a save running
  // elsewhere.
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  ASSERT_TRUE(WriteFileAtomic(Path("name"), "new", 0600, LinkPolicy::kReplaceLink));
  // Closing the descriptor gives up the lock, so it must stay open until the write has returned.
  close(held);
  std::vector<std::string> want = others;
  want.push_back("name");
  // ListDir returns names in byte order, which is also how std::string compares.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir_->path()).value(), want);
}

TEST_F(FilesTest, ErrorsNameTheOperationAndPath) {
  const std::string missing = Path("missing");
  Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(read.error().message, "open " + missing + ": no such file or directory");

  Result<FileInfo> info = Stat(missing);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(info.error().message, "stat " + missing + ": no such file or directory");
  EXPECT_FALSE(Exists(missing));

  ASSERT_TRUE(WriteFile(Path("file"), "12345", 0600));
  Result<void> over_file = MkdirAll(Path("file"), 0700);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().message, "mkdir " + Path("file") + ": not a directory");
  // Here the file stands where a parent directory is needed, whereas above it was the last element
  // itself.
  EXPECT_FALSE(MkdirAll(Path("file/sub"), 0700));
  EXPECT_TRUE(MkdirAll(Path("dir/"), 0700));
  // The directory exists by now: making it again succeeds, as with the trailing slash before.
  EXPECT_TRUE(MkdirAll(Path("dir"), 0700));

  Result<FileInfo> file = Stat(Path("file"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_regular);
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->mode, 0600u);
}

// A FIFO would hold an open or a read for ever, and a device never ends: only regular files
// are read, through links too.
TEST_F(FilesTest, ReadFileTakesOnlyRegularFiles) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
  ASSERT_TRUE(WriteFile(Path("file"), "text", 0644));
  ASSERT_TRUE(MkdirAll(Path("dir"), 0755));

  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    Result<std::string> r = ReadFile(Path(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open " + Path(name) + ": not a regular file");
  }
  // A directory is refused with a message of its own, under "read" rather than "open".
  EXPECT_EQ(ReadFile(Path("dir")).error().message, "read " + Path("dir") + ": is a directory");
  EXPECT_EQ(ReadFile(Path("link")).value(), "text");
}

// Read whole, whatever the size stat gives: exactly it, past the first block, or none at all
// (a /proc file says 0).
TEST_F(FilesTest, ReadFileReadsEverything) {
  // 200003 is three times 65536 plus 3395, so the largest file does not end on a 64 KiB boundary.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200'003}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      // The pattern repeats every 251 bytes, which does not divide 65536, so a 64 KiB block lost,
      // doubled or out of place changes the contents.
      bytes[i] = static_cast<char>(i * 7919 % 251);
    }
    ASSERT_TRUE(WriteFile(Path("file"), bytes, 0644));
    EXPECT_EQ(ReadFile(Path("file")).value(), bytes);
  }
  Result<std::string> status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_TRUE(status->ends_with("\n"));
}

TEST_F(FilesTest, RemoveAllDoesNotFollowLinks) {
  Result<TempDir> outside = TempDir::Create("outside-*");
  ASSERT_TRUE(outside);
  ASSERT_TRUE(WriteFile(outside->path() + "/keep", "x", 0644));
  ASSERT_TRUE(MkdirAll(Path("tree/a/b"), 0755));
  ASSERT_TRUE(WriteFile(Path("tree/a/b/f"), "x", 0644));
  // Removal must delete this link as an entry; descending through it would delete "keep" in the
  // other directory.
  ASSERT_EQ(symlink(outside->path().c_str(), Path("tree/a/link").c_str()), 0);

  EXPECT_TRUE(RemoveAll(Path("tree")));
  EXPECT_FALSE(Exists(Path("tree")));
  EXPECT_TRUE(Exists(outside->path() + "/keep"));
  // The tree is gone by now, and removing a path that does not exist counts as success.
  EXPECT_TRUE(RemoveAll(Path("tree")));
}

TEST_F(FilesTest, ListDirSortsByBytes) {
  for (const char* name : {"b", "a", "B", ".hidden", "a.b"}) {
    ASSERT_TRUE(WriteFile(Path(name), "", 0644));
  }
  ASSERT_TRUE(MkdirAll(Path("dir"), 0755));
  // In byte order "." comes before "B" and capitals before small letters, whatever the locale, and
  // a name comes before a longer one that it begins. Directories are sorted among the files, and
  // "." and ".." are not listed.
  EXPECT_EQ(ListDir(dir_->path()).value(),
            (std::vector<std::string>{".hidden", "B", "a", "a.b", "b", "dir"}));
  EXPECT_EQ(ListDir(Path("none")).error().kind, ErrorKind::kNotFound);
}

TEST_F(FilesTest, TempDirUsesTmpdirAndRemovesItself) {
  ScopedEnv tmpdir("TMPDIR", dir_->path());
  // Declared outside the block so that the path can still be checked once its owner is gone.
  std::string path;
  {
    Result<TempDir> t = TempDir::Create("wendry-plugin-*.d");
    ASSERT_TRUE(t) << t.error().message;
    path = t->path();
    EXPECT_EQ(DirName(path), dir_->path());
    EXPECT_TRUE(BaseName(path).starts_with("wendry-plugin-"));
    EXPECT_TRUE(path.ends_with(".d"));
    // Longer than the pattern without its star, so something was put in the star's place.
    EXPECT_GT(BaseName(path).size(), std::string("wendry-plugin-.d").size());
    EXPECT_EQ(ModeOf(path), 0700u);
    // A file inside means that the directory can only be removed together with its contents.
    ASSERT_TRUE(WriteFile(path + "/inner", "x", 0644));

    // Ownership passes to `moved`, and both objects end with this block, after which the directory
    // must be gone.
    TempDir moved = std::move(*t);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(Exists(path));

  Result<TempDir> kept = TempDir::Create("kept-*");
  ASSERT_TRUE(kept);
  std::string released = kept->Release();
  // Assigning over `kept` would remove the first directory if it were still owned; after Release
  // it must survive, and the test removes it itself.
  kept = TempDir::Create("other-*");
  EXPECT_TRUE(Exists(released));
  EXPECT_TRUE(RemoveAll(released));
}

TEST(HomeDirTest, RequiresANonEmptyHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeDir().value(), "/home/someone");
  }
  // A missing value and an empty one must give the same error.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    Result<std::string> r = HomeDir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "$HOME is not defined");
  }
}

TEST(AbsPathTest, ResolvesAgainstTheWorkingDirectory) {
  Result<std::string> wd = WorkingDir();
  ASSERT_TRUE(wd);
  // The expected path is built from the actual working directory, since the test may be started
  // anywhere. The result is cleaned too: "x/.." and the trailing slash disappear.
  EXPECT_EQ(AbsPath("x/../y/").value(), JoinPath(*wd, "y"));
  EXPECT_EQ(AbsPath("/a/./b").value(), "/a/b");
}

}  // namespace
}  // namespace wendry
