/*
 * Checks how session logs, one JSON record a line, are read into a transcript and written back as
 * JSON. Tests write a log to a temporary directory, parse it and compare either single fields or a
 * one-string description of the whole result. Much of it concerns tool results, which arrive in
 * later records and must find the earlier call with the same id. Two shortcuts, reading a large
 * log in parts and producing the JSON while reading, are held to the result of the plain path.
 * Limits on line length, nesting depth and stack use are covered too.
 */
#include "session/transcript.h"

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "support/cli.h"
#include "support/small_stack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace wendry {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, so logs written by one test cannot meet those
// of another.
class TranscriptFiles : public ::testing::Test {
 protected:
  // A fatal failure in here makes the test framework skip the test body, so the tests can use dir_
  // without checking it.
  void SetUp() override {
    Result<TempDir> made = TempDir::Create("transcript-*");
    ASSERT_TRUE(made) << made.error().message;
    tmp_.emplace(std::move(*made));
    dir_ = tmp_->path();
  }

  // The counter gives each log a new name, so several can exist side by side in one test. Binary
  // mode keeps the bytes as given, and the unnamed stream is closed before the path is returned.
  std::string Write(const std::string& content) {
    std::string path = (dir_ / fmt::format("log{}.jsonl", count_++)).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // For logs that are expected to parse. On an error it records the failure and returns an empty
  // transcript; the message is streamed just when the check fails, so error() is not called on a
  // good result.
  Transcript Parse(const std::string& content) {
    auto t = ParseTranscript(Write(content));
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t ? *t : Transcript{};
  }

  // Optional because the directory can fail to be created and is filled in by SetUp; dir_ is its
  // path, kept for building file names.
  std::optional<TempDir> tmp_;
  fs::path dir_;
  int count_ = 0;
};

// One line per message: "role[uuid]: block | block", each block as type:text with its tool
// fields, so a whole parse compares as one string.
std::string Describe(const Transcript& t) {
  std::string out = "session=" + t.SessionID + "\n";
  for (const TranscriptMessage& m : t.Messages) {
    out += m.Role + "[" + m.UUID + "]";
    if (!m.Model.empty()) {
      out += "(" + m.Model + ")";
    }
    out += ":";
    for (size_t i = 0; i < m.Content.size(); ++i) {
      const TranscriptBlock& b = m.Content[i];
      out += i == 0 ? " " : " | ";
      out += b.Type + ":" + b.Text;
      // Input is printed whenever it is present, so a JSON null shows as "input=null" and an
      // absent one as nothing. An empty result looks the same as none, but its error flag is still
      // printed.
      if (b.Type == "tool_use") {
        out += "id=" + b.ID + " name=" + b.Name;
        if (b.Input) {
          out += " input=" + *b.Input;
        }
        if (!b.Result.empty()) {
          out += " result=" + b.Result;
        }
        if (b.Error) {
          out += " error";
        }
      }
    }
    out += "\n";
  }
  return out;
}

// The log at `path` as JSON, written as read by TranscriptJSON (`as_read`) or from the whole
// transcript; at the top level, or as the second element of an array.
std::string JSONOf(const std::string& path, bool as_read, bool indent, bool in_array) {
  json::Writer w(indent ? json::Indented() : json::WriterOptions{});
  if (in_array) {
    // The transcript then becomes the second element, so it must be written with a comma before it
    // and, when indented, one level deeper.
    w.BeginArray().Int(1);
  }
  if (as_read) {
    auto t = TranscriptJSON::Read(path, w);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    if (t) {
      // WriteTo is called on an rvalue: the value that was read is used up by a single write.
      std::move(*t).WriteTo(w);
    }
  } else {
    auto t = ParseTranscript(path);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    if (t) {
      WriteTranscriptJSON(w, *t);
    }
  }
  if (in_array) {
    w.EndArray();
  }
  return w.Take();
}

// The JSON of a log written as it is read must be that of its whole transcript, in any layout.
void ExpectJSONAsWhole(const std::string& path) {
  SCOPED_TRACE(path);
  // Two layouts at two places make four comparisons for each log, and each of them reads the file
  // afresh on both sides.
  for (bool indent : {false, true}) {
    for (bool in_array : {false, true}) {
      std::string as_read = JSONOf(path, true, indent, in_array);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole transcripts; the
      // flags streamed after it tell which layout differed.
      EXPECT_TRUE(as_read == JSONOf(path, false, indent, in_array))
          << "indent=" << indent << " in_array=" << in_array;
    }
  }
}

// One call with id t1 and input {"c":1}, the usual target of the results in the tables below. It
// has no line end, so whoever builds a log adds one.
constexpr char kToolUse[] =
    R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"c":1}}]}})";

// Each case is a small log and the description of what must remain of it. A bad line is dropped on
// its own and does not fail the parse, which is why cases can mix broken and good lines.
TEST_F(TranscriptFiles, RecordRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* want;
  };
  const std::string use = kToolUse;
  // A result goes to the latest call with its id that was read before it, and the first one to
  // arrive is kept: of "early", call, "first", "second", the call ends up with "first" and no
  // error, as the flag came with "second". A user record that holds nothing but results adds no
  // message, matched or not. Damage to the record drops the line, results included, while a wrong
  // type inside the block list empties just that list, so good blocks next to the bad one are lost
  // as well.
  const Case cases[] = {
      {"result before its tool use is lost, first later result wins",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"early"}]}})",
        use,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"first"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"second","is_error":true}]}})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1} result=first\n"},
      {"results with text attach and leave a text-only message",
       {use,
        R"({"type":"user","uuid":"u1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true},{"type":"text","text":"next"},{"type":"image","source":{}},{"type":"text","text":""}]}})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1} result=out error\n"
       "user[u1]: text:next\n"},
      {"unmatched result alone adds no message",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nope","content":"x"}]}})"},
       "session=\n"},
      {"string content",
       {R"({"type":"user","uuid":"u1","message":{"content":""}})",
        R"({"type":"user","uuid":"u2","message":{"content":"hello"}})",
        R"({"type":"assistant","uuid":"a1","message":{"content":"plain reply"}})"},
       "session=\nuser[u2]: text:hello\n"},
      {"empty tool use id is kept but never answered",
       {R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"","name":"X"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"","content":"r"}]}})"},
       "session=\nassistant[a1]: tool_use:id= name=X\n"},
      {"a repeated tool use id points at the later block",
       {use,
        R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"tool_use","id":"t1","name":"Y"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]}})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1}\n"
       "assistant[a2]: tool_use:id=t1 name=Y result=r\n"},
      {"assistant blocks: empty thinking, empty text and other kinds leave nothing",
       {R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"thinking","thinking":"","signature":"s"},{"type":"text","text":""},{"type":"image"},null]}})",
        R"({"type":"assistant","uuid":"a2","isMeta":true,"message":{"model":"m","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"ok"}]}})"},
       "session=\nassistant[a2](m): thinking:hmm | text:ok\n"},
      {"session id comes from the first record that has one, meta or not",
       {R"({"type":"user","isMeta":true,"sessionId":"s1","message":{"content":"caveat"}})",
        R"({"type":"progress","sessionId":"s2"})",
        R"({"type":"user","sessionId":"s3","message":{"content":"hi"}})"},
       "session=s1\nuser[]: text:hi\n"},
      {"other kinds, meta users and records without message add nothing",
       {R"({"type":"system","message":{"content":"x"}})",
        R"({"type":"User","message":{"content":"x"}})",
        R"({"type":"user","isMeta":true,"message":{"content":"x"}})", R"({"type":"user"})",
        R"({"type":"assistant","message":null})", R"({"type":"summary","summary":"t"})"},
       "session=\n"},
      {"lines that do not decode are skipped whole, tool results included",
       {use, "", "   ", "[1,2]", "\"text\"", "{\"type\":\"user\"", "{\"type\":\"user\"} x",
        R"({"type":"user","uuid":5,"message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"lost"}]}})",
        R"({"type":"user","isMeta":"no","message":{"content":"a"}})",
        R"({"type":"user","message":"text"})",
        R"({"type":"user","message":{"model":3,"content":"b"}})",
        R"({"type":"user","sourceToolAssistantUUID":{},"message":{"content":"c"}})",
        R"({"type":"user","message":{"content":"d"},"extra":[1,2,}]})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1}\n"},
      {"toolUseResult of any kind is accepted",
       {use,
        R"({"type":"user","toolUseResult":{"stdout":"x","n":[1,{"a":null}]},"message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]}})",
        R"({"type":"user","uuid":"u2","toolUseResult":[{"type":"text","text":"y"}],"message":{"content":"after"}})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1} result=done\n"
       "user[u2]: text:after\n"},
      {"a block list with one wrong-typed key decodes as no blocks",
       {use,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"x"},{"type":"text","text":"hi","is_error":"yes"}]}})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"a"},"loose string"]}})",
        R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"text","text":"b"},{"type":"text","text":7}]}})",
        R"({"type":"user","uuid":"u4","message":{"content":{"type":"text","text":"object"}}})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"big"},{"type":"tool_result","tool_use_id":"t1","content":[1e400]}]}})"},
       "session=\nassistant[a1]: tool_use:id=t1 name=Bash input={\"c\":1}\n"},
      {"nulls leave fields empty; a null input stays present",
       {R"({"type":"assistant","uuid":null,"timestamp":null,"message":{"model":null,"content":[{"type":"tool_use","id":"t1","name":null,"input":null}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":null,"is_error":true}]}})"},
       "session=\nassistant[]: tool_use:id=t1 name= input=null error\n"},
      {"keys match without regard to ASCII case",
       {R"({"TYPE":"assistant","Uuid":"a1","MESSAGE":{"Model":"m","Content":[{"Type":"tool_use","ID":"t1","Name":"N"}]}})",
        R"({"Type":"user","SessionID":"s","message":{"content":[{"TYPE":"tool_result","Tool_Use_ID":"t1","Content":"r","IS_ERROR":true}]}})"},
       "session=s\nassistant[a1](m): tool_use:id=t1 name=N result=r error\n"},
      {"invalid UTF-8 is read as U+FFFD",
       {"{\"type\":\"user\",\"uuid\":\"u\\ud800\",\"message\":{\"content\":\"a\xff"
        "b\"}}"},
       "session=\nuser[u\xEF\xBF\xBD]: text:a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (const std::string& line : c.lines) {
      // The line end is added here, so an empty string in a case becomes a blank line in the log.
      log += line + "\n";
    }
    EXPECT_EQ(Describe(Parse(log)), c.want);
  }
}

TEST_F(TranscriptFiles, ToolResultContentForms) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  };
  // A string is taken as it is, and of an array the first item of type text with string text is
  // used. Anything else is kept as compact JSON with sorted keys. Numbers pass through a double on
  // the way, so 2.50 becomes 2.5 and 12345678901234567890 comes back as 12345678901234567000.
  const Case cases[] = {
      {"string", R"("plain")", "plain"},
      {"first text item only",
       R"([{"type":"image"},{"type":"text","text":"one"},{"type":"text","text":"two"}])", "one"},
      {"text item needs string text", R"([{"type":"text","text":5},{"type":"text","text":"ok"}])",
       "ok"},
      {"array without text item", R"([{"type":"image","n":2.50}, 3])",
       R"([{"n":2.5,"type":"image"},3])"},
      {"object sorted, escaped, numbers shortest",
       R"({"z":1.0,"a":"<b>&","m":[1e2,-0.5,12345678901234567890],"n":null,"t":true})",
       R"({"a":"\u003cb\u003e\u0026","m":[100,-0.5,12345678901234567000],"n":null,"t":true,"z":1})"},
      {"repeated key keeps the last", R"({"k":1,"k":2})", R"({"k":2})"},
      {"number", "42", "42"},
      {"empty array", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is put into the record unquoted, so it has to be valid JSON by itself; a string
    // case brings its own quotes.
    std::string log =
        std::string(kToolUse) + "\n" +
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":)" +
        c.content + "}]}}\n";
    Transcript t = Parse(log);
    // One message, not two: the user record carries just the result, which moves into the call.
    ASSERT_EQ(t.Messages.size(), 1u);
    EXPECT_EQ(t.Messages[0].Content[0].Result, c.want);
  }
}

TEST_F(TranscriptFiles, KeepsToolInputTextAsWritten) {
  // The input's place in the line is found again after decoding, past strings holding
  // quotes, brackets and backslashes, and past earlier blocks.
  const std::string input = R"({"n": 1.50, "s": "a\"}]\\", "e": [ {}, [] ], "u": "\u0041"})";
  // Repeated keys are set as traps: the first "message" has other content and t1 has an earlier
  // "input", and in both places the later one must win. The text block holds an opening brace and
  // bracket inside its string, which must not be counted as nesting.
  const std::string log =
      R"({"message":{"role":"assistant","content":"shadowed"},"type":"assistant","message":{"model":"m","content":[)"
      R"({"type":"text","text":"{[\"\\"},null,{"input":"not this","type":"tool_use","id":"t0"},)"
      R"({"type":"tool_use","input":"early","id":"t1","input": )" +
      input + R"( ,"name":"X"}, {"type":"tool_use","id":"t2","input":7}]}})" + "\n";
  Transcript t = Parse(log);
  ASSERT_EQ(t.Messages.size(), 1u);
  const auto& blocks = t.Messages[0].Content;
  // Five list elements give four blocks, since the null leaves none. The calls t0, t1 and t2
  // therefore sit at indexes 1, 2 and 3.
  ASSERT_EQ(blocks.size(), 4u);
  // Input is raw JSON text, so a string keeps its quotes.
  EXPECT_EQ(blocks[1].Input, R"("not this")");
  EXPECT_EQ(blocks[2].Input, input);
  EXPECT_EQ(blocks[3].Input, "7");
  EXPECT_FALSE(blocks[0].Input.has_value());
}

TEST_F(TranscriptFiles, KeepsToolInputLiteralsOnLinesWithRareForms) {
  // Invalid UTF-8 elsewhere on the line, and numbers beyond 64 bits.
  const std::string log =
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xff\"},"
      "{\"type\":\"tool_use\",\"id\":\"t\",\"input\":{\"a\": 1.50, \"b\": [1e2]}}]}}\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u","input":{"n": 123456789012345678901234567890, "e": 1e400}}]}})"
      "\n";
  Transcript t = Parse(log);
  ASSERT_EQ(t.Messages.size(), 2u);
  // The wanted text has the spaces removed, as a compact writer puts it out, but the number
  // literals unchanged: 1.50 keeps its zero and 1e400, too large for a double, is still there.
  // Inside a tool result the same number makes the block list unusable.
  const char* want[] = {R"({"a":1.50,"b":[1e2]})",
                        R"({"n":123456789012345678901234567890,"e":1e400})"};
  for (size_t i = 0; i < 2; ++i) {
    // The call is the last block in both messages; the first message has a text block in front of
    // it.
    const TranscriptBlock& b = t.Messages[i].Content.back();
    ASSERT_TRUE(b.Input.has_value());
    json::Writer w;
    w.Raw(*b.Input);
    EXPECT_EQ(w.str(), want[i]);
  }
}

// Tool inputs and results nested as deep as the reader takes are read, kept and written on a
// stack far smaller than a small stack limit gives: nothing recurses as deep as they go.
TEST_F(TranscriptFiles, DeepToolInputsAndResultsTakeNoDeepStack) {
  // Even levels are objects and odd ones arrays. With a depth of 2 the input would be
  // {"z":1.50,"a":[true]} and the result {"z":1,"z":2,"a":[null]}, which has to be kept as
  // {"a":[null],"z":2}.
  constexpr int kDepth = 9990;
  std::string input, result, result_sorted;
  for (int i = 0; i < kDepth; ++i) {
    input += i % 2 == 0 ? R"({"z":1.50,"a":)" : "[";
    result += i % 2 == 0 ? R"({"z":1,"z":2,"a":)" : "[";
    // Since "a" sorts before "z", the sorted form opens with the nested value and can write "z":2
    // only on the way out, after everything inside has been closed.
    result_sorted += i % 2 == 0 ? R"({"a":)" : "[";
  }
  input += "true";
  result += "null";
  result_sorted += "null";
  // Runs backward so that closers mirror the openers: the innermost level, 9989, is odd and gets
  // its "]" first.
  for (int i = kDepth - 1; i >= 0; --i) {
    input += i % 2 == 0 ? "}" : "]";
    result += i % 2 == 0 ? "}" : "]";
    result_sorted += i % 2 == 0 ? R"(,"z":2})" : "]";
  }
  std::string path =
      Write(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"X",)"
            R"("input":)" +
            input + "}]}}\n" +
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t",)"
            R"("content":)" +
            result + "}]}}\n");
  // 256 KiB over 9990 levels is about 26 bytes a level, less than a call frame takes. The log is
  // written beforehand, so just the parse and the checks run on the small stack.
  testing::RunOnStack(256 << 10, [&] {
    auto t = ParseTranscript(path);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    ASSERT_EQ(t->Messages.size(), 1u);
    const TranscriptBlock& b = t->Messages[0].Content[0];
    // The input must match as written, with 1.50 and its key order, while the result is compared
    // in its sorted form.
    EXPECT_EQ(b.Input, input);
    EXPECT_EQ(b.Result, result_sorted);
  });
}

// A timestamp keeps its offset and its fraction. One that is a string but no date leaves the time
// at zero and the message in place, unlike a wrong type in a field such as uuid, which costs the
// whole line.
TEST_F(TranscriptFiles, ReadsTimestampsWithTheirZone) {
  Transcript t =
      Parse(R"({"type":"user","timestamp":"2025-01-15T10:30:00.5+02:00","message":{"content":"a"}})"
            "\n"
            R"({"type":"user","timestamp":"yesterday","message":{"content":"b"}})"
            "\n");
  ASSERT_EQ(t.Messages.size(), 2u);
  EXPECT_EQ(FormatRFC3339(t.Messages[0].Timestamp), "2025-01-15T10:30:00.5+02:00");
  EXPECT_TRUE(t.Messages[1].Timestamp.IsZero());
}

TEST_F(TranscriptFiles, Metadata) {
  // A log of blank lines is a valid, empty transcript and not an error.
  Transcript empty = Parse("\n\n");
  TranscriptMetadata m = empty.GetMetadata();
  EXPECT_EQ(m.SessionID, "");
  EXPECT_EQ(m.MessageCount, 0);
  EXPECT_TRUE(m.FirstMessage.IsZero());
  EXPECT_TRUE(m.LastMessage.IsZero());
  EXPECT_EQ(m.DurationNanos, 0);

  Transcript t = Parse(
      R"({"type":"user","sessionId":"s","timestamp":"2025-01-15T10:30:00Z","message":{"content":"a"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2025-01-15T10:28:30Z","message":{"content":[{"type":"text","text":"b"}]}})"
      "\n");
  m = t.GetMetadata();
  EXPECT_EQ(m.SessionID, "s");
  EXPECT_EQ(m.MessageCount, 2);
  // The span is last minus first in log order, with no sorting by time: 10:28:30 less 10:30:00 is
  // minus 90 seconds.
  EXPECT_EQ(m.DurationNanos, -90'000'000'000);

  t.Messages.back().Timestamp = Time{};
  // The zero time is in year 1, some two thousand years before the first message, while 64-bit
  // nanoseconds reach about 292 years. The span is held at the lowest value instead of wrapping
  // around.
  EXPECT_EQ(t.GetMetadata().DurationNanos, std::numeric_limits<int64_t>::min());
}

TEST_F(TranscriptFiles, ReadFailures) {
  auto missing = ParseTranscript((dir_ / "missing.jsonl").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  // A line that does not fit in 10 MiB with its line end fails the whole parse.
  std::string big = R"({"type":"user","message":{"content":")";
  // The size is chosen to hit the limit exactly. Padding brings the text to 10 MiB less 4 bytes,
  // the closing quote and braces add 3, and the line end fills the last byte.
  big += std::string((10 << 20) - big.size() - 4, 'x');
  big += "\"}}";
  EXPECT_TRUE(ParseTranscript(Write(big + "\n")).has_value());
  // One byte more is too long. The extra x also spoils the JSON, but such a line would merely be
  // skipped, so the failure comes from the length.
  EXPECT_FALSE(ParseTranscript(Write(big + "x\n")).has_value());
}

// A large log is read in parts, several at once. Filler records the transcript skips put the
// lines of `before` and those of `after` parts apart; the transcript must be the one of the
// same lines without filler, which is read whole.
TEST_F(TranscriptFiles, LargeLogReadInPartsJoinsAsWhole) {
  // The input repeats the uuid, so the description shows which call a result ended up with even
  // where two calls share an id.
  auto use = [](const std::string& uuid, const std::string& id) {
    return fmt::format(
        R"({{"type":"assistant","uuid":"{}","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{{"n":"{}"}}}}]}}}})",
        uuid, id, uuid);
  };
  // The result r0, first in the log, carries an empty session id, which must not count as one; the
  // transcript has to take "s-late" from a later record.
  auto result = [](const std::string& uuid, const std::string& id, const std::string& text,
                   bool error = false) {
    return fmt::format(
        R"({{"type":"user","uuid":"{}","sessionId":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":"{}","is_error":{}}}]}}}})",
        uuid, uuid == "r0" ? "" : "s-late", id, text, error);
  };
  std::vector<std::string> before = {
      result("r0", "t1", "no call yet"),
      use("a1", "t1"),  // answered after the cut
      use("a2", "t2"),
      result("r2", "t2", "first"),  // answered before the cut only
      use("a3", "t3"),              // called again after the cut
      use("a4", "t4"),              // answered once after the cut
      use("a5", "t5"),
      use("a6", "t6"),  // never answered: the results after the cut are for b6
  };
  // The order decides who gets what. r4 comes before b4 and so still belongs to a4, while b3 comes
  // before r3 and takes it, leaving a3 unanswered. r2b and r6b are second answers and are dropped,
  // and r9 has no call. A part read by itself cannot tell this, so it has to be settled when the
  // parts are joined.
  std::vector<std::string> after = {
      result("r1", "t1", "late one"),     result("r2b", "t2", "second"),
      result("r4", "t4", "for a4"),       use("b4", "t4"),
      result("r4b", "t4", "for b4"),      use("b3", "t3"),
      result("r3", "t3", "for b3"),       result("r5", "t5", "failed", true),
      result("r9", "t9", "nobody asked"), use("b6", "t6"),
      result("r6", "t6", "for b6"),       result("r6b", "t6", "again"),
  };
  std::string lines;
  for (const std::string& l : before) {
    lines += l + "\n";
  }
  std::string tail;
  for (const std::string& l : after) {
    tail += l + "\n";
  }
  // Parts begin every eighth of the log: the calls lie in the first, their results a few
  // parts on (yet nearer than a call may wait for its result), and the log is large enough to
  // be read in parts.
  std::string filler = R"({"type":"progress","data":")" + std::string(4 << 20, 'f') + "\"}\n";
  std::string large = lines;
  // Two fillers before the tail and six after it put the tail about 8 MiB into a log of 32 MiB, a
  // quarter of the way along.
  for (int i = 0; i < 2; ++i) {
    large += filler;
  }
  large += tail;
  for (int i = 0; i < 6; ++i) {
    large += filler;
  }
  // Guards the setup: if the filler shrank, the log might be read whole and the comparison below
  // would prove nothing about parts.
  ASSERT_GE(large.size(), size_t{32} << 20);

  auto whole = ParseTranscript(Write(lines + tail));
  auto parts = ParseTranscript(Write(large));
  ASSERT_TRUE(whole.has_value() && parts.has_value());
  EXPECT_EQ(Describe(*parts), Describe(*whole));
  EXPECT_EQ(parts->SessionID, "s-late");
  // Names the central case outright: the call lies in front of the filler and its result behind
  // it, and they must still meet.
  EXPECT_NE(Describe(*parts).find("id=t1 name=Bash input={\"n\":\"a1\"} result=late one"),
            std::string::npos)
      << Describe(*parts);

  std::string whole_path = Write(lines + tail);
  std::string parts_path = Write(large);
  // Crosses both differences at once: the large log written while it is read against the short one
  // parsed first.
  EXPECT_TRUE(JSONOf(parts_path, true, true, false) == JSONOf(whole_path, false, true, false));

  // A line over the limit in the last part fails the whole read, as it would read whole.
  std::string too_long = R"({"type":"user","message":{"content":")";
  // 11 MiB is over the 10 MiB limit for a line. Placed last, it is met after the other lines of
  // the log are already behind it, and it must still fail the read for both readers.
  too_long += std::string(11 << 20, 'x') + "\"}}\n";
  std::string too_long_path = Write(large + too_long);
  EXPECT_FALSE(ParseTranscript(too_long_path).has_value());
  json::Writer w;
  EXPECT_FALSE(TranscriptJSON::Read(too_long_path, w).has_value());
}

// Messages are written as soon as no later result can change them; those behind a tool use
// still open wait, in order, for the end of the log.
TEST_F(TranscriptFiles, JSONWrittenAsReadIsTheWholeTranscript) {
  // Each letter of ids becomes one call in the same message, so "ab" opens two calls and "dd"
  // gives two blocks with the same id.
  auto use = [](const std::string& uuid, const std::string& ids) {
    std::string blocks;
    for (char id : ids) {
      blocks += fmt::format(R"({}{{"type":"tool_use","id":"{}","name":"T","input":{{"x":1.50}}}})",
                            blocks.empty() ? "" : ",", id);
    }
    return fmt::format(R"({{"type":"assistant","uuid":"{}","message":{{"content":[{}]}}}})", uuid,
                       blocks) +
           "\n";
  };
  auto result = [](char id, const std::string& text) {
    return fmt::format(
               R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":"{}"}}]}}}})",
               id, text) +
           "\n";
  };
  auto say = [](const std::string& text) {
    return fmt::format(R"({{"type":"user","sessionId":"s","message":{{"content":"{}"}}}})", text) +
           "\n";
  };
  // The call a of message a1 is answered only after a3, so a1 can still change while a2 and a3 are
  // being completed. Of the two d calls in a3 the later one takes the result and the first stays
  // open. Since e is never answered, a4 can change until the end of the log, with a5 behind it
  // complete but bound to keep its place.
  std::string log = say("start") + use("a1", "ab") + result('b', "for b") + say("between") +
                    use("a2", "c") + "not json\n" + result('c', "for c") + use("a3", "dd") +
                    result('d', "for the second d") + result('a', "for a, late") + use("a4", "e") +
                    say("e is never answered") + use("a5", "f") + result('f', "for f");
  ExpectJSONAsWhole(Write(log));
  ExpectJSONAsWhole(std::string(WENDRY_FIXTURES) + "/transcript/session.jsonl");

  json::Writer w;
  // Neither line adds a message: the first has empty content and the second has no type. The
  // session id on the first does not make the result count as filled.
  auto empty = TranscriptJSON::Read(Write(say("") + "{}\n"), w);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Empty());
  // A call without a result is still a message, even though nothing in the log completes it.
  auto waiting = TranscriptJSON::Read(Write(use("a1", "a")), w);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->Empty());
  EXPECT_FALSE(TranscriptJSON::Read((dir_ / "missing.jsonl").string(), w).has_value());
}

TEST(TranscriptJSONTest, WritesRecordsWithEmptyFieldsLeftOut) {
  auto t = ParseTranscript(std::string(WENDRY_FIXTURES) + "/transcript/session.jsonl");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  json::Writer w(json::Indented());
  WriteTranscriptJSON(w, *t);
  // Empty fields such as model, error or result are left out instead of being written as empty
  // values. Keys come in a fixed order, not a sorted one, and tool inputs keep the order and
  // number form of the log, so "timeout" stays 1.50 and ahead of "env". Timestamps keep their
  // offset and fraction.
  EXPECT_EQ(w.str(), R"({
  "session_id": "sess-1",
  "messages": [
    {
      "role": "user",
      "timestamp": "2025-01-15T12:30:00.25+02:00",
      "content": [
        {
          "type": "text",
          "text": "Why does \u003cmake\u003e fail?"
        }
      ],
      "uuid": "u1"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T12:30:05+02:00",
      "content": [
        {
          "type": "thinking",
          "text": "Look at the Makefile."
        },
        {
          "type": "text",
          "text": "Let me check."
        }
      ],
      "model": "claude-sonnet-4",
      "uuid": "a1"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T12:30:06+02:00",
      "content": [
        {
          "type": "tool_use",
          "name": "Bash",
          "input": {
            "command": "make -j2",
            "timeout": 1.50,
            "env": {
              "B": "x\u0026y",
              "A": []
            }
          },
          "result": "make: *** No rule to make target 'all'.",
          "id": "toolu_1"
        }
      ],
      "model": "claude-sonnet-4",
      "uuid": "a2"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T12:31:00+02:00",
      "content": [
        {
          "type": "tool_use",
          "name": "Read",
          "input": {
            "file_path": "/src/Makefile"
          },
          "result": "File does not exist.",
          "error": true,
          "id": "toolu_2"
        }
      ],
      "model": "claude-sonnet-4",
      "uuid": "a3"
    },
    {
      "role": "user",
      "timestamp": "2025-01-15T12:31:30+02:00",
      "content": [
        {
          "type": "text",
          "text": "Try the root Makefile."
        }
      ],
      "uuid": "u3"
    },
    {
      "role": "assistant",
      "timestamp": "2025-01-15T12:32:10.5+02:00",
      "content": [
        {
          "type": "text",
          "text": "Found it."
        }
      ],
      "model": "claude-sonnet-4",
      "uuid": "a4"
    }
  ]
})");

  json::Writer empty;
  WriteTranscriptJSON(empty, Transcript{});
  // The messages array is written even when it is empty, while an empty session id is left out.
  EXPECT_EQ(empty.str(), R"({"messages":[]})");

  // Role, type and timestamp are filled in or written regardless: the zero time comes out as year
  // 1 rather than being dropped, but the empty text is dropped.
  Transcript zero;
  zero.Messages.push_back(TranscriptMessage{});
  zero.Messages[0].Role = "user";
  zero.Messages[0].Content.push_back(TranscriptBlock{});
  zero.Messages[0].Content[0].Type = "text";
  json::Writer compact;
  WriteTranscriptJSON(compact, zero);
  EXPECT_EQ(
      compact.str(),
      R"({"messages":[{"role":"user","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text"}]}]})");
}

// Real Claude Code logs.
TEST(TranscriptCorpusTest, AttachesToolResultsOfRealSessions) {
  std::vector<fs::path> files;
  // No error code is passed here, so a missing directory throws and fails the test instead of
  // letting it pass on no files.
  for (const auto& e : fs::recursive_directory_iterator(testing::FixturePath("real_logs"))) {
    if (e.path().extension() == ".jsonl") {
      files.push_back(e.path());
    }
  }
  ASSERT_FALSE(files.empty());
  // The counts are compared at the end as a ratio of nine in ten, multiplied out to stay in
  // integers: 51 results would need 46 attached, as 460 is at least 459. Results that cannot be
  // counted as attached, such as empty ones, fit in the remaining tenth.
  int64_t results_in_logs = 0;
  int64_t attached = 0;
  int64_t messages = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    auto t = ParseTranscript(path.string());
    ASSERT_TRUE(t.has_value()) << t.error().message;
    ExpectJSONAsWhole(path.string());
    messages += static_cast<int64_t>(t->Messages.size());
    for (const TranscriptMessage& m : t->Messages) {
      // A record whose blocks have all gone elsewhere or been dropped must not leave an empty
      // message behind.
      EXPECT_FALSE(m.Content.empty());
      for (const TranscriptBlock& b : m.Content) {
        // A call counts as answered when it has result text or an error flag. An empty result
        // without an error cannot be told from no answer and is not counted.
        if (b.Type == "tool_use" && (!b.Result.empty() || b.Error)) {
          ++attached;
        }
        if (b.Type != "tool_use") {
          EXPECT_FALSE(b.Text.empty());
        }
      }
    }
    // The log is read a second time as plain lines, so the number of results does not depend on
    // the parser being tested.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      for (size_t at = line.find("\"tool_result\""); at != std::string::npos;
           at = line.find("\"tool_result\"", at + 1)) {
        ++results_in_logs;
      }
    }
    if (path.filename() == "1af7fc5e-8455-4414-9ccd-011d40f70b2a.jsonl") {
      EXPECT_EQ(t->SessionID, "1af7fc5e-8455-4414-9ccd-011d40f70b2a");
    }
  }
  // Lower bounds on the data itself. With no results in the logs, the ratio below would hold as 0
  // against 0.
  EXPECT_GT(messages, 100);
  EXPECT_GT(results_in_logs, 50);
  // Records whose toolUseResult is an object must still deliver their results.
  EXPECT_GE(attached * 10, results_in_logs * 9) << attached << " of " << results_in_logs;
}

}  // namespace
}  // namespace wendry
