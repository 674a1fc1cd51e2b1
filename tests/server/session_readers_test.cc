#include "server/session_readers.h"

#include "base/files.h"
#include "support/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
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

void expectSameTexts(const SessionIndex& got, const SessionIndex& want) {
  EXPECT_TRUE(got.Complete);
  EXPECT_EQ(got.SessionID, want.SessionID);
  EXPECT_EQ(got.Spans, want.Spans);
  ASSERT_EQ(got.Texts.size(), want.Texts.size());
  for (size_t i = 0; i < want.Texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.Texts[i].MessageIndex, want.Texts[i].MessageIndex);
    EXPECT_EQ(got.Texts[i].Role, want.Texts[i].Role);
    EXPECT_EQ(got.Texts[i].At, want.Texts[i].At);
    EXPECT_EQ(got.Texts[i].Text, want.Texts[i].Text);
  }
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
    auto streamed = IndexLog(log);
    ASSERT_TRUE(streamed) << streamed.error().message;
    expectSameTexts(*streamed, IndexTranscript(*whole));
  }
  // The generated log's texts are cut where expected: this compares more than empty indexes.
  auto index = IndexLog(generated);
  ASSERT_TRUE(index);
  size_t cut = 0;
  for (const IndexedText& t : index->Texts) {
    EXPECT_LE(t.Text.size(), kMaxIndexedText);
    cut += t.Text.size() > kMaxIndexedText - 4 ? 1 : 0;
  }
  EXPECT_GT(cut, 0u);
}

TEST(SessionReadersTest, AMissingLogHasNoIndex) {
  EXPECT_FALSE(IndexLog("/nonexistent/log.jsonl"));
  SessionReaders readers;
  SessionReading reading = readers.Read("/nonexistent/log.jsonl");
  EXPECT_FALSE(reading.Summary);
  EXPECT_FALSE(reading.Index.Complete);
}

}  // namespace
}  // namespace wendry::server
