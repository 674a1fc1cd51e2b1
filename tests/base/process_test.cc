/*
 * Starts real child processes, mostly short sh scripts, and checks what comes back from them. A
 * child that cannot be started gives an error Result, while one that runs and then fails or is
 * killed gives a successful Result carrying its exit status. Captured runs are checked through the
 * returned text; detached and streamed children write to files in a temporary directory, which the
 * tests read afterwards.
 */
#include "base/process.h"

#include "base/files.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/env.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wendry {
namespace {

// Both output streams are piped so that the result holds them, and stdin keeps its default mode
// unless a test changes it. Arguments appended after the script become $0, $1 and so on inside it.
ProcessSpec shell(std::string script) {
  ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", std::move(script)};
  child.stdout_mode = StreamMode::kPipe;
  child.stderr_mode = StreamMode::kPipe;
  return child;
}

TEST(RunProcessTest, CapturesStreamsAndExitStatus) {
  // No argument follows the script, so $0 is the child's own argv[0]. Seeing "sh" there shows that
  // the program name is put in front of args.
  Result<ProcessResult> r = RunProcess(shell("echo out; echo err >&2; printf '%s' \"$0\"; exit 3"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\nsh");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(ExitStatusError(r->exit_status).message, "exit status 3");

  Result<ProcessResult> killed = RunProcess(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  // Death by a signal is reported the way shells do it, as 128 plus the signal number, here 137.
  // ExitError still describes it as a signal.
  EXPECT_EQ(killed->exit_status, 128 + 9);
  EXPECT_EQ(ExitError(*killed).message, "signal: killed");
  EXPECT_EQ(ExitError(*r).message, "exit status 3");
}

TEST(RunProcessTest, FlushesOurOutputBeforeTheChildWrites) {
  Result<TempDir> dir = TempDir::Create("process-test-*");
  ASSERT_TRUE(dir);
  const std::string file = dir->path() + "/out";
  // Output pending from before must leave now, or it would end up in the file once descriptor 1 is
  // redirected.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  // With no newline this text can wait in the stdio buffer. If it were not flushed before the
  // child writes, the file would read "after" first and "before" last.
  std::fputs("before ", stdout);
  ProcessSpec child = shell("echo after");
  child.stdout_mode = StreamMode::kInherit;
  Result<ProcessResult> r = RunProcess(child);
  std::fflush(stdout);
  // Descriptor 1 is restored before the assertions, so that a failure is reported on the original
  // output.
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ReadFile(file).value_or(""), "before after\n");
}

TEST(RunProcessTest, PassesStdinText) {
  // The second cat reads the same input after the first has reached its end, and must find nothing
  // more.
  ProcessSpec child = shell("cat; echo; cat <&0");
  child.stdin_mode = StreamMode::kPipe;
  child.stdin_text = "line one\nline two";
  Result<ProcessResult> r = RunProcess(child);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "line one\nline two\n");

  // stdin_text is still set here, but in this mode the child gets none of it: only the newline
  // from echo comes back.
  child.stdin_mode = StreamMode::kNull;
  r = RunProcess(child);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "\n");
}

TEST(RunProcessTest, BigInputAndOutputDoNotDeadlock) {
  // The child echoes 3 MiB and also writes 2,000,000 bytes to stderr, far more than pipes hold by
  // default. The parent has to write and read in turns, since finishing one stream first would
  // leave both sides waiting.
  ProcessSpec child = shell("cat; head -c 2000000 /dev/zero >&2");
  child.stdin_mode = StreamMode::kPipe;
  child.stdin_text.assign(3 << 20, 'x');
  Result<ProcessResult> r = RunProcess(child);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out.size(), child.stdin_text.size());
  EXPECT_EQ(r->out, child.stdin_text);
  EXPECT_EQ(r->err.size(), 2000000u);
}

TEST(RunProcessTest, ChildIgnoringItsInputDoesNotKillUs) {
  // The child closes its stdin while 4 MiB are meant for it, so writing meets a pipe without a
  // reader. That raises SIGPIPE, which by default ends the writing process, and it must not count
  // as a failed run either.
  ProcessSpec child = shell("exec 0<&-; echo bye");
  child.stdin_mode = StreamMode::kPipe;
  child.stdin_text.assign(4 << 20, 'x');
  Result<ProcessResult> r = RunProcess(child);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "bye\n");
  EXPECT_EQ(r->exit_status, 0);
}

TEST(RunProcessTest, StartFailuresAreErrors) {
  ProcessSpec missing;
  missing.program = "claude-not-installed-here";
  Result<ProcessResult> r = RunProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(r.error().message,
            "exec: \"claude-not-installed-here\": executable file not found in $PATH");

  // A name with a slash is used as a path without a search, so the message has the fork/exec form.
  missing.program = "/no/such/dir/prog";
  r = RunProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fork/exec /no/such/dir/prog: no such file or directory");

  // Found on PATH but the kernel refuses it: the failure happens after fork.
  Result<TempDir> dir = TempDir::Create("process-test-*");
  ASSERT_TRUE(dir);
  const std::string script = dir->path() + "/tool";
  ASSERT_TRUE(WriteFile(script, "no interpreter line\n", 0755));
  ProcessSpec bad;
  bad.program = script;
  r = RunProcess(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fork/exec " + script + ": exec format error");
}

TEST(RunProcessTest, LooksUpProgramsOnPath) {
  Result<TempDir> dir = TempDir::Create("process-test-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(WriteFile(dir->path() + "/tool", "#!/bin/sh\necho \"$0 $*\"\n", 0755));
  ASSERT_TRUE(WriteFile(dir->path() + "/plain", "#!/bin/sh\n", 0644));
  // The missing directory and the empty element come before the useful one, so the search has to
  // get past both.
  testing::ScopedEnv path("PATH", "/no/such/dir::" + dir->path() + ":/bin:/usr/bin");

  ProcessSpec child;
  child.program = "tool";
  child.args = {"a b", "c"};
  child.stdout_mode = StreamMode::kPipe;
  Result<ProcessResult> r = RunProcess(child);
  child.program = "plain";
  Result<ProcessResult> not_executable = RunProcess(child);
  path.Set("");
  child.program = "sh";
  Result<ProcessResult> empty_path = RunProcess(child);

  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, dir->path() + "/tool a b c\n");
  ASSERT_FALSE(not_executable);
  // A file of the right name without execute permission counts as not found.
  EXPECT_EQ(not_executable.error().kind, ErrorKind::kNotFound);
  EXPECT_FALSE(empty_path);
}

TEST(StartDetachedTest, RunsWithoutLeavingAChild) {
  Result<TempDir> dir = TempDir::Create("process-test-*");
  ASSERT_TRUE(dir);
  const std::string marker = dir->path() + "/marker";
  ProcessSpec child = shell("echo started > \"$0\"");
  child.args.push_back(marker);
  ASSERT_TRUE(StartDetached(child));

  int status = 0;
  // ECHILD means this process has no children left, not even one waiting to be reaped. The test
  // therefore also relies on no other child being outstanding when it runs.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The detached child cannot be waited for, so its file is polled for up to ten seconds. Running
  // out of time only ends the loop; the check after it decides.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(marker).value_or("") != "started\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadFile(marker).value_or(""), "started\n");
}

TEST(StartDetachedTest, ReportsStartFailures) {
  ProcessSpec child;
  child.program = "xdg-open-not-installed-here";
  Result<void> r = StartDetached(child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "exec: \"xdg-open-not-installed-here\": executable file not found in $PATH");

  child.program = "/no/such/dir/xdg-open";
  r = StartDetached(child);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fork/exec /no/such/dir/xdg-open: no such file or directory");
}

// A pager-like child: its input written as it comes, extra variables in its environment, and
// its exit status once its input is closed.
TEST(StartWithInputTest, StreamsInputAddsEnvironmentAndReportsTheExit) {
  auto dir = TempDir::Create("start-with-input-*");
  ASSERT_TRUE(dir);
  std::string out = dir->path() + "/out";
  // cat ends only when its input is closed, so the variable lands after the streamed text, and
  // status 3 is reached only after that.
  ProcessSpec child = shell("cat > '" + out + "'; printf %s \"$EXTRA\" >> '" + out + "'; exit 3");
  child.env_extra = {"EXTRA=+added"};
  auto started = StartWithInput(child);
  ASSERT_TRUE(started) << started.error().message;
  for (const char* piece : {"first ", "second "}) {
    ASSERT_EQ(::write(started->input.get(), piece, std::strlen(piece)),
              static_cast<ssize_t>(std::strlen(piece)));
  }
  // FinishChild has to close the input as part of its work, since waiting with it open would leave
  // cat reading forever.
  EXPECT_EQ(FinishChild(*started), 3);
  EXPECT_FALSE(started->input.valid());
  auto written = ReadFile(out);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "first second +added");
  EXPECT_EQ(std::getenv("EXTRA"), nullptr);  // ours is left as it was

  ProcessSpec missing;
  missing.program = "wendry-no-such-pager";
  EXPECT_FALSE(StartWithInput(missing));
}

TEST(ExecutablePathTest, NamesThisBinary) {
  Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(IsAbsPath(*path));
  // This is the name of the test executable itself, so renaming that target means changing it
  // here.
  EXPECT_EQ(BaseName(*path), "wendry_tests");
}

}  // namespace
}  // namespace wendry
