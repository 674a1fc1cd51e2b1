#include "session/transcript_pages.h"

#include "base/files.h"
#include "base/json.h"
#include "session/transcript_builder.h"
#include "session/transcript_json.h"
#include "support/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendry {
namespace {

namespace fs = std::filesystem;

std::string messageJSON(const TranscriptMessage& m) {
  json::Writer w;
  WriteMessageJSON(w, m);
  return w.Take();
}

// Every page of every size of the log at `path` is the run of the whole transcript's messages
// at its numbers.
void expectPagesAsWhole(const std::string& path) {
  auto whole = ParseTranscript(path);
  ASSERT_TRUE(whole) << whole.error().message;
  auto spanned = ParseTranscriptSpans(path);
  ASSERT_TRUE(spanned) << spanned.error().message;
  ASSERT_EQ(spanned->Spans.size(), whole->Messages.size());
  EXPECT_EQ(spanned->Parsed.SessionID, whole->SessionID);
  for (size_t i = 0; i < whole->Messages.size(); ++i) {
    EXPECT_EQ(messageJSON(spanned->Parsed.Messages[i]), messageJSON(whole->Messages[i]));
  }
  const size_t n = whole->Messages.size();
  for (size_t size : {size_t{1}, size_t{3}, size_t{50}}) {
    for (size_t first = 0; first <= n; first += (size == 1 ? 1 : size)) {
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(size));
      auto page = ReadTranscriptPage(path, spanned->Spans, first, size);
      ASSERT_TRUE(page) << page.error().message;
      ASSERT_EQ(page->size(), std::min(size, n - first));
      for (size_t i = 0; i < page->size(); ++i) {
        EXPECT_EQ(messageJSON((*page)[i]), messageJSON(whole->Messages[first + i]));
      }
    }
  }
}

TEST(TranscriptPagesTest, EveryPageIsTheWholeTranscriptsMessagesAtItsNumbers) {
  // Results far from their calls, a result before the page for a call in it of the same id,
  // one for a call before the page, a call never answered, line ends in CRLF, lines that are
  // no records, and no line feed at the end.
  const std::string tricky =
      R"({"type":"user","sessionId":"s1","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"start"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"role":"assistant","model":"m","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file":"a"}}]}})"
      "\r\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:02Z","message":{"role":"assistant","model":"m","content":[{"type":"tool_use","id":"t2","name":"Bash","input":{"cmd":"ls"}}]}})"
      "\n"
      "not json at all\n"
      R"({"type":"user","timestamp":"2026-01-01T00:00:03Z","message":{"role":"user","content":"between"}})"
      "\n"
      R"({"type":"user","timestamp":"2026-01-01T00:00:04Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"files"}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:05Z","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"again"},{"type":"tool_use","id":"t1","name":"Read","input":{"file":"b"}}]}})"
      "\n"
      R"({"type":"user","timestamp":"2026-01-01T00:00:06Z","message":{"role":"user","content":"more"}})"
      "\n"
      R"({"type":"user","timestamp":"2026-01-01T00:00:07Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"b's text","is_error":true},{"type":"text","text":"and a note"}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:08Z","message":{"role":"assistant","model":"m","content":[{"type":"tool_use","id":"t9","name":"Never","input":{}}]}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:09Z","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"the end"}]}})";
  auto dir = TempDir::Create("wendry-pages-*");
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/tricky.jsonl";
  ASSERT_TRUE(WriteFile(path, tricky, 0600));
  {
    SCOPED_TRACE("tricky");
    expectPagesAsWhole(path);
  }
  auto spanned = ParseTranscriptSpans(path);
  ASSERT_TRUE(spanned);
  // The call of message 1 is answered only by the line of message 6's result.
  ASSERT_GE(spanned->Spans.size(), 7u);
  EXPECT_LT(spanned->Spans[1].Begin, spanned->Spans[2].Begin);
  EXPECT_GT(spanned->Spans[2].End, spanned->Spans[3].Begin);

  std::vector<std::string> logs = {testing::FixturePath("transcript/session.jsonl")};
  for (const auto& e : fs::recursive_directory_iterator(testing::FixturePath("real_logs"))) {
    if (e.path().extension() == ".jsonl") {
      logs.push_back(e.path().string());
    }
  }
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    expectPagesAsWhole(log);
  }
}

// A tool call waits for its result only so long (TooLate): the same results are attached or
// left out whichever way the log is read, whole or in parts read at once (the log is large
// enough, and each wait longer than a part) or a page at a time.
TEST(TranscriptPagesTest, AResultTooLateForItsCallIsLeftOutByEveryReader) {
  std::string log;
  auto call = [&log](const std::string& id) {
    log += fmt::format(
        R"({{"type":"assistant","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{{}}}}]}}}})"
        "\n",
        id);
  };
  auto texts = [&log](size_t count, size_t bytes) {
    const std::string text(bytes, 'x');
    for (size_t i = 0; i < count; ++i) {
      log += fmt::format(
          R"({{"type":"user","timestamp":"2026-01-01T00:00:01Z","message":{{"role":"user","content":"{}"}}}})"
          "\n",
          text);
    }
  };
  auto result = [&log](const std::string& id) {
    log += fmt::format(
        R"({{"type":"user","timestamp":"2026-01-01T00:00:02Z","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","content":"result {}"}}]}}}})"
        "\n",
        id, id);
  };
  struct Wait {
    std::string id;
    size_t messages, bytes;  // of each message between the call and its result
    bool answered;
  };
  const std::vector<Wait> waits = {
      {"just-in-time", kHeldMessages - 1, 2048, true},
      {"a-message-late", kHeldMessages, 2048, false},
      {"many-bytes", 14, kHeldBytes / 16, true},
      {"too-many-bytes", 18, kHeldBytes / 16, false},
  };
  for (const Wait& w : waits) {
    call(w.id);
    texts(w.messages, w.bytes);
    result(w.id);
  }
  ASSERT_GE(log.size(), kLargeLog);
  auto dir = TempDir::Create("wendry-pages-*");
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/late.jsonl";
  ASSERT_TRUE(WriteFile(path, log, 0600));

  auto whole = ParseTranscriptSpans(path);
  ASSERT_TRUE(whole) << whole.error().message;
  auto parts = ParseTranscript(path);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_EQ(parts->Messages.size(), whole->Parsed.Messages.size());
  size_t number = 0;
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.id);
    const TranscriptBlock& block = whole->Parsed.Messages[number].Content.at(0);
    EXPECT_EQ(block.ID, w.id);
    EXPECT_EQ(block.Result, w.answered ? "result " + w.id : "");
    EXPECT_EQ(messageJSON(parts->Messages[number]), messageJSON(whole->Parsed.Messages[number]));
    auto page = ReadTranscriptPage(path, whole->Spans, number, w.messages + 2);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_FALSE(page->empty());
    EXPECT_EQ(messageJSON(page->front()), messageJSON(whole->Parsed.Messages[number]));
    number += 1 + w.messages;
  }
  EXPECT_EQ(number, whole->Parsed.Messages.size());

  // Written as read, in parts, the messages are those of the whole transcript.
  json::Writer read_whole;
  WriteTranscriptJSON(read_whole, whole->Parsed);
  auto streamed = TranscriptJSON::Read(path, json::Writer());
  ASSERT_TRUE(streamed) << streamed.error().message;
  json::Writer written;
  std::move(*streamed).WriteTo(written);
  EXPECT_TRUE(written.Take() == read_whole.Take());
}

TEST(TranscriptPagesTest, APageAfterTheEndIsEmptyAndAMissingLogFails) {
  auto page = ReadTranscriptPage("/nonexistent/log.jsonl", {{0, 10}}, 0, 5);
  EXPECT_FALSE(page);
  page = ReadTranscriptPage("/nonexistent/log.jsonl", {{0, 10}}, 1, 5);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
}

}  // namespace
}  // namespace wendry
