/*
 * Checks how a JSONL session log is turned into SessionMetadata: title, excerpt, model, message
 * count, token sums, duration and date. The fixture's Check helper writes each log to a temporary
 * directory, runs ParseJSONLFile on it and compares one text made from the result with one made
 * from a Want, the builder for the expected values. Other tests call extractTextContent and
 * truncateString directly, try a line at the length limit and one a byte over, and hold
 * ParseJSONLFiles against one-by-one parsing. The last test runs over stored real logs with known
 * totals.
 */
#include "session/jsonl.h"

#include "base/files.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/time.h"
#include "session/find_files.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendry {
namespace {

// The expected summary; fields not set keep the values of a log without messages.
struct Want {
  // The title of a log with neither a usable user text nor a non-empty summary.
  std::string title = "Untitled Session";
  std::string excerpt;
  std::string model;
  int64_t count = 0;
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
  std::optional<int64_t> total;  // in + out unless set
  int64_t minutes = 0;
  std::string date;  // RFC 3339 as written; empty for the zero time

  // These setters assign first and then yield *this through the comma operator, so calls chain on
  // a temporary, as in Want().Count(2). The chain ends in an lvalue, which is copied into the Case
  // while the temporary is still alive.
  Want& Title(std::string v) { return title = std::move(v), *this; }
  // The first user text gives both the title and, normalised, the excerpt.
  Want& Text(std::string v, std::string normalised) {
    title = std::move(v);
    excerpt = std::move(normalised);
    return *this;
  }
  // Needed where a summary gives the title, since the excerpt still comes from the user text and
  // the two then differ.
  Want& Excerpt(std::string v) { return excerpt = std::move(v), *this; }
  Want& Model(std::string v) { return model = std::move(v), *this; }
  Want& Count(int64_t v) { return count = v, *this; }
  Want& Tokens(int64_t i, int64_t o) { return in = i, out = o, *this; }
  Want& Cache(int64_t creation, int64_t read) {
    return cache_creation = creation, cache_read = read, *this;
  }
  Want& Total(int64_t v) { return total = v, *this; }
  Want& Minutes(int64_t v) { return minutes = v, *this; }
  Want& Date(std::string v) { return date = std::move(v), *this; }
};

// One text for a whole summary, so a mismatch shows every field at once.
std::string Describe(const SessionMetadata& m) {
  return "title=[" + m.Title + "] excerpt=[" + m.Excerpt + "] tool=" + m.Tool + " model=[" +
         m.Model + "] count=" + std::to_string(m.MessageCount) +
         " in=" + std::to_string(m.InputTokens) + " out=" + std::to_string(m.OutputTokens) +
         " total=" + std::to_string(m.TotalTokens) +
         " cache=" + std::to_string(m.CacheCreationTokens) + "/" +
         std::to_string(m.CacheReadTokens) +
         " minutes=" + std::to_string(m.DurationMinutes) +
         " date=" + (m.SessionDate.IsZero() ? "" : FormatRFC3339(m.SessionDate));
}

// Fills a SessionMetadata and hands it to the overload above, so both sides of a comparison are
// formatted by the same code and can differ only in their values.
std::string Describe(const Want& w) {
  SessionMetadata m;
  m.Title = w.title;
  m.Excerpt = w.excerpt;
  // Fixed here because each log is expected to name the same tool; Want has no field for it.
  m.Tool = "claude-code";
  m.Model = w.model;
  m.MessageCount = w.count;
  m.InputTokens = w.in;
  m.OutputTokens = w.out;
  // The sum is computed only when no total is set. With both counts at INT64_MAX it would overflow
  // a signed integer, so such a case has to set Total itself.
  m.TotalTokens = w.total ? *w.total : w.in + w.out;
  m.CacheCreationTokens = w.cache_creation;
  m.CacheReadTokens = w.cache_read;
  m.DurationMinutes = w.minutes;
  if (!w.date.empty()) {
    // The result is used without a check, so a Want date must be valid RFC 3339. Parsing and
    // formatting it again also evens out spelling: a log time of 10:00:00.000Z matches a Want date
    // of 10:00:00Z.
    m.SessionDate = *ParseRFC3339(w.date);
  }
  return Describe(m);
}

class JSONLTest : public ::testing::Test {
 protected:
  // Returns the full path, ready for the parser. The check is an EXPECT because gtest's ASSERT
  // macros return without a value and so cannot be used in a function that returns a string.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(WriteFile(path, content, 0644));
    return path;
  }

  struct Case {
    const char* name;
    std::string log;
    Want want;
  };

  // Runs the cases in turn through one file name, each log taking the place of the one before. A
  // summary that differs is reported and the loop goes on, but a log that cannot be parsed at all
  // ends the loop, as there is no result to describe.
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto meta = ParseJSONLFile(Write("log.jsonl", c.log));
      ASSERT_TRUE(meta) << meta.error().message;
      EXPECT_EQ(Describe(*meta), Describe(c.want));
    }
  }

  // gtest builds a new fixture object for each test, so tests do not share a directory and file
  // names need to differ only within one test.
  TempDir dir_ = std::move(*TempDir::Create("wendry-jsonl-*"));
};

// Title and count follow separate rules. A command prompt or an empty text still counts as a
// message but gives no title, and the search goes on to the next user record. A null among the
// content blocks is passed over, while a number there spoils the whole list. A repeated message
// object merges into the earlier one, so content "y" survives a second message holding only a
// role, whereas a repeated null clears it. A null type leaves the earlier value, so the record
// last called "summary" stays a summary.
TEST_F(JSONLTest, SummarisesLogs) {
  // In the split reply, r1/m1 counts with its last readable usage, 5 and 278; r2/m1 adds 1 and 1,
  // and the two replies without a string id add 2 and 7 each, giving 10 in and 293 out. The user's
  // usage inside its message is ignored. Where a record has top-level usage, that is taken instead
  // of the one in its message, hence 11 and 27. Minutes are cut toward zero: from
  // 12:01:30.25+02:00 to 10:00:00Z is -90.25 seconds, so -1.
  Check({
      {"nothing decodable", "not json\n\n   \n[1]\n\"x\"\n5\nnull\n{\"type\":\n", Want()},
      {"only commands",
       R"({"type":"user","message":{"role":"user","content":"<command-name>/clear</command-name>"}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"<command-name>/x"}]}})",
       Want().Count(2)},
      {"command test is on the first bytes",
       R"({"type":"user","message":{"content":" <command-name>x\n  y "}})",
       Want().Text(" <command-name>x\n  y ", "<command-name>x y").Count(1)},
      {"later non-empty summary is the title",
       R"({"type":"summary","summary":"First"})"
       "\n"
       R"({"type":"user","message":{"content":"hello"}})"
       "\n"
       R"({"type":"summary","summary":"Second"})"
       "\n"
       R"({"type":"summary","summary":""})",
       Want().Title("Second").Excerpt("hello").Count(1)},
      {"search for user text goes on past empty texts",
       R"({"type":"user","message":{"content":""}})"
       "\n"
       R"({"type":"user","message":{"content":[]}})"
       "\n"
       R"({"type":"user"})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"a"},1]}})"
       "\n"
       R"({"type":"user","message":{"content":"real"}})"
       "\n"
       R"({"type":"user","message":{"content":"later"}})",
       Want().Text("real", "real").Count(6)},
      {"text blocks joined",
       R"({"type":"user","message":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"tool_use","id":"t","name":"Bash","input":{}},null,{"type":"text","text":"b"}]}})",
       Want().Text("a\nb", "a b").Count(1)},
      {"meta user not counted, its time and usage are",
       R"({"type":"user","isMeta":true,"timestamp":"2025-01-15T10:00:00Z",)"
       R"("message":{"content":"caveat"},"usage":{"input_tokens":4,"output_tokens":6}})"
       "\n"
       R"({"type":"assistant","isMeta":true,"timestamp":"2025-01-15T10:01:30Z"})",
       Want().Count(1).Tokens(4, 6).Minutes(1).Date("2025-01-15T10:00:00Z")},
      {"59 seconds is no minute",
       R"({"type":"x","timestamp":"2025-01-15T10:00:00.000Z"})"
       "\n"
       R"({"type":"x","timestamp":"2025-01-15T10:00:59.999Z"})",
       Want().Date("2025-01-15T10:00:00Z")},
      {"first and last in file order, zone kept, unparsable ignored",
       R"({"timestamp":"yesterday"})"
       "\n"
       R"({"timestamp":"2025-01-15T12:01:30.25+02:00"})"
       "\n"
       R"({"type":"summary","timestamp":"2025-01-15T10:00:00Z"})"
       "\n"
       R"({"timestamp":"later"})",
       Want().Minutes(-1).Date("2025-01-15T12:01:30.25+02:00")},
      {"top-level usage summed on every record",
       R"({"type":"system","usage":{"input_tokens":1,"output_tokens":2}})"
       "\n"
       R"({"type":"assistant","usage":{"input_tokens":10,"output_tokens":20},)"
       R"("message":{"id":"m","usage":{"input_tokens":100,"output_tokens":200}}})"
       "\n"
       R"({"usage":{"input_tokens":null},"USAGE":{"output_tokens":5}})"
       "\n"
       R"({"usage":{"input_tokens":7},"usage":null})",
       Want().Count(1).Tokens(11, 27)},
      {"a reply split over lines counts once, its last line wins",
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":3}}})"
       "\n"
       R"({"type":"user","message":{"content":"tool result"}})"
       "\n"
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":5,"output_tokens":278}}})"
       "\n"
       R"({"type":"assistant","requestId":"r2","message":{"id":"m1","usage":{"input_tokens":1,"output_tokens":1}}})"
       "\n"
       R"({"type":"assistant","message":{"usage":{"input_tokens":2,"output_tokens":7}}})"
       "\n"
       R"({"type":"assistant","message":{"id":5,"usage":{"input_tokens":2,"output_tokens":7}}})"
       "\n"
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":{"output_tokens":"many"}}})"
       "\n"
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":[]}})"
       "\n"
       R"({"type":"user","message":{"id":"u","usage":{"input_tokens":50,"output_tokens":50}}})",
       Want().Text("tool result", "tool result").Count(9).Tokens(10, 293)},
      {"cache counts per reply, a count of another type passed over",
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":5,)"
       R"("output_tokens":3,"cache_creation_input_tokens":100,"cache_read_input_tokens":900}}})"
       "\n"
       R"({"type":"assistant","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":5,)"
       R"("output_tokens":278,"cache_creation_input_tokens":100,"cache_read_input_tokens":900}}})"
       "\n"
       R"({"type":"assistant","message":{"usage":{"output_tokens":1,)"
       R"("cache_creation_input_tokens":1.5,"cache_read_input_tokens":"x"}}})"
       "\n"
       R"({"type":"system","usage":{"input_tokens":2,"cache_read_input_tokens":40,)"
       R"("cache_creation_input_tokens":{}}})",
       Want().Count(3).Tokens(7, 279).Cache(100, 940)},
      {"sums of huge counts hold at the largest value",
       R"({"type":"system","usage":{"input_tokens":9223372036854775807,"output_tokens":1}})"
       "\n"
       R"({"type":"system","usage":{"input_tokens":1,"output_tokens":9223372036854775000}})"
       "\n"
       R"({"type":"assistant","requestId":"r","message":{"id":"m","usage":)"
       R"({"input_tokens":5,"output_tokens":9223372036854775000}}})",
       Want().Count(1).Tokens(INT64_MAX, INT64_MAX).Total(INT64_MAX)},
      {"model is the first real one",
       R"({"type":"user","message":{"model":"user-model","content":"q"}})"
       "\n"
       R"({"type":"assistant","message":{"model":"<synthetic>"}})"
       "\n"
       R"({"type":"assistant","message":{"model":7}})"
       "\n"
       R"({"type":"assistant","message":{"model":""}})"
       "\n"
       R"({"type":"assistant","message":{"model":"claude-opus-4-7"}})"
       "\n"
       R"({"type":"assistant","message":{"model":"claude-haiku"}})",
       Want().Text("q", "q").Model("claude-opus-4-7").Count(6)},
      {"keys match without regard to case, later members overwrite",
       R"({"type":"user","message":{"content":"x"},"message":null})"
       "\n"
       R"({"type":"user","message":{"content":"y"},"message":{"role":"user"}})"
       "\n"
       R"({"TYPE":"user","Message":{"CONTENT":"hi"}})"
       "\n"
       R"({"type":"user","Type":"summary","Summary":"T","type":null})",
       Want().Title("T").Excerpt("y").Count(3)},
      {"line ends with carriage returns",
       "{\"type\":\"user\",\"message\":{\"content\":\"a\"}}\r\n"
       "{\"type\":\"assistant\"}\r\n",
       Want().Text("a", "a").Count(2)},
  });
}

// A line that does not decode is dropped on its own and the file still parses. Wrong types matter
// in the members the summary reads, even if a later duplicate would replace them, while broken
// JSON matters anywhere in the line.
TEST_F(JSONLTest, SkipsLinesThatDoNotDecode) {
  // Each line would count as a user message if it decoded; the line after it always does.
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"type not a string", R"({"type":5})"},
      {"isMeta not a boolean", R"({"type":"user","isMeta":"no"})"},
      {"timestamp not a string", R"({"type":"user","timestamp":1736935200})"},
      {"message not an object", R"({"type":"user","message":"hi"})"},
      {"role not a string", R"({"type":"user","message":{"role":1,"content":"x"}})"},
      {"fraction as a token count", R"({"type":"user","usage":{"input_tokens":1.0}})"},
      {"exponent as a token count", R"({"type":"user","usage":{"output_tokens":1e3}})"},
      {"token count over 64 bits",
       R"({"type":"user","usage":{"output_tokens":9223372036854775808}})"},
      {"huge token count",
       R"({"type":"user","usage":{"input_tokens":123456789012345678901234567890}})"},
      {"usage not an object", R"({"type":"user","usage":[]})"},
      {"summary not a string", R"({"type":"user","summary":false})"},
      {"wrong type under another case", R"({"type":"user","IsMeta":1})"},
      {"wrong type even when overwritten", R"({"type":7,"type":"user"})"},
      {"invalid JSON in an unused member", R"({"type":"user","x":[1,]})"},
      {"text after the object", R"({"type":"user"} x)"},
      {"bad escape", R"({"type":"user","x":"\q"})"},
      {"unescaped control character", "{\"type\":\"user\",\"x\":\"a\tb\"}"},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"user\"}"},
  };
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    // The second line has no message member at all, which shows that a user record counts by its
    // type alone.
    auto meta = ParseJSONLFile(Write("skip.jsonl", line + "\n{\"type\":\"user\"}\n"));
    ASSERT_TRUE(meta) << meta.error().message;
    // A count of 2 would mean the bad line was accepted, and 0 that it took the good line after it
    // down with it.
    EXPECT_EQ(meta->MessageCount, 1);
  }
}

// The counterpart of the skipping test: these lines are odd but must still be read, so their
// messages count and, where the content itself is sound, their text becomes the title.
TEST_F(JSONLTest, ReadsValidJSONThatIsHardToParse) {
  // 1100 levels go past simdjson's default depth limit of 1024, yet the brackets are balanced and
  // the JSON is valid.
  std::string deep = std::string(1100, '[') + std::string(1100, ']');
  Check({
      {"invalid UTF-8 reads as U+FFFD, one per byte",
       "{\"type\":\"user\",\"message\":{\"content\":\"caf\xE9 \xED\xA0\x80!\"},\"k\xFF\":1}",
       Want().Text("caf\uFFFD \uFFFD\uFFFD\uFFFD!", "caf\uFFFD \uFFFD\uFFFD\uFFFD!").Count(1)},
      {"lone surrogate escapes read as U+FFFD",
       R"({"type":"user","message":{"content":"a\ud800b\udc00\ud83d\ude00\ud800\ud800\udc00"}})",
       Want()
           .Text("a\uFFFDb\uFFFD\U0001F600\uFFFD\U00010000",
                 "a\uFFFDb\uFFFD\U0001F600\uFFFD\U00010000")
           .Count(1)},
      {"numbers beyond 64 bits and beyond doubles in unused members",
       R"({"type":"user","n":123456789012345678901234567890,"d":1e400,"message":{"content":"big"}})",
       Want().Text("big", "big").Count(1)},
      {"deep nesting in an unused member",
       R"({"type":"user","message":{"content":"deep"},"x":)" + deep + "}",
       Want().Text("deep", "deep").Count(1)},
      {"a number beyond doubles spoils the content blocks",
       R"({"type":"user","message":{"content":[{"type":"text","text":"a","n":-1e999}]}})"
       "\n"
       R"({"type":"user","message":{"content":"next"}})",
       Want().Text("next", "next").Count(2)},
  });
}

// The argument is the raw JSON of a content member. A string gives itself; an array gives the
// texts of its "text" blocks joined by line feeds, and an empty text still takes its place, so
// "a", "" and "b" give "a\n\nb". Blocks whose text is absent or not a string are left out without
// a separator. One element of another kind, such as a bare string, empties the whole result.
// Unlike the members of a log record, the keys here must match in case.
TEST(TextTest, ExtractTextContent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"null", ""},
      {R"("plain \"text\"")", "plain \"text\""},
      {R"("")", ""},
      {"5", ""},
      {R"({"type":"text","text":"a"})", ""},
      {"[]", ""},
      {"[null]", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])",
       "a\n\nb"},
      {R"([{"type":"text","text":"a"},"b"])", ""},
      {R"([{"type":"text","text":"a","type":"thinking"}])", ""},
      {R"([{"Type":"text","text":"a"},{"type":"text","Text":"b"}])", ""},
      {R"([{"type":"text","text":5},{"type":"text"},{"type":"text","text":"c"}])", "c"},
      {"not json", ""},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(extractTextContent(content), want);
  }
}

// Line breaks together with the blanks around them shrink to one space and the ends are trimmed,
// U+00A0 included, but tabs between words stay.
TEST(TextTest, TruncateString) {
  const std::string letters200(200, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"  \t two\r\n  words \u00A0\n", "two words"},
      {"a\n\n\nb", "a b"},
      {"tab\t\tstays", "tab\t\tstays"},
      {"a \r \r b", "a b"},
      {letters200, letters200},
      {letters200 + "b", std::string(197, 'a') + "..."},
      {std::string(196, 'a') + "\u00e9\u00e9\u00e9", std::string(196, 'a') + "\xC3..."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(truncateString(in, 200), want);
  }
}

// An overlong line is an error for the file, in contrast to a line that does not decode, which is
// merely skipped.
TEST_F(JSONLTest, LineLimitFailsTheWholeFile) {
  const std::string head = R"({"type":"user","message":{"content":"hi"},"pad":")";
  const std::string tail = "\"}";
  // The padding brings the line to kMaxLineLength - 1 bytes, which leaves one byte for the line
  // feed that also counts toward the limit.
  std::string fits = head + std::string(kMaxLineLength - 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size() + 1, kMaxLineLength);

  // The short line after the long one shows that reading goes on normally past a line of the
  // greatest length.
  auto meta = ParseJSONLFile(Write("fits.jsonl", fits + "\n{\"type\":\"assistant\"}\n"));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->MessageCount, 2);
  EXPECT_EQ(meta->Title, "hi");

  // The extra byte goes inside the "pad" string, so the JSON stays valid and length is the only
  // thing that can fail.
  fits.insert(head.size(), "x");
  auto over = ParseJSONLFile(Write("over.jsonl", fits + "\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::kTooLong);
}

// Results must come back in the order of the paths, with each failure in its own slot and the
// other files unaffected.
TEST_F(JSONLTest, ManyFilesMatchOneByOne) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    std::string log;
    // File i holds i + 1 messages and its own text, so a result in the wrong slot shows. Minutes
    // run from 10 to 21 at most, which keeps the timestamps valid.
    for (int j = 0; j <= i; ++j) {
      log += R"({"type":"user","timestamp":"2025-01-15T10:)" + std::to_string(10 + j) +
             R"(:00Z","message":{"content":"file )" + std::to_string(i) + R"("}})" + "\n";
    }
    paths.push_back(Write("f" + std::to_string(i) + ".jsonl", log));
  }
  // Placed in the middle rather than at the end, so that the files after it are also checked for a
  // shift: f5 moves from index 5 to 6.
  paths.insert(paths.begin() + 5, dir_.path() + "/missing.jsonl");
  // A directory fails too, but with a different message from the missing file, so mixed-up errors
  // would be noticed.
  paths.push_back(dir_.path());

  auto all = ParseJSONLFiles(paths);
  ASSERT_EQ(all.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto one = ParseJSONLFile(paths[i]);
    // Must hold before the branches below, which read the value or the error of both results on
    // the strength of one check.
    ASSERT_EQ(all[i].has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(Describe(*all[i]), Describe(*one));
    } else {
      EXPECT_EQ(all[i].error().message, one.error().message);
    }
  }
  EXPECT_FALSE(all[5]);
  // This is f5.jsonl, with messages for j from 0 to 5.
  EXPECT_EQ(all[6]->MessageCount, 6);
}

// Real logs written by Claude Code. The expected figures were worked out independently of
// this code, from the files themselves: per reply (message id and request id) the usage of
// its last line. The first line of each reply, or every line, gives other sums.
TEST(RealLogsTest, SummariesOfRealLogs) {
  const std::string root = testing::FixturePath("real_logs");
  // Paths are relative to the fixture root. An empty model means that the log names no real one.
  struct Expected {
    const char* file;
    int64_t count, in, out;
    const char* model;
  };
  const Expected expected[] = {
      {"-Users-dain-workspace-claude-code-log-sample/326189cf-5676-4237-8cde-1ce80aae4a9f.jsonl",
       37, 43, 487, "claude-sonnet-4-20250514"},
      {"-Users-dain-workspace-claude-code-log-sample/4fe49c7c-ff82-4ac7-b3f2-79c22036bd58.jsonl", 0,
       0, 0, ""},
      {"-Users-dain-workspace-danieldemmel-me-next/5ed31c36-bca8-40fd-8d24-f1a1f0af7901.jsonl", 12,
       43, 3, "claude-sonnet-4-5-20250929"},
      {"-experiments-ideas/03eb5929-52b3-4b13-ada3-b93ae35806b8.jsonl", 33, 23, 88,
       "claude-opus-4-6"},
      {"-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl", 106, 1308, 22901,
       "claude-opus-4-7"},
      {"-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1/subagents/"
       "agent-a52886dc180afb356.jsonl",
       43, 39, 6475, "claude-opus-4-7"},
      {"-src-deep-manifest/agent-c8d9b115.jsonl", 35, 869, 840, "claude-haiku-4-5-20251001"},
      {"-src-experiments-claude_p/2b4ed4c0-b905-41de-9238-273db3ec737a.jsonl", 22, 2, 180,
       "claude-opus-4-5-20251101"},
      {"-tmp-branch-probe/5a986c85-0286-49c1-bbe3-14c5b46e6f4d.jsonl", 6, 0, 0, ""},
      {"sample-project/1af7fc5e-8455-4414-9ccd-011d40f70b2a.jsonl", 28, 93, 953,
       "claude-sonnet-4-20250514"},
  };
  auto files = findJSONLFiles(root);
  ASSERT_TRUE(files) << files.error().message;
  // Equal sizes, together with each distinct expected path being found below, rule out both
  // missing and surplus files. One of the logs lies in a subagents directory, so the search has to
  // descend.
  ASSERT_EQ(files->size(), std::size(expected));
  auto all = ParseJSONLFiles(*files);
  int64_t output_sum = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    // Looked up by path, so the test does not depend on the order in which the files are found.
    auto it = std::find(files->begin(), files->end(), JoinPath(root, e.file));
    ASSERT_NE(it, files->end());
    // Results share the index of their path, so the position in files picks the matching summary.
    const auto& meta = all[it - files->begin()];
    // A log without any message is a success too, with zero counts and an empty model.
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->MessageCount, e.count);
    EXPECT_EQ(meta->InputTokens, e.in);
    EXPECT_EQ(meta->OutputTokens, e.out);
    EXPECT_EQ(meta->TotalTokens, e.in + e.out);
    EXPECT_EQ(meta->Model, e.model);
    output_sum += meta->OutputTokens;
  }
  EXPECT_EQ(output_sum, 31927);  // first lines of replies give 28137, all lines 131511

  auto titled = ParseJSONLFile(
      root +
      "/-Users-dain-workspace-claude-code-log-sample/326189cf-5676-4237-8cde-1ce80aae4a9f.jsonl");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->Title, "Claude Code Log: Timestamp-Based Caching Implementation");
}

}  // namespace
}  // namespace wendry
