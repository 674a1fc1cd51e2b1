/*
 * Checks the JSON reader, value tree, record decoder and writer through their visible results.
 * Text goes through Parse into a Value, and from there into the typed readers, an ObjectDecoder or
 * back out through a Writer, so many cases compare a round trip with a literal. The helpers at the
 * top set up writer options and parse input that is expected to be good. Output is compared byte
 * for byte, so a change in key order, number form, escaping or layout shows up here. The tests
 * share no state and can run in any order.
 */
#include "base/json.h"

#include "support/small_stack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace wendry::json {
namespace {

// Sorting is on by default, so expectations built with the default list keys in byte order and
// hold just the last of repeated keys. Pass false to see the members as the tree holds them.
std::string compact(const Value& v, bool sort_keys = true) {
  Writer w;
  w.WriteValue(v, sort_keys);
  return w.Take();
}

WriterOptions indented(std::string prefix = "") {
  WriterOptions o;
  o.indent = true;
  o.prefix = std::move(prefix);
  return o;
}

WriterOptions escaping(bool html, bool line_separators) {
  WriterOptions o;
  o.escape_html = html;
  o.escape_line_separators = line_separators;
  return o;
}

// A failed parse is recorded with EXPECT, which does not end the test: the caller goes on with a
// default Value. Tests that go on to index into the tree therefore often assert its type first.
// The error is read on the failing branch alone, since a result that holds a value has no error to
// read.
Value mustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value();
}

TEST(JSONParse, RejectsInvalidTextWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The flaw may sit in a member nobody asks for and still fails the parse. The last two rows pair
  // something the reader puts up with, a number beyond a double or a lone surrogate, with a
  // structural flaw beside it, so that tolerance for the first cannot hide the second.
  const Case cases[] = {
      {"empty", ""},
      {"blank", " \n\t"},
      {"garbage deep in an unread member", R"({"type":"user","x":{"y":[1,2,{"z":tru}]}})"},
      {"text after the value", R"({"a":1} x)"},
      {"second value", "1 2"},
      {"trailing comma", "[1,]"},
      {"leading zero", "01"},
      {"bare fraction point", "1."},
      {"control character in string", "\"a\x01\""},
      {"bad escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8 outside strings", "[1,\xFF]"},
      {"non-JSON white space", "\f1"},
      {"bad number beside a big one", "[123456789012345678901234567890, 1e]"},
      {"lone surrogate with bad structure", R"(["\ud800",])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Value> v = Parse(c.text);
    // This must be an ASSERT, because the next line reads the error, which exists just on failure.
    // It leaves the whole test, so rows after a failing one are not run.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, ErrorKind::kBadInput);
  }
}

TEST(JSONParse, EmptyTextGivesEndOfInputMessage) {
  EXPECT_EQ(Parse("").error().message, "unexpected end of JSON input");
}

TEST(JSONParse, BuildsTreeInDocumentOrderKeepingDuplicates) {
  Value v = mustParse(R"( {"b":[true,false,null],"a":"x","b":{"c":"d"}} )");
  ASSERT_TRUE(v.is_object());
  // An object is a sequence of key and value pairs, so position is document order and a repeated
  // key takes a place of its own.
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  ASSERT_TRUE(o[0].second.is_array());
  EXPECT_TRUE(o[0].second.as_array()[0].as_bool());
  EXPECT_TRUE(o[0].second.as_array()[2].is_null());
  // The first b is an array and the last one an object, so this check shows that Find takes the
  // last of the repeated keys.
  EXPECT_TRUE(v.Find("b")->is_object());
}

TEST(JSONParse, RepairsInvalidStringContent) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"invalid byte", "\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"truncated sequence, one mark per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone high surrogate", R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD"},
      {"high surrogate before a plain escape", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"two high surrogates then a pair", R"("\ud800\ud83d\ude00")",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped backslash before u is no escape", R"("\\ud800\ud800")", "\\ud800\xEF\xBF\xBD"},
      {"valid pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustParse(c.text).as_string(), c.want);
  }
}

TEST(JSONParse, RepairKeepsNumbersAndKeys) {
  // The bad byte in the key becomes three, so the key grows from two bytes to four. The number
  // literals behind it must still come out as written, down to the trailing zero of 1.50 and the
  // sign of -0.
  Value v = mustParse("{\"k\xFF\":[1.50,-0,12345678901234567890123]}");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()[0].first, "k\xEF\xBF\xBD");
  const Array& a = v.as_object()[0].second.as_array();
  EXPECT_EQ(a[0].number_literal(), "1.50");
  EXPECT_EQ(a[1].number_literal(), "-0");
  EXPECT_EQ(a[2].number_literal(), "12345678901234567890123");
  EXPECT_DOUBLE_EQ(a[2].as_double(), 1.2345678901234568e22);
}

TEST(JSONParse, NumbersKeepLiteralAndIntegerness) {
  struct Case {
    const char* literal;
    // True when the literal has no fraction or exponent and fits in 64 signed bits. 1.0 and 1e3
    // are therefore not integers, whole as their values are, and 9223372036854775808 misses by
    // one. Where this is false, i is not looked at.
    bool is_int;
    int64_t i;
    double d;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: as_int64 gives it exactly while
  // as_double rounds to 9007199254740992. 1e-400 is too small for a double and reads as 0 without
  // an error.
  const Case cases[] = {
      {"0", true, 0, 0},
      {"-7", true, -7, -7},
      {"9223372036854775807", true, INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", true, INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"18446744073709551616", false, 0, 18446744073709551616.0},
      {"-9223372036854775809", false, 0, -9223372036854775809.0},
      {"1.0", false, 0, 1},
      {"1e3", false, 0, 1000},
      {"1E+2", false, 0, 100},
      {"2.5e-3", false, 0, 0.0025},
      {"9007199254740993", true, 9007199254740993, 9007199254740992.0},
      {"1e-400", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // Inside an array too, so the literal is matched to its place among others.
    Value v = mustParse(std::string("[\"s\",") + c.literal + ",{\"n\":" + c.literal + "}]");
    ASSERT_TRUE(v.is_array());
    for (const Value* n :
         std::initializer_list<const Value*>{&v.as_array()[1], v.as_array()[2].Find("n")}) {
      ASSERT_TRUE(n->is_number());
      EXPECT_EQ(n->number_literal(), c.literal);
      EXPECT_EQ(n->is_int64(), c.is_int);
      if (c.is_int) {
        EXPECT_EQ(n->as_int64(), c.i);
      }
      EXPECT_EQ(n->as_double(), c.d);
    }
  }
  Value negative_zero = mustParse("-0");
  // Negative zero counts as an integer, yet its double keeps the sign. The sign needs signbit,
  // because -0.0 and 0.0 compare equal and an EXPECT_EQ would pass for both.
  EXPECT_TRUE(negative_zero.is_int64());
  EXPECT_TRUE(std::signbit(negative_zero.as_double()));
  // A number too large for a double does not fail the parse; it reads as infinity. Refusing it is
  // left to the consumer, as ReadDouble does.
  Value huge = mustParse("[1e400]");
  EXPECT_TRUE(std::isinf(huge.as_array()[0].as_double()));
}

TEST(JSONParse, NestingAsDeepAsTenThousandLevels) {
  // The limit is inclusive: 10000 open brackets parse and 10001 do not, though both texts are well
  // formed.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(deep).has_value());
  std::string deeper = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(Parse(deeper).has_value());
}

// A tree as deep as the reader takes is read, copied, assigned, written and freed on a stack
// far smaller than the 2 MiB a small stack limit gives a thread: nothing recurses as deep as
// the input goes.
TEST(JSONParse, DeepTreesTakeNoDeepStack) {
  // Just below the 10000-level limit. Even levels are arrays and odd ones objects, so level 0 is
  // an array and the innermost, 9989, is an object whose a holds the number.
  constexpr int kDepth = 9990;
  // Arrays and objects by turns, each object with a repeated key, a number beyond a double
  // at the bottom.
  std::string text, sorted;
  for (int i = 0; i < kDepth; ++i) {
    text += i % 2 == 0 ? "[" : R"({"b":1,"b":-0,"a":)";
    // Sorting puts a ahead of b and keeps the last b, -0. The sorted text therefore opens a level
    // with a alone, and the closing loop adds the b once the nested value is complete.
    sorted += i % 2 == 0 ? "[" : R"({"a":)";
  }
  text += "1e400";
  // The writer puts null where a value is infinite, so the two texts differ at the bottom.
  sorted += "null";
  for (int i = kDepth - 1; i >= 0; --i) {
    text += i % 2 == 0 ? "]" : "}";
    sorted += i % 2 == 0 ? "]" : R"(,"b":-0})";
  }
  // 256 KiB over 9990 levels leaves about 26 bytes a level, too little for a call frame at each,
  // so a step that recursed with the depth would overflow. The values are declared inside the
  // lambda so that freeing them happens on the small stack too.
  testing::RunOnStack(256 << 10, [&] {
    Result<Value> parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const Value* huge = FindNonFiniteNumber(*parsed);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->number_literal(), "1e400");

    Value copy = *parsed;
    Value assigned = Value::Int(1);
    assigned = copy;
    EXPECT_EQ(compact(assigned), sorted);
    // Unsorted output keeps both b members, so it equals the input except for the five characters
    // of 1e400.
    EXPECT_EQ(compact(copy, false), std::string(text).replace(text.find("1e400"), 5, "null"));
    // Raw keeps number literals as written, so here 1e400 survives where WriteValue gave null. The
    // text has no white space to drop and comes back unchanged.
    Writer raw;
    raw.Raw(text);
    EXPECT_EQ(raw.str(), text);

    // A value moved into its own ancestor's place.
    copy = std::move(copy.as_array()[0]);
    EXPECT_TRUE(copy.is_object());
    // Level 0 is an array with one element, so cutting the first and last character off the sorted
    // text leaves exactly that element.
    EXPECT_EQ(compact(copy), sorted.substr(1, sorted.size() - 2));
  });
}

TEST(JSONValue, FindPrefersLastExactKeyThenLastFoldedKey) {
  Value v = mustParse(R"({"Type":1,"type":2,"TYPE":3,"type":4,"NAME":5,"Name":6})");
  // An exact match beats a folded one even when the folded one comes later; among several of the
  // same sort the last wins. For tYpE there is no exact key, so the last of the four folded
  // matches gives 4, and name falls to the later Name, 6.
  EXPECT_EQ(v.Find("type")->as_int64(), 4);
  EXPECT_EQ(v.Find("tYpE")->as_int64(), 4);
  EXPECT_EQ(v.Find("name")->as_int64(), 6);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(Value::String("x").Find("x"), nullptr);

  Value o = Value::MakeObject();
  o.Set("a", Value::Int(1));
  o.Set("b", Value::Int(2));
  // Setting a key that exists replaces the value in its old place, which is why a still comes
  // before b in the output.
  o.Set("a", Value::Int(3));
  EXPECT_EQ(compact(o, false), R"({"a":3,"b":2})");
  Value not_object = Value::MakeArray({Value::Int(1)});
  // Set on a value that is not an object turns it into one, and the array element it held is gone.
  not_object.Set("k", Value::Bool(true));
  EXPECT_EQ(compact(not_object), R"({"k":true})");
}

struct Record {
  std::string type;
  std::string name;
  int64_t count = 0;
  bool flag = false;
  // Optional so that a missing or null list can be told from an empty one: null leaves no value,
  // [] gives a list with nothing in it.
  std::optional<std::vector<std::string>> tags;
  Time when;
};

// Binds member names to readers that store straight into r, so fields read before a failure may
// already have changed. The lambdas hold references to r, which is fine because the decoder does
// not outlive this call. Name is registered with a capital so that the tests reach it through
// folded matches.
Result<void> decodeRecord(const Value& v, Record& r) {
  ObjectDecoder d;
  d.Field("type", [&](const Value& x) { return ReadString(x, r.type); })
      .Field("Name", [&](const Value& x) { return ReadString(x, r.name); })
      .Field("count", [&](const Value& x) { return ReadInt64(x, r.count); })
      .Field("flag", [&](const Value& x) { return ReadBool(x, r.flag); })
      .Field("tags", [&](const Value& x) { return ReadStringList(x, r.tags); })
      .Field("when", [&](const Value& x) { return ReadTime(x, r.when); });
  return d.Decode(v);
}

TEST(JSONDecode, MatchesExactKeyFirstAndLaterMembersWin) {
  Record r;
  ASSERT_TRUE(decodeRecord(mustParse(R"({"TYPE":"folded","type":"exact","name":"n1",
      "NAME":"n2","count":5,"count":null,"flag":true,"extra":{"x":[1]},"tags":["a",null]})"),
                           r));
  // Members are applied in document order, so a later case-insensitive match overwrites an
  // earlier exact one.
  EXPECT_EQ(r.type, "exact");
  // Both name and NAME match the field Name by folding, so the later one, n2, stays.
  EXPECT_EQ(r.name, "n2");
  // The null after 5 counts as success and leaves the number as it was. A null inside the list of
  // tags, in contrast, becomes an empty string, as the check on tags shows.
  EXPECT_EQ(r.count, 5);
  EXPECT_TRUE(r.flag);
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_EQ(*r.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(r.when.IsZero());

  Record folded_later;
  ASSERT_TRUE(decodeRecord(mustParse(R"({"type":"exact","TYPE":"folded"})"), folded_later));
  EXPECT_EQ(folded_later.type, "folded");

  Record untouched;
  untouched.type = "kept";
  // A null in place of the whole record succeeds as well and touches nothing, so the value set
  // above must survive both calls.
  ASSERT_TRUE(decodeRecord(mustParse("null"), untouched));
  ASSERT_TRUE(decodeRecord(mustParse(R"({"type":null,"tags":null,"when":null})"), untouched));
  EXPECT_EQ(untouched.type, "kept");
  EXPECT_FALSE(untouched.tags.has_value());
  EXPECT_TRUE(untouched.when.IsZero());

  Record empty_list;
  ASSERT_TRUE(decodeRecord(mustParse(R"({"tags":[]})"), empty_list));
  ASSERT_TRUE(empty_list.tags.has_value());
  EXPECT_TRUE(empty_list.tags->empty());
}

TEST(JSONDecode, WrongTypeFailsWholeRecord) {
  struct Case {
    const char* text;
    // A null pointer means the wording is not compared; the failure and its kind still are.
    const char* want;
  };
  // The prefix is the key as the document spells it, TYPE and not type, with the index in brackets
  // for a list element. Whole numbers written as 1.0 or 1e3 are refused as integers, and the
  // message quotes the literal. A failure of the top value itself has no path in front.
  const Case cases[] = {
      {R"({"type":1})", "type: expected a string, got a number"},
      {R"({"TYPE":{}})", "TYPE: expected a string, got an object"},
      {R"({"count":1.0})", "count: expected an integer, got 1.0"},
      {R"({"count":1e3})", "count: expected an integer, got 1e3"},
      {R"({"count":9223372036854775808})",
       "count: expected an integer, got 9223372036854775808"},
      {R"({"count":"1"})", "count: expected an integer, got a string"},
      {R"({"flag":"true"})", "flag: expected true or false, got a string"},
      {R"({"tags":"a"})", "tags: expected a list of strings, got a string"},
      {R"({"tags":["a",2]})", "tags[1]: expected a string, got a number"},
      {R"({"when":"2025-01-15 10:30:00Z"})", nullptr},
      {R"({"when":5})", "when: expected a time, got a number"},
      {"[]", "expected an object, got a list"},
      {R"("x")", "expected an object, got a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    Result<void> res = decodeRecord(mustParse(c.text), r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, ErrorKind::kBadInput);
    if (c.want != nullptr) {
      EXPECT_EQ(res.error().message, c.want);
    }
  }
}

TEST(JSONDecode, NestedFailureNamesThePath) {
  std::string role;
  ObjectDecoder inner;
  inner.Field("role", [&](const Value& v) { return ReadString(v, role); });
  ObjectDecoder outer;
  // The inner decoder reports role as its path and the outer one puts message and a dot before it.
  // The lambda holds inner by reference, so inner has to live until outer has decoded.
  outer.Field("message", [&](const Value& v) { return inner.Decode(v); });
  Result<void> r = outer.Decode(mustParse(R"({"message":{"role":7}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "message.role: expected a string, got a number");
}

TEST(JSONRead, TypedReaders) {
  double d = 0;
  EXPECT_TRUE(ReadDouble(mustParse("1e3"), d));
  EXPECT_EQ(d, 1000);
  EXPECT_TRUE(ReadDouble(mustParse("123456789012345678901234567890"), d));
  EXPECT_EQ(d, 1.2345678901234568e29);
  // Parse accepts 1e400, but the typed reader refuses a number that is not finite. The 30-digit
  // integer above is merely rounded to the nearest double.
  EXPECT_FALSE(ReadDouble(mustParse("1e400"), d));
  EXPECT_FALSE(ReadDouble(mustParse("true"), d));

  std::optional<std::string> s;
  EXPECT_TRUE(ReadOptionalString(mustParse(R"("")"), s));
  EXPECT_EQ(s, std::optional<std::string>(""));
  // The optional holds an empty string from the call before, so this shows that null clears an old
  // value. The order of the two calls matters.
  EXPECT_TRUE(ReadOptionalString(mustParse("null"), s));
  EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(ReadOptionalString(mustParse("false"), s));

  Time t;
  ASSERT_TRUE(ReadTime(mustParse(R"("2025-01-15T10:30:00.5+02:00")"), t));
  EXPECT_EQ(FormatRFC3339(t), "2025-01-15T10:30:00.5+02:00");
  // Forms a lenient time parser lets through are not RFC 3339.
  EXPECT_FALSE(ReadTime(mustParse(R"("2025-01-15T1:30:00Z")"), t));
  EXPECT_FALSE(ReadTime(mustParse(R"("2025-01-15T10:30:00,5Z")"), t));
  EXPECT_FALSE(ReadTime(mustParse(R"("2025-01-15T10:30:00+24:00")"), t));
}

TEST(JSONWriter, CompactAndIndentedLayout) {
  // One list of calls serves both layouts, so the two outputs can differ through the options
  // alone. A missing list writes null and an empty one [].
  auto build = [](Writer& w) {
    w.BeginObject()
        .Key("a")
        .Int(1)
        .Key("b")
        .BeginArray()
        .Int(1)
        .String("two")
        .BeginObject()
        .EndObject()
        .EndArray()
        .Key("c")
        .BeginArray()
        .EndArray()
        .Key("d")
        .BeginObject()
        .Key("e")
        .Null()
        .Key("f")
        .Bool(false)
        .EndObject()
        .Key("g")
        .StringList(std::nullopt)
        .Key("h")
        .StringList(std::vector<std::string>{})
        .EndObject();
  };
  Writer compact_writer;
  build(compact_writer);
  EXPECT_EQ(compact_writer.str(),
            R"({"a":1,"b":[1,"two",{}],"c":[],"d":{"e":null,"f":false},"g":null,"h":[]})");

  Writer pretty(indented());
  build(pretty);
  EXPECT_EQ(pretty.str(), R"({
  "a": 1,
  "b": [
    1,
    "two",
    {}
  ],
  "c": [],
  "d": {
    "e": null,
    "f": false
  },
  "g": null,
  "h": []
})");

  Writer prefixed(indented("> "));
  // The prefix follows each line break, so the opening bracket has none and the closing one does.
  prefixed.BeginArray().Int(1).BeginArray().Int(2).EndArray().EndArray();
  EXPECT_EQ(prefixed.str(), "[\n>   1,\n>   [\n>     2\n>   ]\n> ]");

  Writer empty_top(indented());
  empty_top.BeginObject().EndObject();
  EXPECT_EQ(empty_top.str(), "{}");
}

TEST(JSONWriter, EscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    WriterOptions options;
  };
  // Options left at their defaults escape <, & and > but keep line separators. The row of other
  // controls gives its length, 4, because the string starts with a zero byte that would otherwise
  // end it. The last of those bytes, 0x7f, is written as it is.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", {}},
      {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")", {}},
      {"other controls lower-case hex",
       std::string("\x00\x01\x1f\x7f", 4),
       "\"\\u0000\\u0001\\u001f\x7f\"",
       {}},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")", {}},
      {"html characters kept", "<a&b>", R"("<a&b>")", escaping(false, false)},
      {"slash and non-ASCII kept", "/é€😀", "\"/é€😀\"", {}},
      {"line separators kept by default", "a\u2028b\u2029", "\"a\u2028b\u2029\"", {}},
      {"line separators escaped", "a\u2028b\u2029", R"("a\u2028b\u2029")", escaping(true, true)},
      {"invalid bytes one mark each",
       "a\xFF\xE2\x82z\xC0\x80",
       R"("a\ufffd\ufffd\ufffdz\ufffd\ufffd")",
       {}},
      {"truncated at end", "x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(c.options);
    w.String(c.in);
    EXPECT_EQ(w.str(), c.want);
    Writer keys(c.options);
    // Keys must be escaped just as string values are, so the same expected text serves both.
    keys.BeginObject().Key(c.in).Int(0).EndObject();
    EXPECT_EQ(keys.str(), "{" + c.want + ":0}");
    // The same text amid long plain runs, starting at each offset of a 16-byte block, and
    // across the 64 KiB blocks long strings are escaped in.
    std::vector<size_t> pads = {65533, 65534, 65535, 65536};
    for (size_t pad = 0; pad <= 16; ++pad) {
      pads.push_back(pad);
    }
    for (size_t pad : pads) {
      std::string before(pad, 'p');
      // The trailing run shrinks as the leading one grows: 33 characters at pad 0, 17 at pad 16, 2
      // at pad 65535. The remainder is needed because 33 minus a pad of 65533 would wrap around to
      // a huge size.
      std::string after(33 - pad % 32, 'q');
      Writer amid(c.options);
      amid.String(before + c.in + after);
      // The expected text carries its own quotes, which are cut off before it is set between the
      // plain runs.
      EXPECT_EQ(amid.str(), "\"" + before + c.want.substr(1, c.want.size() - 2) + after + "\"")
          << "offset " << pad;
    }
  }
  EXPECT_EQ(Quote("<é\xFF>"), R"("\u003cé\ufffd\u003e")");
}

TEST(JSONWriter, FormatsNumbersInShortestForm) {
  struct Case {
    double d;
    const char* want;
  };
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. The digits are the fewest that read back to the same double, filled up with zeros: 2^64
  // comes out as 18446744073709552000. 9007199254740993.0 is already rounded when the literal is
  // compiled.
  const Case cases[] = {
      {7.0, "7"},
      {-7.0, "-7"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.d), c.want);
    Writer w;
    w.Double(c.d);
    EXPECT_EQ(w.str(), c.want);
  }
}

TEST(JSONWriter, WriteValueUsesDoublesAndSortsKeys) {
  Value v = mustParse(R"({"b":7.0,"a":[1e3,1E21,0.10,9007199254740993,-0],"B":"<",)"
                      R"("é":{},"b":2,"_":{"z":1,"y":[]}})");
  // Byte order puts B before _, then a, b and é, and nested objects are sorted too. Numbers pass
  // through a double, so 0.10 becomes 0.1 and 9007199254740993 loses its last unit. Of the two b
  // members the sorted form keeps the later, 2, while the unsorted one below writes both.
  EXPECT_EQ(compact(v),
            R"({"B":"\u003c","_":{"y":[],"z":1},"a":[1000,1e+21,0.1,9007199254740992,-0],)"
            R"("b":2,"é":{}})");
  EXPECT_EQ(compact(v, false),
            R"({"b":7,"a":[1000,1e+21,0.1,9007199254740992,-0],"B":"\u003c","é":{},"b":2,)"
            R"("_":{"z":1,"y":[]}})");

  Writer pretty(indented());
  pretty.WriteValue(mustParse(R"({"b":{"d":[]},"a":[1,{}]})"));
  EXPECT_EQ(pretty.str(), R"({
  "a": [
    1,
    {}
  ],
  "b": {
    "d": []
  }
})");
}

TEST(JSONWriter, RawIsReLaidForTheWriter) {
  const std::string raw = R"( { "z" : [ 1.50 , 1e3 , true , null , { } , [ ] ],
      "a":"<\u003c\n\/\ud800", "n": -0 } )";
  Writer c;
  c.BeginObject().Key("input").Raw(raw).Key("k").Raw("").EndObject();
  EXPECT_EQ(c.str(),
            R"({"input":{"z":[1.50,1e3,true,null,{},[]],"a":"\u003c\u003c\n\/\ud800","n":-0},)"
            R"("k":null})");

  Writer ind(indented("  "));
  ind.BeginArray().Raw(raw).Raw("[]").Raw(R"("x\u2028")").EndArray();
  EXPECT_EQ(ind.str(), R"([
    {
      "z": [
        1.50,
        1e3,
        true,
        null,
        {},
        []
      ],
      "a": "\u003c\u003c\n\/\ud800",
      "n": -0
    },
    [],
    "x\u2028"
  ])");

  Writer seps(escaping(false, true));
  seps.Raw("[\"<\u2028\xFF\"]");
  EXPECT_EQ(seps.str(), R"(["<\u2028\ufffd"])");

  // Long strings: what needs escaping is found at each offset of a 16-byte block.
  for (size_t pad = 0; pad <= 16; ++pad) {
    std::string before(pad, 'p');
    std::string after(33 - pad, 'q');
    Writer amid(escaping(true, true));
    amid.Raw("\"" + before + "<\\\"\\n\u2028\xFF&é" + after + "\"");
    EXPECT_EQ(amid.str(), "\"" + before + R"(\u003c\"\n\u2028\ufffd\u0026é)" + after + "\"")
        << "offset " << pad;
  }
}

TEST(JSONWriter, StreamsOutputToSink) {
  auto write = [](Writer& w) {
    w.BeginObject().Key("a").String(std::string(40, 'x')).Key("b").BeginArray().Int(1);
    w.Raw(R"({"c": [], "d": "<"})").EndArray().Key("e").BeginObject().EndObject().EndObject();
  };
  Writer whole(indented());
  write(whole);

  std::string got;
  int calls = 0;
  Writer streamed(indented());
  streamed.StreamTo(
      [&](std::string_view chunk) {
        got += chunk;
        ++calls;
        return Result<void>{};
      },
      8);
  write(streamed);
  // The last bytes may still wait in the writer, so the comparison has to come after Flush.
  EXPECT_TRUE(streamed.Flush().has_value());
  EXPECT_EQ(got, whole.str());
  EXPECT_GT(calls, 1);

  // After a failed write nothing more is sent, and the failure is what Flush reports.
  calls = 0;
  Writer failing(indented());
  failing.StreamTo(
      [&](std::string_view) -> Result<void> {
        ++calls;
        return Fail("write /dev/stdout: broken pipe");
      },
      8);
  // The chained calls give no sign of failure, so the caller writes the document to its end. One
  // call to the sink in total also shows that Flush does not try again.
  write(failing);
  Result<void> r = failing.Flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "write /dev/stdout: broken pipe");
  EXPECT_EQ(calls, 1);
}

// Runs of values written apart by continuations and appended read as if one writer had
// written them all, streamed or not, empty runs included.
TEST(JSONWriter, ContinuationsJoinAsOneDocument) {
  for (bool indent : {false, true}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("indent={} stream={}", indent, stream));
      Writer whole(indent ? indented() : WriterOptions{});
      whole.BeginObject().Key("list").BeginArray().Int(1).BeginObject().Key("x").Int(2);
      whole.EndObject().Int(3).EndArray();
      whole.Key("a").Int(4).Key("b").String("<5>").Key("c").Null();
      whole.Key("empty").BeginArray().EndArray().EndObject();

      std::string got;
      Writer w(indent ? indented() : WriterOptions{});
      if (stream) {
        w.StreamTo(
            [&](std::string_view chunk) {
              got += chunk;
              return Result<void>{};
            },
            4);
      }
      w.BeginObject().Key("list").BeginArray();
      // All three are taken at the same point of the open array and then filled out of order. What
      // counts is the order of the Append calls: nothing, first, rest gives 1, the object, 3, and
      // the empty run in front must not leave a comma.
      Writer first = w.Continuation();
      Writer nothing = w.Continuation();
      Writer rest = w.Continuation();
      rest.BeginObject().Key("x").Int(2).EndObject().Int(3);
      first.Int(1);
      w.Append(std::move(nothing));
      w.Append(std::move(first));
      w.Append(std::move(rest));
      w.EndArray();
      // Taken before a is written but appended after it, so the comma before b has to be settled
      // at Append and not when the continuation is made.
      Writer members = w.Continuation();
      members.Key("b").String("<5>").Key("c").Null();
      w.Key("a").Int(4);
      w.Append(std::move(members));
      w.Key("empty").BeginArray();
      // An empty run must leave the array empty, so that the indented form still closes it as []
      // on one line.
      w.Append(w.Continuation());
      w.EndArray().EndObject();
      ASSERT_TRUE(w.Flush().has_value());
      EXPECT_EQ(stream ? got : w.str(), whole.str());
    }
  }
}

TEST(JSONWriter, TimeValues) {
  Writer w;
  Time zero;
  w.BeginArray()
      .TimeValue(zero)
      .TimeValue(*ParseRFC3339("2025-01-15T10:30:00.120+05:30"))
      .EndArray();
  // A default Time is written as the first moment of year 1. The fraction loses its trailing zero,
  // .120 to .12, while the offset is kept as given and not turned into UTC.
  EXPECT_EQ(w.str(), R"(["0001-01-01T00:00:00Z","2025-01-15T10:30:00.12+05:30"])");
}

TEST(JSONUTF8, ToValidUTF8ReplacesEachBadByte) {
  EXPECT_EQ(ToValidUTF8("ok é€😀"), "ok é€😀");
  EXPECT_EQ(ToValidUTF8("a\xE2\x82"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // These four bytes have the shape of a sequence but would stand for a code point above U+10FFFF,
  // so each byte is replaced by itself, giving four marks.
  EXPECT_EQ(ToValidUTF8("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace wendry::json
