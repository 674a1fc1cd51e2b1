#include "server/session_readers.h"

#include "base/files.h"
#include "session/transcript_builder.h"
#include "support/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendry::server {
namespace {

namespace fs = std::filesystem;

// A log of many rounds: prompts and replies around the text cut, with two-byte characters
// across it; tool calls with nested inputs, answered several rounds later with results past
// the tool piece's cut, the last ones never answered (a call never answered holds every
// message after it until the end); and lines that are no records.
std::string generatedLog(int rounds) {
  std::string log;
  const std::string accents(3000, 'a');
  for (int i = 0; i < rounds; ++i) {
    const std::string at =
        fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", i / 3600 % 24, i / 60 % 60, i % 60);
    std::string prompt =
        std::string(kMaxIndexedText - 1 - i % 3, 'p') + "\u00e9\u00e9 prompt " + std::to_string(i);
    log += fmt::format(
        R"({{"type":"user","sessionId":"gen","timestamp":"{}","message":{{"role":"user","content":"{}"}}}})"
        "\n",
        at, i % 4 == 0 ? prompt : "short " + std::to_string(i));
    log += fmt::format(
        R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","model":"m","content":[{{"type":"text","text":"reply {}"}},{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"cmd":"ls {}","opts":{{"deep":["x","{}"]}}}}}}]}}}})"
        "\n",
        at, i, i, i, std::string(i % 7 * 700, 'i'));
    if (i % 9 == 0) {
      log += "not a record\n";
    }
    const int answered = i - 3;
    if (answered >= 0) {
      std::string result =
          std::string(kToolPiece - 1 - answered % 2, 'r') + "\u00e9\u00e9" + accents;
      log += fmt::format(
          R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})"
          "\n",
          at, answered, result);
    }
  }
  return log;
}

// Every text of `spool`, in order.
std::vector<IndexedText> textsOf(const TextSpool& spool) {
  std::vector<IndexedText> out;
  auto read = spool.ForEachBatch([&out](std::span<const IndexedText> batch) -> Result<void> {
    out.insert(out.end(), batch.begin(), batch.end());
    return {};
  });
  EXPECT_TRUE(read) << read.error().message;
  return out;
}

void expectSameTexts(const std::vector<IndexedText>& got, const std::vector<IndexedText>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].MessageIndex, want[i].MessageIndex);
    EXPECT_EQ(got[i].Role, want[i].Role);
    EXPECT_EQ(got[i].At, want[i].At);
    EXPECT_EQ(got[i].Text, want[i].Text);
  }
}

void expectSameIndex(const SessionIndex& got, const SessionIndex& want) {
  EXPECT_TRUE(got.Complete);
  EXPECT_EQ(got.SessionID, want.SessionID);
  EXPECT_EQ(got.Spans, want.Spans);
  expectSameTexts(textsOf(got.Texts), textsOf(want.Texts));
}

// The index made message by message while the log is read is the one made from the whole
// transcript held at once: same spans, same texts, in the same order.
TEST(SessionReadersTest, TheStreamedIndexIsTheIndexOfTheWholeTranscript) {
  auto dir = TempDir::Create("wendry-index-*");
  ASSERT_TRUE(dir);
  const std::string generated = dir->path() + "/generated.jsonl";
  ASSERT_TRUE(WriteFile(generated, generatedLog(1500), 0600));

  std::vector<std::string> logs = {generated, testing::FixturePath("transcript/session.jsonl")};
  for (const auto& e : fs::recursive_directory_iterator(testing::FixturePath("real_logs"))) {
    if (e.path().extension() == ".jsonl") {
      logs.push_back(e.path().string());
    }
  }
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    auto whole = ParseTranscriptSpans(log, kIndexDetail);
    ASSERT_TRUE(whole) << whole.error().message;
    auto streamed = IndexLog(log, dir->path());
    ASSERT_TRUE(streamed) << streamed.error().message;
    expectSameIndex(*streamed, IndexTranscript(*whole, dir->path()));
  }
  // The generated log's texts are cut where expected: this compares more than empty indexes.
  auto index = IndexLog(generated, dir->path());
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->Texts.InFile());
  size_t cut = 0;
  for (const IndexedText& t : textsOf(index->Texts)) {
    EXPECT_LE(t.Text.size(), kMaxIndexedText);
    cut += t.Text.size() > kMaxIndexedText - 4 ? 1 : 0;
  }
  EXPECT_GT(cut, 0u);
}

// A call never answered holds no message after it past the builder's budget, and a result
// that comes after that budget is still found, under its call's message: the index of the
// whole transcript plus that one text, every message keeping its number.
TEST(SessionReadersTest, AnUnansweredCallHoldsNoMessagesAndALateResultIsStillIndexed) {
  auto dir = TempDir::Create("wendry-index-*");
  ASSERT_TRUE(dir);
  const size_t between = kHeldMessages + 10;
  std::string log =
      R"({"type":"assistant","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":"call zero"},{"type":"tool_use","id":"open","name":"Bash","input":{"cmd":"never answered"}}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"late","name":"Read","input":{"file":"x"}}]}})"
      "\n";
  auto user = [](const std::string& text) {
    return fmt::format(
        R"({{"type":"user","timestamp":"2026-01-01T01:00:00Z","message":{{"role":"user","content":"{}"}}}})"
        "\n",
        text);
  };
  for (size_t i = 0; i < between; ++i) {
    log += user(fmt::format("message {}", i));
  }
  log +=
      R"({"type":"user","timestamp":"2026-01-01T02:00:00Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"late","content":"late result words"}]}})"
      "\n";
  for (size_t i = 0; i < 5; ++i) {
    log += user(fmt::format("after {}", i));
  }
  const std::string path = dir->path() + "/late.jsonl";
  ASSERT_TRUE(WriteFile(path, log, 0600));

  // By the time the late result is read, every message before it has been handed on.
  size_t handed = 0;
  std::optional<size_t> handed_before_late;
  auto read = ParseTranscriptSpans(
      path, kIndexDetail, [&handed](size_t, TranscriptMessage&&) { ++handed; },
      [&](size_t number, const Time&, std::string&& result, bool) {
        EXPECT_EQ(number, 1u);
        EXPECT_EQ(result, "late result words");
        handed_before_late = handed;
      });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(handed_before_late, 2 + between);
  EXPECT_EQ(handed, 2 + between + 5);

  auto whole = ParseTranscriptSpans(path, kIndexDetail);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->Parsed.Messages.size(), 2 + between + 5);
  EXPECT_TRUE(whole->Parsed.Messages[1].Content[0].Result.empty());
  auto index = IndexLog(path, dir->path());
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->Spans, whole->Spans);
  std::vector<IndexedText> got = textsOf(index->Texts);
  std::vector<IndexedText> want = textsOf(IndexTranscript(*whole, dir->path()).Texts);
  auto late = std::find_if(got.begin(), got.end(),
                           [](const IndexedText& t) { return t.Text == "late result words"; });
  ASSERT_NE(late, got.end());
  EXPECT_EQ(late->MessageIndex, 1);
  EXPECT_EQ(late->Role, "tool");
  EXPECT_EQ(FormatRFC3339(late->At), "2026-01-01T00:00:01Z");
  got.erase(late);
  expectSameTexts(got, want);
  EXPECT_EQ(want.front().Text, "call zero");
  EXPECT_EQ(want[1].Text, "Bash\nnever answered\n\n");
  EXPECT_EQ(want.back().MessageIndex, static_cast<int64_t>(2 + between + 4));
  EXPECT_EQ(want.back().Text, "after 4");
}

TEST(SessionReadersTest, AMissingLogHasNoIndex) {
  EXPECT_FALSE(IndexLog("/nonexistent/log.jsonl", "/tmp"));
  SessionReaders readers;
  SessionReading reading = readers.Read("/nonexistent/log.jsonl", "/tmp");
  EXPECT_FALSE(reading.Summary);
  EXPECT_FALSE(reading.Index.Complete);
}

}  // namespace
}  // namespace wendry::server
