/*
 * Runs OptionParser over lists of words and compares everything it leaves behind: outcome, option
 * targets, remaining words and error text. Most tests go through one helper that registers the
 * same options on a fresh parser and captures its error stream in memory, so their tables need
 * only list words and expected results. Tests that need other options build a parser of their own.
 * The program name and the listing of hidden options are set through static calls that outlive a
 * single parser, so the tests that change them set them again before they end.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace wendry {
namespace {

// A parser with each kind of option, its targets, and what it wrote to its error stream.
struct Parsed {
  // The initial values serve as the options' defaults. The usage text shows those of verbose, url
  // and latest, and shows none for a false bool or an empty string.
  bool dry_run = false;
  bool verbose = true;
  std::string url = "https://example.com";
  std::string file;
  int64_t latest = 5;
  OptionParser::Outcome outcome{};
  std::vector<std::string> args;
  std::string err;
};

// Each call makes new targets and a new parser, so no case sees values left by another. The words
// start after the subcommand, whose name goes to the constructor instead.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  OptionParser parser("sync");
  parser.Bool("dry-run", &p.dry_run, "Show what would be synced");
  parser.Bool("v", &p.verbose, "Print more");
  parser.String("url", &p.url, "API URL");
  // The back-quoted word names the value in the usage text, giving "-file path", and loses its
  // quotes in the description. The line break continues the description on a second indented line.
  parser.String("file", &p.file, "Read the log at `path`\nonly that one");
  parser.Int("latest", &p.latest, "Only the latest sessions");
  // Both texts go into the message about a misplaced option: the first completes "must come
  // before", the second ends the suggested command.
  parser.Operands("the path", "PATH");
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&buf, &size);
  p.outcome = parser.Parse(args, err);
  // buf and size are dependable only after a flush or close of the memory stream, so it is closed
  // before they are read. The buffer then belongs to the caller, hence the free.
  std::fclose(err);
  p.err.assign(buf, size);
  std::free(buf);
  p.args = parser.Args();
  return p;
}

// Options are listed by name, not in the order they were registered: v is registered second but
// printed last. The one-letter bool has its description on its own line after a tab, while the
// longer names put it on the next line.
constexpr const char* kUsage =
    "Usage of sync:\n"
    "  -dry-run\n"
    "    \tShow what would be synced\n"
    "  -file path\n"
    "    \tRead the log at path\n"
    "    \tonly that one\n"
    "  -latest int\n"
    "    \tOnly the latest sessions (default 5)\n"
    "  -url string\n"
    "    \tAPI URL (default \"https://example.com\")\n"
    "  -v\tPrint more (default true)\n";

TEST(OptionParserTest, ParsesUntilFirstPositional) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dry_run;
    std::string url;
    int64_t latest;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"nothing", {}, false, "https://example.com", 5, {}},
      {"one dash and two", {"-dry-run", "--url", "http://a"}, true, "http://a", 5, {}},
      {"equals forms", {"--url=http://b=c", "-latest=7"}, false, "http://b=c", 7, {}},
      {"value that looks like an option", {"-url", "-latest"}, false, "-latest", 5, {}},
      {"empty value after equals", {"-url="}, false, "", 5, {}},
      {"bool with explicit false",
       {"-dry-run=true", "--dry-run=false"},
       false,
       "https://example.com",
       5,
       {}},
      {"bool does not take the next word",
       {"-dry-run", "false"},
       true,
       "https://example.com",
       5,
       {"false"}},
      {"stops at positional",
       {"./logs", "--force", "-h"},
       false,
       "https://example.com",
       5,
       {"./logs", "--force", "-h"}},
      {"double dash after the positional",
       {"./logs", "--", "--dry-run"},
       false,
       "https://example.com",
       5,
       {"./logs", "--", "--dry-run"}},
      {"nothing after a double dash is an option",
       {"--", "./logs", "--dry-run", "-url=x"},
       false,
       "https://example.com",
       5,
       {"./logs", "--dry-run", "-url=x"}},
      {"double dash is consumed",
       {"-dry-run", "--", "-rule"},
       true,
       "https://example.com",
       5,
       {"-rule"}},
      {"lone dash is positional",
       {"-", "-force"},
       false,
       "https://example.com",
       5,
       {"-", "-force"}},
      {"empty word is positional", {"", "-force"}, false, "https://example.com", 5, {"", "-force"}},
      {"hex", {"-latest", "0x1F"}, false, "https://example.com", 31, {}},
      {"leading zero is octal", {"-latest=010"}, false, "https://example.com", 8, {}},
      {"binary and octal prefixes",
       {"-latest=0b101", "-latest=-0o17"},
       false,
       "https://example.com",
       -15,
       {}},
      {"digit separators", {"-latest=1_000"}, false, "https://example.com", 1000, {}},
      {"signed",
       {"-latest=+3", "-latest", "-9223372036854775808"},
       false,
       "https://example.com",
       INT64_MIN,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kOk);
    // Parsing that succeeds must write nothing to the error stream.
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.dry_run, c.dry_run);
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.latest, c.latest);
    EXPECT_EQ(p.args, c.rest);
  }
}

TEST(OptionParserTest, BoolValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Parsed p = parse({std::string("-v=") + v});
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kOk) << v;
    EXPECT_TRUE(p.verbose) << v;
  }
  // verbose starts out true, so each of these spellings has to reach the target, not merely be
  // accepted.
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Parsed p = parse({std::string("--v=") + v});
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kOk) << v;
    EXPECT_FALSE(p.verbose) << v;
  }
}

TEST(OptionParserTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Messages show the option with one dash however it was typed, so "--url" is reported as "-url".
  // An int fails in two ways: 9223372036854775808 is one above INT64_MAX and out of range, while
  // "1__0" is a parse error. With 99999999999999999999x the overflow is reported, not the trailing
  // x.
  const Case cases[] = {
      {"undefined", {"--force=1", "x"}, "flag provided but not defined: -force"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
      {"missing value", {"-dry-run", "--url"}, "flag needs an argument: -url"},
      {"bad bool", {"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {"bad bool quoted",
       {"-v=\"a\tb\""},
       "invalid boolean value \"\\\"a\\tb\\\"\" for -v: parse error"},
      {"bad int", {"-latest", "abc"}, "invalid value \"abc\" for flag -latest: parse error"},
      {"empty int", {"-latest="}, "invalid value \"\" for flag -latest: parse error"},
      {"octal digit", {"-latest=08"}, "invalid value \"08\" for flag -latest: parse error"},
      {"bare prefix", {"-latest=0x"}, "invalid value \"0x\" for flag -latest: parse error"},
      {"separator at end", {"-latest=1_"}, "invalid value \"1_\" for flag -latest: parse error"},
      {"separator doubled",
       {"-latest=1__0"},
       "invalid value \"1__0\" for flag -latest: parse error"},
      {"too big",
       {"-latest=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -latest: value out of range"},
      {"too small",
       {"-latest=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -latest: value out of range"},
      {"overflow before junk",
       {"-latest=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -latest: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kError);
    EXPECT_EQ(OptionParser::ExitStatus(p.outcome), 2);
    // The whole stream is compared, so a change to an option in the helper or to its description
    // must be made in kUsage as well.
    EXPECT_EQ(p.err, c.message + "\n" + kUsage);
  }
}

// Words after the first positional are still looked through for options this parser knows. The
// first match fails the parse, and unknown ones such as --force are passed over.
TEST(OptionParserTest, AnOptionOfOursAfterThePositionalIsRefusedInOneLine) {
  OptionParser::SetProgramName("wendry");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"./logs", "--dry-run"},
       "wendry: option --dry-run must come before the path: wendry sync --dry-run PATH"},
      {{"./logs", "-dry-run=false"},
       "wendry: option -dry-run=false must come before the path: wendry sync -dry-run=false PATH"},
      {{"-v", "./logs", "x", "--url", "http://a"},
       "wendry: option --url must come before the path: wendry sync --url http://a PATH"},
      {{"./logs", "-latest=3", "--url"},
       "wendry: option -latest=3 must come before the path: wendry sync -latest=3 PATH"},
      {{"./logs", "--url"},
       "wendry: option --url must come before the path: wendry sync --url PATH"},
      {{"./logs", "--force", "--latest=x"},
       "wendry: option --latest=x must come before the path: wendry sync --latest=x PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kError);
    EXPECT_EQ(p.err, c.message + "\n");
    // The misplaced option is reported but not applied, so its target keeps the default.
    EXPECT_FALSE(p.dry_run);
    EXPECT_EQ(p.url, "https://example.com");
  }
  // A parser that does not name its positional arguments speaks of them in general.
  OptionParser::SetProgramName("");
  bool check = false;
  // With the program name empty, both the "wendry: " prefix and the first word of the suggested
  // command drop out, leaving "version --check".
  OptionParser parser("version");
  parser.Bool("check", &check, "");
  std::vector<std::string> args = {"x", "--check"};
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(parser.Parse(args, err), OptionParser::Outcome::kError);
  // The stream was just written, so it must be repositioned before it can be read.
  std::rewind(err);
  char buffer[256] = {};
  EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, err)),
            "option --check must come before the arguments: version --check\n");
  std::fclose(err);
}

TEST(OptionParserTest, HelpPrintsUsage) {
  for (const char* word : {"-h", "-help", "--help", "--h=1"}) {
    SCOPED_TRACE(word);
    // Help ends the parse at once; otherwise the final -url would fail for want of a value. The
    // -dry-run before it has been seen, yet the usage text shows no default of true for it.
    Parsed p = parse({"-dry-run", word, "-url"});
    EXPECT_EQ(p.outcome, OptionParser::Outcome::kHelp);
    EXPECT_EQ(OptionParser::ExitStatus(p.outcome), 0);
    EXPECT_EQ(p.err, kUsage);
  }
  // -1 cannot be confused with the status 0 of help, so a caller can tell "carry on" from "leave
  // successfully".
  EXPECT_EQ(OptionParser::ExitStatus(OptionParser::Outcome::kOk), -1);
}

// -h asks for help only while no option has that name. Once registered, it sets its target and
// parsing goes on to the positional words.
TEST(OptionParserTest, DefinedHelpIsAnOrdinaryOption) {
  bool help = false;
  OptionParser parser("x");
  parser.Bool("h", &help, "");
  std::vector<std::string> args = {"-h", "rest"};
  EXPECT_EQ(parser.Parse(args), OptionParser::Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(parser.Args(), std::vector<std::string>{"rest"});
}

TEST(OptionParserTest, AHiddenOptionIsAcceptedButListedOnlyForTheReferencePages) {
  bool shown = false;
  bool hidden = false;
  OptionParser parser("x");
  parser.Bool("shown", &shown, "listed");
  parser.HiddenBool("hidden", &hidden, "for the man page");
  std::vector<std::string> args = {"--hidden", "rest"};
  EXPECT_EQ(parser.Parse(args), OptionParser::Outcome::kOk);
  EXPECT_TRUE(hidden);
  // Each call writes to a new temporary file, so one listing never contains the text of the one
  // before.
  auto listed = [&parser] {
    std::FILE* f = std::tmpfile();
    char buffer[256] = {};
    parser.PrintDefaults(f);
    std::rewind(f);
    std::string text(buffer, std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
    return text;
  };
  EXPECT_EQ(listed(), "  -shown\n    \tlisted\n");
  // This switch is static and not tied to this parser, so it is turned off again as soon as the
  // listing is taken. The hidden option then sorts in by name, ahead of the one registered first.
  OptionParser::ListHiddenOptions(true);
  std::string with_hidden = listed();
  OptionParser::ListHiddenOptions(false);
  EXPECT_EQ(with_hidden, "  -hidden\n    \tfor the man page\n  -shown\n    \tlisted\n");
}

}  // namespace
}  // namespace wendry
