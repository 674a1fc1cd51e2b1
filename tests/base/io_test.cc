#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

// A pipe whose write end is fed `data` from a thread and then closed, so readers see the
// bytes arrive in pieces and then end of input.
class FedPipe {
 public:
  explicit FedPipe(std::string data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      // The reader may stop early; that must not end the test binary.
      sigset_t sigpipe;
      sigemptyset(&sigpipe);
      sigaddset(&sigpipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), std::min<size_t>(rest.size(), 100000));
        if (n <= 0) {
          break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~FedPipe() {
    close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

TEST(ReadPromptLineTest, ReadsOneLineAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "yes\r\nkey\nrest", 13), 13);
  close(fds[1]);
  EXPECT_EQ(ReadPromptLine(fds[0]).value(), "yes\r");
  EXPECT_EQ(ReadPromptLine(fds[0]).value(), "key");
  Result<std::string> last = ReadPromptLine(fds[0]);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind, ErrorKind::kEndOfInput);
  EXPECT_EQ(last.error().message, "EOF");
  close(fds[0]);

  Result<std::string> bad = ReadPromptLine(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::kOther);
}

std::vector<std::string> readAll(LineReader& reader, Error* error) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    Result<bool> more = reader.Next(line);
    if (!more) {
      *error = more.error();
      return lines;
    }
    if (!*more) {
      return lines;
    }
    lines.push_back(line);
  }
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"crlf and blank lines", "a\r\n\nb\r\r\n  \n", {"a", "", "b\r", "  "}},
      {"last line without line end", "a\nlast", {"a", "last"}},
      {"last line with a carriage return", "a\nlast\r", {"a", "last"}},
      {"lines longer than the first buffer",
       std::string(50, 'x') + "\ny\n" + std::string(70, 'z'),
       {std::string(50, 'x'), "y", std::string(70, 'z')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe(c.input);
    LineReader reader(pipe.fd(), 8, 1000);
    Error error;
    EXPECT_EQ(readAll(reader, &error), c.want);
    EXPECT_EQ(error.message, "");
  }
}

TEST(LineReaderTest, LimitCountsTheLineFeed) {
  const size_t max = 1 << 16;
  struct Case {
    const char* name;
    std::string input;
    bool fits;
  };
  const Case cases[] = {
      {"one under the limit", std::string(max - 1, 'a') + "\nafter\n", true},
      {"one under the limit at the end", std::string(max - 1, 'a'), true},
      {"at the limit", std::string(max, 'a') + "\nafter\n", false},
      {"at the limit at the end", std::string(max, 'a'), false},
      {"far over", std::string(5 * max, 'a') + "\nafter\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedPipe pipe("first\n" + c.input);
    LineReader reader(pipe.fd(), 1024, max);
    Error error;
    std::vector<std::string> lines = readAll(reader, &error);
    if (c.fits) {
      EXPECT_EQ(error.message, "");
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], std::string(max - 1, 'a'));
    } else {
      EXPECT_EQ(error.kind, ErrorKind::kTooLong);
      EXPECT_EQ(lines, std::vector<std::string>{"first"});
    }
  }
}

}  // namespace
}  // namespace wendry
