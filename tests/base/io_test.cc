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

}  // namespace
}  // namespace wendry
