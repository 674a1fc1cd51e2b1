#include "session/search.h"

#include "base/files.h"
#include "base/json.h"
#include "session/find_files.h"
#include "session/transcript.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendry {
namespace {

std::string userLine(const std::string& content_json,
                     const std::string& time = "2025-06-01T10:00:00Z") {
  return fmt::format(
      R"({{"type":"user","sessionId":"s1","timestamp":"{}","message":{{"role":"user","content":{}}}}})"
      "\n",
      time, content_json);
}

std::string assistantLine(const std::string& block_json,
                          const std::string& time = "2025-06-01T10:00:05Z") {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"s1","timestamp":"{}","message":{{"id":"m1","role":"assistant","model":"claude","content":[{}]}}}})"
      "\n",
      time, block_json);
}

std::string resultLine(const std::string& id, const std::string& content_json) {
  return userLine(fmt::format(R"([{{"type":"tool_result","tool_use_id":"{}","content":{}}}])", id,
                              content_json),
                  "2025-06-01T10:00:07Z");
}

// A reply written over several lines, as Claude Code writes one: thinking, text, then a tool
// call whose result comes on a later line.
const std::string kSplitReply =
    userLine(R"("how many lines?")") +
    R"({"type":"user","isMeta":true,"sessionId":"s1","message":{"role":"user","content":"caveat forty"}})"
    "\n" +
    assistantLine(R"({"type":"thinking","thinking":"forty, surely"})") +
    assistantLine(R"({"type":"text","text":"The answer is forty-two."})") +
    assistantLine(
        R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"grep -c forty \"a b\".txt"}})") +
    resultLine("t1", R"([{"type":"text","text":"forty lines\nin all"}])");

SearchQuery literal(std::string pattern, bool ignore_case = false) {
  return SearchQuery{std::move(pattern), false, ignore_case};
}
SearchQuery regex(std::string pattern, bool ignore_case = false) {
  return SearchQuery{std::move(pattern), true, ignore_case};
}
SearchFilter role(std::string name) {
  return SearchFilter{std::move(name), std::nullopt};
}

struct Expected {
  size_t message;
  std::string role;
  std::string snippet;
  std::vector<std::pair<size_t, size_t>> matches;
};

TEST(SearchLogTest, FindsMessagesByTheirDecodedText) {
  struct Case {
    const char* name;
    std::string log;
    SearchQuery query;
    SearchFilter filter;
    std::vector<Expected> want;
  };
  const SearchFilter any{"", std::nullopt};
  const Case cases[] = {
      {"a reply over several lines, its tool input and result; thinking and meta left out",
       kSplitReply,
       literal("forty"),
       any,
       {{2, "assistant", "The answer is forty-two.", {{14, 19}}},
        {3, "tool", "grep -c forty \"a b\".txt", {{8, 13}}}}},
      {"a tool result is found at its call's message",
       kSplitReply,
       literal("in all"),
       any,
       {{3, "tool", "forty lines in all", {{12, 18}}}}},
      {"role filter",
       kSplitReply,
       literal("forty"),
       role("tool"),
       {{3, "tool", "grep -c forty \"a b\".txt", {{8, 13}}}}},
      {"role filter leaves nothing", kSplitReply, literal("forty"), role("user"), {}},
      {"a quote escaped in the log",
       userLine(R"("please say \"hi\" now")"),
       literal("say \"hi\""),
       any,
       {{0, "user", "please say \"hi\" now", {{7, 15}}}}},
      {"a line break escaped in the log",
       userLine(R"("first line\nsecond line")"),
       literal("line\nsecond"),
       any,
       {{0, "user", "first line second line", {{6, 17}}}}},
      {"a character escaped as \\u00e9",
       userLine(R"("un caf\u00e9 noir")"),
       literal("café"),
       any,
       {{0, "user", "un café noir", {{3, 8}}}}},
      {"markup escaped as \\u003c",
       userLine(R"("see \u003cb\u003e here")"),
       literal("<b>"),
       any,
       {{0, "user", "see <b> here", {{4, 7}}}}},
      {"a query of escaped characters alone",
       userLine(R"("a \"quoted\" word")"),
       literal("\""),
       any,
       {{0, "user", "a \"quoted\" word", {{2, 3}, {9, 10}}}}},
      {"case folded, ASCII and beyond",
       userLine(R"("Un CAFÉ Noir")"),
       literal("café noir", true),
       any,
       {{0, "user", "Un CAFÉ Noir", {{3, 13}}}}},
      {"KELVIN SIGN folds to k",
       userLine(R"("300 \u212a is hot")"),
       literal("300 k", true),
       any,
       {{0, "user", "300 \u212a is hot", {{0, 7}}}}},
      {"case matters without -i", userLine(R"("Un CAFÉ Noir")"), literal("café"), any, {}},
      {"a regular expression",
       userLine(R"("error 404 and error 500")"),
       regex("error [0-9]+"),
       any,
       {{0, "user", "error 404 and error 500", {{0, 9}, {14, 23}}}}},
      {"a regular expression anchored at a line start",
       userLine(R"("one\ntwo three")"),
       regex("^two"),
       any,
       {{0, "user", "one two three", {{4, 7}}}}},
      {"a regular expression with alternation, case folded",
       userLine(R"("ALPHA")"),
       regex("beta|alpha", true),
       any,
       {{0, "user", "ALPHA", {{0, 5}}}}},
      {"since leaves earlier messages out",
       userLine(R"("old news")", "2025-05-01T09:00:00Z") +
           userLine(R"("new news")", "2025-06-02T09:00:00Z"),
       literal("news"),
       SearchFilter{"", Time{.unix_seconds = 1748736000, .nanos = 0, .offset_seconds = 0}},
       {{1, "user", "new news", {{4, 8}}}}},
  };
  Result<TempDir> tmp = TempDir::Create("search-*");
  ASSERT_TRUE(tmp) << tmp.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp->path() + "/log.jsonl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.log;
    auto matcher = SearchMatcher::Compile(c.query);
    ASSERT_TRUE(matcher) << matcher.error().message;
    auto got = SearchLog(path, *matcher, c.filter);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->hits.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const MessageHit& h = got->hits[i];
      EXPECT_EQ(h.message, c.want[i].message);
      EXPECT_EQ(h.role, c.want[i].role);
      EXPECT_EQ(h.snippet, c.want[i].snippet);
      std::vector<std::pair<size_t, size_t>> matches;
      for (const TextMatch& m : h.matches) {
        matches.emplace_back(m.begin, m.end);
      }
      EXPECT_EQ(matches, c.want[i].matches);
    }
    if (!c.want.empty()) {
      EXPECT_EQ(got->session_id, "s1");
    }
  }
}

TEST(SearchLogTest, SnippetIsOneLineCutAroundTheMatch) {
  std::string before(100, 'a');
  std::string after(300, 'b');
  auto matcher = SearchMatcher::Compile(literal("needle"));
  ASSERT_TRUE(matcher);
  // The cut before the match falls inside "é", and moves on to the next character.
  std::string text = before + "é" + std::string(36, 'c') + "\t\n\n" + "needle" + after;
  size_t start = text.find("needle") - kSnippetBefore;
  ASSERT_EQ(text.substr(start - 1, 2), "é");
  MessageHit h = MakeSnippet(text, *matcher->Find(text), *matcher);
  EXPECT_EQ(h.snippet, "..." + std::string(36, 'c') + "\t  needle" +
                           std::string(kSnippetBytes - kSnippetBefore - 6 + 1, 'b') + "...");
  ASSERT_EQ(h.matches.size(), 1u);
  EXPECT_EQ(h.snippet.substr(h.matches[0].begin, h.matches[0].end - h.matches[0].begin),
            "needle");
}

// Every message of `t` that holds a match in a block of the filter's role, found the slow way:
// every block of every message, no line passed over.
std::set<size_t> matchingMessages(const Transcript& t, const SearchMatcher& m) {
  std::set<size_t> out;
  for (size_t i = 0; i < t.Messages.size(); ++i) {
    for (const TranscriptBlock& b : t.Messages[i].Content) {
      std::vector<std::string> texts;
      if (b.Type == "text") {
        texts.push_back(b.Text);
      } else if (b.Type == "tool_use") {
        texts.push_back(b.Result);
        if (b.Input) {
          auto v = json::Parse(*b.Input);
          std::vector<const json::Value*> stack = {&*v};
          while (v && !stack.empty()) {
            const json::Value* n = stack.back();
            stack.pop_back();
            if (n->is_string()) {
              texts.push_back(n->as_string());
            }
            if (n->is_array()) {
              for (const json::Value& e : n->as_array()) {
                stack.push_back(&e);
              }
            }
            if (n->is_object()) {
              for (const auto& [k, e] : n->as_object()) {
                stack.push_back(&e);
              }
            }
          }
        }
      }
      for (const std::string& text : texts) {
        if (m.Find(text)) {
          out.insert(i);
        }
      }
    }
  }
  return out;
}

// On real logs, the prefilter loses no message, and each hit's number is the transcript's.
TEST(SearchLogTest, RealLogsAgreeWithTheTranscript) {
  auto files = findJSONLFiles(std::string(WENDRY_FIXTURES) + "/real_logs");
  ASSERT_TRUE(files);
  const SearchQuery queries[] = {
      literal("the"), literal("error", true),    literal("\"name\""),
      literal("é"),   regex("[A-Z][a-z]+Error"), literal("session", true),
  };
  for (const SearchQuery& q : queries) {
    SCOPED_TRACE(q.pattern);
    auto matcher = SearchMatcher::Compile(q);
    ASSERT_TRUE(matcher);
    size_t total = 0;
    for (const std::string& path : *files) {
      SCOPED_TRACE(path);
      auto t = ParseTranscript(path);
      auto got = SearchLog(path, *matcher, {});
      ASSERT_TRUE(t && got);
      std::set<size_t> numbers;
      for (const MessageHit& h : got->hits) {
        ASSERT_LT(h.message, t->Messages.size());
        EXPECT_EQ(h.time, t->Messages[h.message].Timestamp);
        EXPECT_EQ(h.role == "user", t->Messages[h.message].Role == "user");
        numbers.insert(h.message);
      }
      EXPECT_EQ(numbers, matchingMessages(*t, *matcher));
      total += numbers.size();
    }
    if (q.pattern != "é") {
      EXPECT_GT(total, 0u) << "the query should find something in the real logs";
    }
  }
}

TEST(SearchLogsTest, HandsResultsOutInPathOrder) {
  Result<TempDir> tmp = TempDir::Create("search-*");
  ASSERT_TRUE(tmp);
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(tmp->path() + fmt::format("/{}.jsonl", i));
    // Logs of unlike sizes, so that the threads finish out of order.
    std::string log;
    for (int k = 0; k < (i % 3 == 0 ? 2000 : 1); ++k) {
      log += userLine(fmt::format(R"("log {} line {}")", i, k));
    }
    std::ofstream(paths.back(), std::ios::binary) << log;
  }
  paths.push_back(tmp->path() + "/missing.jsonl");
  std::vector<size_t> order;
  SearchLogs(paths, literal("line 0\""), {}, [&](size_t i, Result<LogHits>&& r) {
    order.push_back(i);
    if (i + 1 == paths.size()) {
      EXPECT_FALSE(r);
    } else {
      EXPECT_TRUE(r && r->hits.empty()) << "the quote is not in the decoded text";
    }
    return true;
  });
  std::vector<size_t> want(paths.size());
  for (size_t i = 0; i < want.size(); ++i) {
    want[i] = i;
  }
  EXPECT_EQ(order, want);
  order.clear();
  SearchLogs(paths, literal("line"), {}, [&](size_t i, Result<LogHits>&&) {
    order.push_back(i);
    return i < 2;
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

// A large log, which the transcript reads in parts: its hits are found by every way in, tool
// results far from their calls included, and numbered as the transcript does.
TEST(SearchLogsTest, LargeLogGivesTheHitsOfTheTranscript) {
  Result<TempDir> tmp = TempDir::Create("search-*");
  ASSERT_TRUE(tmp);
  const std::string filler(1000, 'f');
  std::string log = userLine(R"("start")");
  for (int n = 0; log.size() < kLargeLog + (1 << 20); ++n) {
    if (n % 3001 == 0) {
      log += userLine(fmt::format(R"("needle {}")", n));
    } else if (n == 3000 || n == 20000) {
      // Called twice with one identifier: each result goes to the call before it, some
      // three thousand messages (and a part of the log) later, within what a call may wait.
      log += assistantLine(
          R"({"type":"tool_use","id":"far","name":"Bash","input":{"command":"ls"}})");
    } else if (n == 6000 || n == 23000) {
      log += resultLine("far", fmt::format(R"("needle in result {}")", n));
    } else if (n % 2 == 0) {
      log += assistantLine(fmt::format(R"({{"type":"text","text":"{} {}"}})", filler, n));
    } else {
      log += userLine(fmt::format(R"("{} {}")", filler, n));
    }
  }
  const std::string big = tmp->path() + "/big.jsonl";
  const std::string small = tmp->path() + "/small.jsonl";
  std::ofstream(big, std::ios::binary) << log;
  std::ofstream(small, std::ios::binary) << userLine(R"("needle")");

  auto matcher = SearchMatcher::Compile(literal("needle"));
  ASSERT_TRUE(matcher);
  auto whole = SearchLog(big, *matcher, {});
  auto t = ParseTranscript(big);
  ASSERT_TRUE(whole && t);
  std::set<size_t> numbers;
  for (const MessageHit& h : whole->hits) {
    numbers.insert(h.message);
  }
  EXPECT_EQ(numbers, matchingMessages(*t, *matcher));
  EXPECT_EQ(std::count_if(whole->hits.begin(), whole->hits.end(),
                          [](const MessageHit& h) { return h.role == "tool"; }),
            2);

  std::vector<LogHits> got;
  SearchLogs({big, small}, literal("needle"), {}, [&](size_t, Result<LogHits>&& r) {
    EXPECT_TRUE(r);
    got.push_back(r ? std::move(*r) : LogHits{});
    return true;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].session_id, whole->session_id);
  ASSERT_EQ(got[0].hits.size(), whole->hits.size());
  for (size_t i = 0; i < whole->hits.size(); ++i) {
    const MessageHit &a = got[0].hits[i], &b = whole->hits[i];
    EXPECT_EQ(a.message, b.message) << i;
    EXPECT_EQ(a.snippet, b.snippet) << i;
    EXPECT_EQ(a.role, b.role) << i;
    EXPECT_EQ(a.time, b.time) << i;
  }
  EXPECT_EQ(got[1].hits.size(), 1u);
}

TEST(SearchMatcherTest, RefusesWhatCannotBeSearched) {
  EXPECT_FALSE(SearchMatcher::Compile(literal("")));
  auto bad = SearchMatcher::Compile(regex("a(b"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::kBadInput);
}

TEST(SearchMatcherTest, PrefiltersOnAPieceJSONWritesAsItIs) {
  struct Case {
    SearchQuery query;
    std::string prefilter;
  };
  const Case cases[] = {
      {literal("say \"hello\" there"), " there"},
      {literal("a/b<c>d&e"), "a"},
      {literal("café au lait"), " au lait"},
      {literal("Kiss and TELL", true), " and tell"},
      {regex("fo+bar[0-9]baz_quux?"), "baz_quu"},
      {regex("(needle)haystack"), "haystack"},
      {regex("x\\.y\\w"), "x.y"},
      {regex("one|two"), ""},
      {literal("é"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.pattern);
    auto m = SearchMatcher::Compile(c.query);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Prefilter(), c.prefilter);
  }
  // Without a piece, a literal still skips lines that hold neither it nor an escape.
  auto m = SearchMatcher::Compile(literal("é"));
  EXPECT_FALSE(m->MayMatch(R"({"a":"plain"})"));
  EXPECT_TRUE(m->MayMatch(R"({"a":"caf\u00e9"})"));
  EXPECT_TRUE(m->MayMatch(R"({"a":"café"})"));
  // Lines may be looked at several at once: the line break between two is in neither.
  auto line_break = SearchMatcher::Compile(literal("\n"));
  EXPECT_FALSE(line_break->MayMatch("{\"a\":1}\n{\"b\":2}\n"));
  EXPECT_TRUE(line_break->MayMatch("{\"a\":1}\n{\"b\":\"1\\n2\"}\n"));
  auto folded = SearchMatcher::Compile(literal("Hello", true));
  EXPECT_TRUE(folded->MayMatch(R"({"a":"HELLO"})"));
  EXPECT_FALSE(folded->MayMatch(R"({"a":"help"})"));
}

}  // namespace
}  // namespace wendry
