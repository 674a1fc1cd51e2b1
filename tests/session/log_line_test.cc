#include "session/log_line.h"

#include "session/scan_line.h"
#include "support/temp_home.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wendry {
namespace {

// Return the member `key` of the object `v` (the last of repeated ones), or null.
LogValue member(const LogValue& v, std::string_view key) {
  LogValue found;
  v.members([&](std::string_view k, const LogValue& value) {
    if (k == key) {
      found = value;
    }
    return true;
  });
  return found;
}

std::string nested(size_t depth) {
  return "{\"t\":\"deep\",\"n\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(LogLineDecoderTest, ReadsWhatTheLogFormatTakes) {
  struct Case {
    const char* name;
    std::string line;
    bool decoded;
    std::string t;       // the text of member "t"
    bool tree = false;   // read by the fallback
    bool finite = true;  // every number fits a double
    bool int_n = false;  // member "n" is an int64 ...
    int64_t n = 0;       // ... of this value
  };
  const Case cases[] = {
      {"plain", R"({"t":"x","n":7})", true, "x", false, true, true, 7},
      {"a repeated key: the last counts", R"({"t":"a","t":"b"})", true, "b"},
      {"invalid UTF-8, one U+FFFD a byte",
       "{\"t\":\"a\xff\xfe"
       "b\"}",
       true,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       true},
      {"a lone surrogate escape", R"({"t":"a\ud800b\udc00"})", true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       true},
      {"a surrogate pair stays", R"({"t":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {"a number beyond a double", R"({"t":"x","n":1e400})", true, "x", true, false},
      {"an integer beyond 64 bits", R"({"t":"x","n":123456789012345678901})", true, "x", true},
      {"an integer at the int64 limit", R"({"t":"x","n":-9223372036854775808})", true, "x", false,
       true, true, INT64_MIN},
      {"nesting deeper than simdjson takes", nested(2000), true, "deep", true},
      {"null", "null", true, ""},
      {"cut short", R"({"t":"x",)", false, ""},
      {"text after the value", R"({"t":"x"} x)", false, ""},
      {"empty", "", false, ""},
  };
  LogLineDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string padded = c.line + std::string(64, ' ');
    LogValue root;
    auto decoded = decoder.Decode(std::string_view(padded.data(), c.line.size()), root);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, c.decoded);
    if (!c.decoded) {
      continue;
    }
    EXPECT_EQ(member(root, "t").str(), c.t);
    EXPECT_EQ(root.tree() != nullptr, c.tree);
    EXPECT_EQ(root.finite_numbers(), c.finite);
    int64_t n = 0;
    EXPECT_EQ(member(root, "n").int64(n), c.int_n);
    EXPECT_EQ(n, c.n);
  }
}

TEST(LogLineDecoderTest, TypedMembersLeaveNullAloneAndRefuseOtherTypes) {
  LogLineDecoder decoder;
  std::string line = R"({"s":"x","b":true,"i":3,"z":null,"f":1.5})" + std::string(64, ' ');
  LogValue root;
  ASSERT_TRUE(decoder.Decode(std::string_view(line.data(), line.size() - 64), root).value());
  std::string_view s = "kept";
  bool b = false;
  int64_t i = -1;
  EXPECT_TRUE(ReadString(member(root, "z"), s));
  EXPECT_TRUE(ReadBool(member(root, "z"), b));
  EXPECT_TRUE(ReadInt64(member(root, "z"), i));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(ReadString(member(root, "s"), s));
  EXPECT_TRUE(ReadBool(member(root, "b"), b));
  EXPECT_TRUE(ReadInt64(member(root, "i"), i));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(ReadString(member(root, "b"), s));
  EXPECT_FALSE(ReadBool(member(root, "s"), b));
  EXPECT_FALSE(ReadInt64(member(root, "f"), i));
}

// Found by fuzzing: one decoder reading a valid line, then a line that is not JSON, once let
// the scan read a content text from parser memory the second line had overwritten. Each line
// has exactly the promised padding in an allocation of its own, so a sanitizer build sees any
// read past it.
TEST(LogLineDecoderTest, ALineThatFailsLeavesNothingOfAnEarlierOneToRead) {
  const std::vector<std::string> lines = {
      R"(uid":"a2"})",
      R"({"type":"usez","isMeta":true,"message":{"role":"user","content":"<command-name>/clear</command-name>"},"timestamp":"2025-10-02T08:14:02"})",
      R"({"type":"usez",:"vext","text":"second block"20}})",
  };
  LogLineDecoder decoder;
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto padded = std::make_unique<char[]>(line.size() + 64);
    std::memcpy(padded.get(), line.data(), line.size());
    std::memset(padded.get() + line.size(), ' ', 64);
    LogValue root, content;
    ScanRecord record;
    Result<bool> decoded = decoder.Decode(std::string_view(padded.get(), line.size()), root);
    ASSERT_TRUE(decoded) << decoded.error().message;
    if (*decoded && DecodeScanRecord(root, record, content)) {
      std::string text;
      ContentText(content, text);
      texts.push_back(text);
    }
  }
  EXPECT_EQ(texts, std::vector<std::string>{"<command-name>/clear</command-name>"});
}

// Long lines are taken one at a time across threads (or side by side when their text is only
// parsed), and lines of any length after them read in full, in a log and in the next one once
// the parser has handed back their memory.
TEST(LogLineDecoderTest, LongLinesReadWholeFromSeveralThreads) {
  testing::TempHome home;
  std::vector<std::string> want;
  std::string log;
  for (size_t k = 0; k < 6; ++k) {
    std::string text;
    if (k % 2 == 0) {
      // Long: one big string, or thousands of members that fill the parser's tape.
      for (size_t n = 0; text.size() < (3 << 20) + k; ++n) {
        text += k == 2 ? fmt::format("\"m{}\":{},", n, n) : fmt::format("line {} word {} ", k, n);
      }
    } else {
      text = fmt::format("short {}", k);
    }
    want.push_back(k == 2 ? "" : text);
    log += k == 2 ? "{\"text\":\"\",\"members\":{" + text.substr(0, text.size() - 1) + "}}\n"
                  : "{\"text\":\"" + text + "\"}\n";
  }
  const std::string path = home.WriteFile("long.jsonl", log);

  auto read = [&](std::vector<std::string>& got, bool copies) {
    LogLineDecoder decoder;
    auto reader = LineReader::Open(path);
    ASSERT_TRUE(reader.has_value());
    auto r = ForEachLogLine(
        *reader, decoder, path,
        [&](std::string_view, const LogValue* root) {
          ASSERT_NE(root, nullptr);
          got.emplace_back(member(*root, "text").str());
        },
        [&](std::string_view) { return copies; });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  };
  std::vector<std::string> a, b;
  std::thread other([&] {
    read(b, false);
    read(b, true);
  });
  read(a, true);
  read(a, false);
  other.join();
  const std::vector<std::string> one_log = want;
  want.insert(want.end(), one_log.begin(), one_log.end());
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

}  // namespace
}  // namespace wendry
