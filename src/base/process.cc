#include "base/process.h"

#include "base/files.h"
#include "base/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace wendry {
namespace {

// Move `fd` above the standard descriptors, so that setting up the child's 0, 1 and 2 never
// overwrites a descriptor still to be copied (this process may run with one of them closed).
// The result is close-on-exec.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) {
    return fd;
  }
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Make a close-on-exec pipe with both ends above the standard descriptors.
bool makePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end = UniqueFd(aboveStdio(fds[0]));
  write_end = UniqueFd(aboveStdio(fds[1]));
  return read_end.valid() && write_end.valid();
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  // An empty $PATH searches nowhere; an empty entry in it means the working directory.
  for (size_t pos = 0; !path.empty();) {
    size_t colon = path.find(':', pos);
    std::string_view dir = path.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = JoinPath(dir.empty() ? std::string_view(".") : dir, program);
    if (isExecutable(candidate)) {
      if (!IsAbsPath(candidate)) {
        return Fail(
            fmt::format("exec: \"{}\": cannot run executable found relative to current "
                        "directory",
                        program));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    pos = colon + 1;
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program),
              ErrorKind::kNotFound);
}

namespace {

Error startError(const std::string& path, int err) {
  Error e = ErrnoError(path, err);
  e.message = "fork/exec " + e.message;
  return e;
}

// What the child's descriptors 0, 1 and 2 become: a descriptor to copy, or -1 to keep ours.
struct ChildStdio {
  int fds[3] = {-1, -1, -1};
};

// Runs in the forked child: only async-signal-safe calls from here to exec. An exec failure
// is reported through `err_fd` (close-on-exec, so a successful exec reports nothing).
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp,
                            const ChildStdio& stdio, int err_fd) {
  for (int target = 0; target < 3; target++) {
    if (stdio.fds[target] >= 0 && ::dup2(stdio.fds[target], target) < 0) {
      int err = errno;
      (void)!::write(err_fd, &err, sizeof err);
      ::_exit(127);
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::execve(path, argv, envp);
  int err = errno;
  (void)!::write(err_fd, &err, sizeof err);
  ::_exit(127);
}

// Read the errno a child reported before exec; 0 when the exec succeeded.
int readStartError(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int waitChild(pid_t pid, ProcessResult* result = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFSIGNALED(status)) {
    if (result != nullptr) {
      result->term_signal = WTERMSIG(status);
      result->core_dumped = WCOREDUMP(status);
    }
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

// The argument vector and environment for exec, built before fork since the child may not
// allocate.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  explicit Argv(const ProcessSpec& child) {
    storage.push_back(child.program);
    storage.insert(storage.end(), child.args.begin(), child.args.end());
    for (std::string& s : storage) {
      ptrs.push_back(s.data());
    }
    ptrs.push_back(nullptr);
    if (child.env_extra.empty()) {
      return;
    }
    for (char** e = environ; *e != nullptr; ++e) {
      env_storage.emplace_back(*e);
    }
    env_storage.insert(env_storage.end(), child.env_extra.begin(), child.env_extra.end());
    for (std::string& e : env_storage) {
      env_ptrs.push_back(e.data());
    }
    env_ptrs.push_back(nullptr);
  }
  char* const* envp() const { return env_storage.empty() ? environ : env_ptrs.data(); }
};

Result<UniqueFd> openDevNull(int flags) {
  UniqueFd fd(aboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd.valid()) {
    return std::unexpected(ErrnoError("open /dev/null", errno));
  }
  return fd;
}

// Pump `input` into `in_fd` while draining `out_fd` and `err_fd`, so a child that writes a lot
// before reading all its input never blocks on us. A child that stops reading just loses the
// rest of its input.
void pumpPipes(UniqueFd& in_fd, std::string_view input, UniqueFd& out_fd, std::string* out,
               UniqueFd& err_fd, std::string* err) {
  if (in_fd.valid()) {
    if (input.empty()) {
      in_fd.Reset();
    } else {
      ::fcntl(in_fd.get(), F_SETFL, ::fcntl(in_fd.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  // Writing to a pipe the child has closed raises SIGPIPE, which would end this process;
  // block it in this thread and take back the one raised, so the write just fails with EPIPE.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t old_mask;
  sigset_t pending;
  bool block = in_fd.valid();
  bool was_pending = false;
  if (block) {
    ::pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  bool broke = false;
  char buf[65536];
  while (in_fd.valid() || out_fd.valid() || err_fd.valid()) {
    pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in_fd.valid()) {
      in_at = static_cast<int>(n);
      fds[n++] = {in_fd.get(), POLLOUT, 0};
    }
    if (out_fd.valid()) {
      out_at = static_cast<int>(n);
      fds[n++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd.valid()) {
      err_at = static_cast<int>(n);
      fds[n++] = {err_fd.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::write(in_fd.get(), input.data(), std::min<size_t>(input.size(), PIPE_BUF * 16));
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) {
          in_fd.Reset();
        }
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        broke = broke || errno == EPIPE;
        in_fd.Reset();
      }
    }
    auto drain = [&](int at, UniqueFd& fd, std::string* sink) {
      if (at < 0 || fds[at].revents == 0) {
        return;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.Reset();
      }
    };
    drain(out_at, out_fd, out);
    drain(err_at, err_fd, err);
  }
  in_fd.Reset();
  if (block) {
    if (broke && !was_pending) {
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        ::sigtimedwait(&sigpipe, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
}

// The descriptors a child gets for `child`; pipes hand their parent ends back.
struct Streams {
  UniqueFd child_ends[3];
  UniqueFd stdin_w, stdout_r, stderr_r;
  ChildStdio stdio;
};

Result<void> setUpStreams(const ProcessSpec& child, bool allow_pipes, Streams& s) {
  const StreamMode modes[3] = {child.stdin_mode, child.stdout_mode, child.stderr_mode};
  UniqueFd* parent_ends[3] = {&s.stdin_w, &s.stdout_r, &s.stderr_r};
  for (int i = 0; i < 3; i++) {
    StreamMode mode = modes[i];
    if (mode == StreamMode::kPipe && !allow_pipes) {
      mode = StreamMode::kNull;
    }
    if (mode == StreamMode::kNull) {
      Result<UniqueFd> null = openDevNull(i == 0 ? O_RDONLY : O_WRONLY);
      if (!null) {
        return std::unexpected(null.error());
      }
      s.child_ends[i] = std::move(*null);
    } else if (mode == StreamMode::kPipe) {
      UniqueFd r, w;
      if (!makePipe(r, w)) {
        return std::unexpected(ErrnoError("", errno).Wrap("pipe"));
      }
      s.child_ends[i] = std::move(i == 0 ? r : w);
      *parent_ends[i] = std::move(i == 0 ? w : r);
    }
    s.stdio.fds[i] = s.child_ends[i].get();
  }
  return {};
}

// What starting a child needs, made ready before the fork: the program's path, its standard
// streams, a pipe on which it reports a failed start, and its arguments.
struct Launch {
  std::string path;
  Streams streams;
  UniqueFd status_r, status_w;
  std::optional<Argv> argv;

  // In the parent, once the child has been forked: close the ends that are the child's, so
  // that reads from it end when it does.
  void CloseChildEnds() {
    status_w.Reset();
    for (UniqueFd& fd : streams.child_ends) {
      fd.Reset();
    }
  }
};

Result<void> prepareLaunch(const ProcessSpec& child, bool allow_pipes, Launch& l) {
  Result<std::string> path = LookPath(child.program);
  if (!path) {
    return std::unexpected(path.error());
  }
  l.path = std::move(*path);
  if (Result<void> r = setUpStreams(child, allow_pipes, l.streams); !r) {
    return std::unexpected(r.error());
  }
  if (!makePipe(l.status_r, l.status_w)) {
    return std::unexpected(ErrnoError("", errno).Wrap("pipe"));
  }
  l.argv.emplace(child);
  // Whatever this process has buffered must come out before the child's own output.
  std::fflush(nullptr);
  return {};
}

// Start the child `l` was prepared for and wait until it has exec'd; return its pid.
Result<pid_t> startChild(Launch& l) {
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(startError(l.path, errno));
  }
  if (pid == 0) {
    execChild(l.path.c_str(), l.argv->ptrs.data(), l.argv->envp(), l.streams.stdio,
              l.status_w.get());
  }
  l.CloseChildEnds();
  if (int err = readStartError(l.status_r.get()); err != 0) {
    waitChild(pid);
    return std::unexpected(startError(l.path, err));
  }
  return pid;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& child) {
  Launch l;
  if (Result<void> r = prepareLaunch(child, true, l); !r) {
    return std::unexpected(r.error());
  }
  Result<pid_t> pid = startChild(l);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  ProcessResult result;
  Streams& streams = l.streams;
  pumpPipes(streams.stdin_w, child.stdin_text, streams.stdout_r, &result.out, streams.stderr_r,
            &result.err);
  result.exit_status = waitChild(*pid, &result);
  return result;
}

Result<RunningChild> StartWithInput(const ProcessSpec& child) {
  ProcessSpec piped = child;
  piped.stdin_mode = StreamMode::kPipe;
  for (StreamMode* mode : {&piped.stdout_mode, &piped.stderr_mode}) {
    if (*mode == StreamMode::kPipe) {
      *mode = StreamMode::kInherit;
    }
  }
  Launch l;
  if (Result<void> r = prepareLaunch(piped, true, l); !r) {
    return std::unexpected(r.error());
  }
  Result<pid_t> pid = startChild(l);
  if (!pid) {
    return std::unexpected(pid.error());
  }
  return RunningChild{*pid, std::move(l.streams.stdin_w)};
}

int FinishChild(RunningChild& child) {
  child.input.Reset();
  if (child.pid <= 0) {
    return -1;
  }
  int status = waitChild(child.pid);
  child.pid = -1;
  return status;
}

Error ExitStatusError(int exit_status) {
  return MakeError(fmt::format("exit status {}", exit_status));
}

Error ExitError(const ProcessResult& result) {
  if (result.term_signal == 0) {
    return ExitStatusError(result.exit_status);
  }
  // The C library names signals with a capital ("Killed"); messages here are lower-case.
  std::string name = ::strsignal(result.term_signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return MakeError(fmt::format("signal: {}{}", name, result.core_dumped ? " (core dumped)" : ""));
}

Result<void> StartDetached(const ProcessSpec& child) {
  // Nobody will write to or read from a detached child, so pipes become /dev/null.
  Launch l;
  if (Result<void> r = prepareLaunch(child, false, l); !r) {
    return std::unexpected(r.error());
  }
  // The intermediate child starts the program and exits at once, so the program is
  // re-parented to init, which reaps it; this process has nothing to wait for later.
  pid_t pid = ::fork();
  if (pid < 0) {
    return std::unexpected(startError(l.path, errno));
  }
  if (pid == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      execChild(l.path.c_str(), l.argv->ptrs.data(), l.argv->envp(), l.streams.stdio,
                l.status_w.get());
    }
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(l.status_w.get(), &err, sizeof err);
    }
    ::_exit(0);
  }
  l.CloseChildEnds();
  waitChild(pid);
  if (int err = readStartError(l.status_r.get()); err != 0) {
    return std::unexpected(startError(l.path, err));
  }
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
  }
  std::string link(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX + 1];
  if (::realpath(link.c_str(), resolved) != nullptr) {
    return std::string(resolved);
  }
  return link;
}

}  // namespace wendry
