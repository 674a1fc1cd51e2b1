#include "server/text_spool.h"

#include "base/files.h"
#include "support/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry::server {
namespace {

// Every text of `spool` in order, and the sizes of the batches they came in.
std::vector<IndexedText> Texts(const TextSpool& spool, std::vector<size_t>* batches = nullptr) {
  std::vector<IndexedText> out;
  auto read = spool.ForEachBatch([&](std::span<const IndexedText> batch) -> Result<void> {
    out.insert(out.end(), batch.begin(), batch.end());
    if (batches != nullptr) {
      batches->push_back(batch.size());
    }
    return {};
  });
  EXPECT_TRUE(read) << read.error().message;
  return out;
}

// Texts go to a file past the memory a spool keeps and come back in order, byte for byte, in
// batches that stay within their bounds; the file has no name, so nothing is left in the
// directory, and it is closed with the spool.
TEST(TextSpoolTest, TextsComeBackInOrderFromMemoryAndFileInBoundedBatches) {
  auto dir = TempDir::Create("wendry-spool-*");
  ASSERT_TRUE(dir);
  std::vector<IndexedText> added;
  {
    TextSpool spool(dir->path());
    // Texts of every size up to one larger than a whole batch's bytes, with bytes that a
    // text format would trip on; times with nanoseconds and zones.
    for (size_t i = 0; i < 3 * kSpoolBatchTexts; ++i) {
      IndexedText t{.MessageIndex = static_cast<int64_t>(i * 7 - 5),
                    .Role = i % 3 == 0 ? "tool" : "user",
                    .At = Time{.unix_seconds = static_cast<int64_t>(i) - 2,
                               .nanos = static_cast<int32_t>(i * 1000),
                               .offset_seconds = i % 2 == 0 ? 3600 : 0},
                    .Text = fmt::format("text {}\n", i) + std::string(i % 5 * 300, '\0')};
      if (i == kSpoolBatchTexts + 3) {
        t.Text = std::string(kSpoolBatchBytes + 1, 'x');
      }
      if (i == 10) {
        t.Role.clear();
        t.Text.clear();
        t.At = Time{};
      }
      spool.Add(t);
      added.push_back(std::move(t));
    }
    EXPECT_TRUE(spool.InFile());
    EXPECT_EQ(spool.size(), added.size());
    auto listed = ListDir(dir->path());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(testing::OpenFilesIn(dir->path()).size(), 1u);

    std::vector<size_t> batches;
    for (int round = 0; round < 2; ++round) {  // read twice: reading leaves the spool as it was
      SCOPED_TRACE(round);
      batches.clear();
      std::vector<IndexedText> got = Texts(spool, &batches);
      ASSERT_EQ(got.size(), added.size());
      for (size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].MessageIndex, added[i].MessageIndex);
        EXPECT_EQ(got[i].Role, added[i].Role);
        EXPECT_EQ(got[i].At, added[i].At);
        EXPECT_EQ(got[i].Text, added[i].Text);
      }
    }
    EXPECT_GT(batches.size(), 3u);
    for (size_t n : batches) {
      EXPECT_LE(n, kSpoolBatchTexts);
    }
  }
  EXPECT_TRUE(testing::OpenFilesIn(dir->path()).empty());
}

// What cannot be spooled fails the reading back, with the cause, rather than giving fewer
// texts; a few texts need no file at all.
TEST(TextSpoolTest, ASpoolThatCannotWriteFailsItsReading) {
  const std::string big(TextSpool::kSpoolMemory, 'b');
  struct Case {
    const char* name;
    std::string dir;
  };
  for (const Case& c : {Case{"no directory", ""}, Case{"missing directory", "/nonexistent/dir"}}) {
    SCOPED_TRACE(c.name);
    TextSpool spool(c.dir);
    spool.Add({.MessageIndex = 0, .Role = "user", .At = {}, .Text = "small"});
    EXPECT_FALSE(spool.InFile());
    EXPECT_EQ(Texts(spool).size(), 1u);
    spool.Add({.MessageIndex = 1, .Role = "user", .At = {}, .Text = big});
    auto read = spool.ForEachBatch([](std::span<const IndexedText>) -> Result<void> {
      ADD_FAILURE() << "a batch of a spool that failed";
      return {};
    });
    EXPECT_FALSE(read);
  }
}

}  // namespace
}  // namespace wendry::server
