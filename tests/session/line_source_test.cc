/*
 * Checks that PaddedLineReader splits a file into lines, keeps to the length limit and reports
 * errors, with 64 readable bytes after each line it hands out. The tests write a file to a
 * temporary directory and collect its lines through ReadAll, which calls Next until it reports the
 * end or an error.
 */
#include "session/line_source.h"

#include "base/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry {
namespace {

class PaddedLineReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(WriteFile(path, content, 0644));
    return path;
  }

  // Return every line of `path`, touching the padding promised after each one.
  Result<std::vector<std::string>> ReadAll(const std::string& path) {
    // Errors from Open and from Next are passed on alike, so a caller tells them apart by kind or
    // message.
    auto reader = PaddedLineReader::Open(path);
    if (!reader) {
      return std::unexpected(reader.error());
    }
    std::vector<std::string> lines;
    std::string_view line;
    while (true) {
      auto more = reader->Next(line);
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return lines;
      }
      // Being volatile, the sink keeps the compiler from dropping the reads, so a sanitizer build
      // can catch padding that is not there.
      volatile char sink = 0;
      for (size_t i = 0; i < 64; ++i) {
        sink = sink ^ line.data()[line.size() + i];
      }
      // Copied, because the view points to memory that the reader provides, and the reader is gone
      // once this function returns.
      lines.emplace_back(line);
    }
  }

  TempDir dir_ = std::move(*TempDir::Create("wendry-lines-*"));
};

TEST_F(PaddedLineReaderTest, SplitsLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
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

// Each line repeats a single letter that differs from its neighbours', so bytes lost, doubled or
// mixed where blocks meet would show.
TEST_F(PaddedLineReaderTest, LinesAcrossBlocksComeOutWhole) {
  std::vector<std::string> want;
  std::string content;
  uint32_t seed = 7;
  for (int i = 0; i < 60; ++i) {
    seed = seed * 1103515245 + 12345;
    // The fixed seed gives the same lengths on each run, from 0 to 299999 bytes. The low bits of
    // such a generator repeat quickly, hence the shift.
    size_t len = (seed >> 8) % 300000;
    if (i == 30) {
      len = 3 << 20;  // longer than the initial buffer
    }
    std::string line(len, static_cast<char>('a' + i % 26));
    content += line;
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

// Content may reach max - 1 bytes. With "\n" that makes exactly max; "\r\n" makes max + 1 and
// fails, although the carriage return would be dropped from the line. A last line without a line
// end is held to the same max - 1.
TEST_F(PaddedLineReaderTest, LineLimitCountsTheLineEnd) {
  const size_t max = kMaxLineLength;
  struct Case {
    const char* name;
    std::string content;
    bool fits;
  };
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

TEST_F(PaddedLineReaderTest, ReportsOpenAndReadErrors) {
  std::string missing = dir_.path() + "/missing.jsonl";
  auto opened = PaddedLineReader::Open(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(opened.error().message, "open " + missing + ": no such file or directory");

  // For a directory the message starts with "read" and not "open", unlike that of the missing
  // file.
  auto read = ReadAll(dir_.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + dir_.path() + ": is a directory");
}

}  // namespace
}  // namespace wendry
