/*
 * Checks that lines come out whole and once, whether they are read from a regular file or from a
 * pipe. The file tests write their content to a temporary directory, open it by path with an
 * optional byte range, and read line by line or in blocks of whole lines. The pipe tests construct
 * the reader on a descriptor, with small sizes of their own, while a second thread feeds it.
 * Reading goes on until a call returns false for the end of input or an error.
 */
#include "base/line_reader.h"

#include "base/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

class LineReaderFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(WriteFile(path, content, 0644));
    return path;
  }

  // Return every line of `path`, touching the padding promised after each one.
  Result<std::vector<std::string>> ReadAll(const std::string& path) {
    // The largest offset serves as an end that no line start reaches, so the range runs to the end
    // of the file.
    return ReadRange(path, 0, UINT64_MAX);
  }

  // Return the lines of `path` that start in [begin, end), padding touched likewise.
  Result<std::vector<std::string>> ReadRange(const std::string& path, uint64_t begin,
                                             uint64_t end) {
    auto reader = LineReader::Open(path, begin, end);
    if (!reader) {
      return std::unexpected(reader.error());
    }
    std::vector<std::string> lines;
    std::string_view line;
    while (true) {
      // There are three outcomes: an error, false at the end of input, or true with a line. The
      // result itself has to be tested before the bool inside it is read.
      auto more = reader->Next(line);
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return lines;
      }
      // The values read are of no use, so volatile keeps the compiler from dropping the loop. Its
      // point is to touch the 64 bytes behind the line, which have to be readable even after the
      // last line of a file.
      volatile char sink = 0;
      for (size_t i = 0; i < 64; ++i) {
        sink = sink ^ line.data()[line.size() + i];
      }
      // Copied because the view does not own its bytes; nothing here depends on it once Next is
      // called again.
      lines.emplace_back(line);
    }
  }

  // GoogleTest makes a new fixture object for each test, so each has a directory of its own and
  // file names cannot clash between tests.
  TempDir dir_ = std::move(*TempDir::Create("wendry-lines-*"));
};

TEST_F(LineReaderFileTest, SplitsLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  // A carriage return goes when it ends the line, with or without a line feed behind it, and one
  // at most: a\r\r\n gives a\r. A file holding a single carriage return is thus one empty line,
  // while an empty file has no lines.
  const Case cases[] = {
      {"empty file", "", {}},
      {"final line without line end", "a\nb", {"a", "b"}},
      {"no extra line after the last line end", "a\nb\n", {"a", "b"}},
      {"empty lines", "\n\n", {"", ""}},
      {"carriage return before the line end dropped", "a\r\nb\r", {"a", "b"}},
      {"only one carriage return dropped", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"lone carriage return at the end", "\r", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = ReadAll(Write("f", c.content));
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, c.want);
  }
}

TEST_F(LineReaderFileTest, LinesAcrossBlocksComeOutWhole) {
  std::vector<std::string> want;
  std::string content;
  // A fixed seed gives the same lengths on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by design, and the shift passes over the low bits, which vary least in this
  // kind of generator.
  uint32_t seed = 7;
  for (int i = 0; i < 60; ++i) {
    seed = seed * 1103515245 + 12345;
    size_t len = (seed >> 8) % 300000;
    if (i == 30) {
      len = 3 << 20;  // longer than the initial buffer
    }
    std::string line(len, static_cast<char>('a' + i % 26));
    content += line;
    // Every third line ends in a carriage return and a line feed, so the two kinds of line end are
    // mixed among lines of changing length.
    content += i % 3 == 0 ? "\r\n" : "\n";
    want.push_back(std::move(line));
  }
  auto lines = ReadAll(Write("blocks", content));
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*lines)[i], want[i]) << "line " << i;
  }
}

// Readers of consecutive ranges hand out every line once, wherever the ranges are cut.
TEST_F(LineReaderFileTest, ConsecutiveRangesHandOutEachLineOnce) {
  // Reads one range after another, each ending where the next begins and the last open-ended, and
  // joins the lines. A line lost or read twice at a cut shows up as a difference from the whole.
  auto joined = [&](const std::string& path, const std::vector<uint64_t>& cuts) {
    std::vector<std::string> all;
    for (size_t i = 0; i < cuts.size(); ++i) {
      uint64_t end = i + 1 < cuts.size() ? cuts[i + 1] : UINT64_MAX;
      auto lines = ReadRange(path, cuts[i], end);
      EXPECT_TRUE(lines) << lines.error().message;
      if (lines) {
        all.insert(all.end(), lines->begin(), lines->end());
      }
    }
    return all;
  };

  const std::string small = "ab\n\ncd\r\nef\nlast";
  std::string path = Write("small", small);
  auto whole = ReadAll(path);
  ASSERT_TRUE(whole);
  // A line belongs to the range that holds its first byte: cut at 1, ab still comes whole from the
  // first range and the second starts with the empty line at 3. The text has 15 bytes, so cuts go
  // to 16, one past the end, and equal cuts give empty ranges.
  for (uint64_t cut = 0; cut <= small.size() + 1; ++cut) {
    for (uint64_t second = cut; second <= small.size() + 1; ++second) {
      EXPECT_EQ(joined(path, {0, cut, second}), *whole) << "cuts at " << cut << ", " << second;
    }
  }

  // Long lines, one longer than the initial buffer, cut within and at their edges.
  std::string content;
  for (size_t len : {100000, 3 << 20, 5, 700000}) {
    content += std::string(len, 'x') + "\n";
  }
  path = Write("long", content);
  whole = ReadAll(path);
  ASSERT_TRUE(whole);
  // The second line starts at 100001. The cuts at 100000 and 100002 therefore fall on the line
  // feed before it and one byte into it, and the next two on its own line feed and on the start of
  // the third line.
  for (std::vector<uint64_t> cuts : std::vector<std::vector<uint64_t>>{
           {0, 50000, 100001, 2000000},
           {0, 100000, 100002, (3 << 20) + 100001, (3 << 20) + 100002},
           {0, 1, 2, 3, content.size() - 1, content.size()}}) {
    EXPECT_EQ(joined(path, cuts), *whole);
  }
}

// Lines handed out by the block are the same bytes, each block whole lines, ranges kept.
TEST_F(LineReaderFileTest, BlocksOfLinesKeepTheLinesAndTheRange) {
  std::string content;
  std::vector<size_t> starts;  // of every line
  for (int i = 0; i < 40000; ++i) {
    starts.push_back(content.size());
    content += i == 20000 ? std::string(3 << 20, 'x') : "line " + std::to_string(i);
    content += i % 7 == 0 ? "\r\n" : "\n";
  }
  starts.push_back(content.size());
  content += "last";
  std::string path = Write("blocks", content);
  const uint64_t size = content.size();
  for (std::pair<uint64_t, uint64_t> range :
       std::vector<std::pair<uint64_t, uint64_t>>{{0, UINT64_MAX},
                                                  {0, starts[30000] - 1},
                                                  {starts[100] + 2, starts[20000] + 1},
                                                  {starts[20001], starts[20001]},
                                                  {starts[20001], size},
                                                  {size - 2, UINT64_MAX}}) {
    auto [begin, end] = range;
    SCOPED_TRACE(fmt::format("{} to {}", begin, end));
    std::string want;
    for (size_t k = 0; k < starts.size(); ++k) {
      // The same rule as for single lines, worked out from the known starts: what counts is where
      // a line begins, not where it ends. Line ends stay in the expected text, since blocks hand
      // out the bytes unchanged.
      if (starts[k] >= begin && starts[k] < end) {
        size_t stop = k + 1 < starts.size() ? starts[k + 1] : content.size();
        want += content.substr(starts[k], stop - starts[k]);
      }
    }
    auto reader = LineReader::Open(path, begin, end);
    ASSERT_TRUE(reader);
    std::string got;
    size_t blocks = 0;
    std::string_view lines;
    for (;;) {
      auto more = reader->NextLines(lines);
      ASSERT_TRUE(more) << more.error().message;
      if (!*more) {
        break;
      }
      ++blocks;
      got += lines;
      // Only the last line of the file may lack its line end.
      EXPECT_TRUE(lines.back() == '\n' || got.size() == want.size());
    }
    EXPECT_EQ(got, want);
    EXPECT_LT(blocks, 100u) << "a block holds every whole line read";
  }
}

TEST_F(LineReaderFileTest, LineLimitCountsTheLineEnd) {
  const size_t max = kMaxLineLength;
  struct Case {
    const char* name;
    std::string content;
    bool fits;
  };
  // The line feed counts towards the limit, so max - 1 characters and a line feed just fit. A
  // carriage return counts too, although it is cut from the result. Without a line feed, max
  // characters are already too long.
  const Case cases[] = {
      {"line end at the limit", std::string(max - 1, 'x') + "\nnext\n", true},
      {"one byte over", std::string(max, 'x') + "\nnext\n", false},
      {"carriage return counts", std::string(max - 1, 'x') + "\r\n", false},
      {"last line without line end just under", std::string(max - 1, 'x'), true},
      {"last line without line end at the limit", std::string(max, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = ReadAll(Write("long", c.content));
    if (c.fits) {
      ASSERT_TRUE(lines) << lines.error().message;
      EXPECT_EQ((*lines)[0].size(), max - 1);
    } else {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error().kind, ErrorKind::kTooLong);
    }
  }
}

TEST_F(LineReaderFileTest, ReportsOpenAndReadErrors) {
  std::string missing = dir_.path() + "/missing.jsonl";
  auto opened = LineReader::Open(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(opened.error().message, "open " + missing + ": no such file or directory");

  auto read = ReadAll(dir_.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + dir_.path() + ": is a directory");

  // Neither waited on (a FIFO without a writer) nor read without end (a device).
  std::string fifo = dir_.path() + "/fifo.jsonl";
  std::string zero = dir_.path() + "/zero.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    auto special = LineReader::Open(path);
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().message, "open " + path + ": not a regular file");
  }
}

// A pipe whose write end is fed `data` from a thread and then closed, so readers see the
// bytes arrive in pieces and then end of input.
class FedPipe {
 public:
  explicit FedPipe(std::string data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    // The descriptor and the text move into the thread, which then uses nothing of the FedPipe
    // object itself.
    writer_ = std::thread([fd = fds[1], data = std::move(data)] {
      // The reader may stop early; that must not end the test binary.
      sigset_t sigpipe;
      sigemptyset(&sigpipe);
      sigaddset(&sigpipe, SIGPIPE);
      // Blocks the signal for this thread alone. A write to a pipe nobody reads then returns an
      // error, which ends the loop below.
      pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
      std::string_view rest = data;
      while (!rest.empty()) {
        // A write may take fewer bytes than offered, so the rest moves on by the count returned.
        ssize_t n = write(fd, rest.data(), std::min<size_t>(rest.size(), 100000));
        if (n <= 0) {
          break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
      // The reader sees the end of input once the write end is closed, so this has to happen after
      // a failed write as well.
      close(fd);
    });
  }
  ~FedPipe() {
    // The read end must be closed before the join. A reader that stopped early can leave the
    // thread waiting on a full pipe; closing makes that write fail, whereas joining first could
    // wait forever.
    close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// Returns the lines read before an error along with it, unlike the fixture's ReadAll, which gives
// up the lines. At a normal end the error is left as it was, so callers start with an empty one
// and check that its message is still empty.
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

TEST(LineReaderPipeTest, SplitsLines) {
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
    // The 8 is far below the lines of 50 and 70 characters, so these need more room than the
    // reader starts with, and 1000 leaves them well within the limit.
    LineReader reader(pipe.fd(), 8, 1000);
    Error error;
    EXPECT_EQ(readAll(reader, &error), c.want);
    EXPECT_EQ(error.message, "");
  }
}

TEST(LineReaderPipeTest, LimitCountsTheLineFeed) {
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
    // The short line in front shows that the limit holds for single lines and not for the whole
    // input, and that lines before one that is too long are still handed out.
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
