#include "session/transcript_pages.h"

#include "base/files.h"
#include "base/json.h"
#include "session/transcript_json.h"
#include "support/cli.h"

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

TEST(TranscriptPagesTest, APageAfterTheEndIsEmptyAndAMissingLogFails) {
  auto page = ReadTranscriptPage("/nonexistent/log.jsonl", {{0, 10}}, 0, 5);
  EXPECT_FALSE(page);
  page = ReadTranscriptPage("/nonexistent/log.jsonl", {{0, 10}}, 1, 5);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
}

}  // namespace
}  // namespace wendry
