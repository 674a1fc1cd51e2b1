// wendry-server's man page: generated from its command table, and current.
#include "reference/reference.h"
#include "server/commands.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace wendry {
namespace {

using testing::ReadAll;

const std::string kManPage = std::string(WENDRY_SHARE_DIR) + "/man/man1/wendry-server.1";

// In a regex_replace format only "$" is special, so the backslash is kept and "access-log" becomes
// "access\-log", the form searched for in the page.
std::string roff(const std::string& s) {
  return std::regex_replace(s, std::regex("-"), "\\-");
}

// A command or option missing from the page, or a page the build left stale, fails here.
TEST(ServerReferenceTest, ManPageCoversEveryCommandAndOption) {
  auto ref = CollectServerReference(WENDRY_VERSION_TEXT);
  ASSERT_TRUE(ref) << ref.error().message;
  const std::string man = ReadAll(kManPage);
  EXPECT_EQ(man, ServerManPage(*ref)) << "stale: rebuild";
  // Equal counts matter because the loops below visit only the collected commands; one left out of
  // the collection would otherwise go unnoticed.
  ASSERT_EQ(ref->commands.size(), server::ServerCommands().size());

  // The help texts were read, not skipped: options known to exist are there, with values.
  struct Known {
    std::string command, option, value;
  };
  const Known known[] = {
      {"serve", "access-log", "string"}, {"serve", "threads", "int"},
      {"serve", "retain-days", "int"},   {"serve", "prices", "string"},
      {"serve", "database", "string"},   {"user add", "database", "string"},
      {"key revoke", "data", "string"},  {"skill add", "builtin", ""},
      {"agent add", "model", "string"},
  };
  // A two-part command such as "user add" is matched as one word with a space in it, so no
  // sub-command lookup is needed.
  for (const Known& k : known) {
    SCOPED_TRACE(k.command + " " + k.option);
    bool found = false;
    for (const CommandDoc& c : ref->commands) {
      for (const OptionDoc& o : c.options) {
        if (c.word == k.command && o.name == k.option) {
          found = true;
          EXPECT_EQ(o.value, k.value);
        }
      }
    }
    EXPECT_TRUE(found);
  }

  for (const CommandDoc& c : ref->commands) {
    SCOPED_TRACE(c.word);
    const std::string marker = ".TP\n\\fBwendry\\-server " + roff(c.word) + "\\fR";
    size_t start = man.find(marker);
    ASSERT_NE(start, std::string::npos);
    // Starting past the marker finds the next command's entry, not this one; after the last
    // command nothing is found and the part runs to the end of the page.
    size_t stop = man.find("\n.TP\n\\fBwendry\\-server", start + marker.size());
    const std::string part = man.substr(start, stop == std::string::npos ? stop : stop - start);
    EXPECT_NE(part.find(roff(c.summary)), std::string::npos);
    for (const OptionDoc& o : c.options) {
      // The closing "\fR" makes the whole name match: "data" is not satisfied by an entry for
      // "database".
      EXPECT_NE(part.find("\\fB\\-\\-" + roff(o.name) + "\\fR"), std::string::npos) << o.name;
    }
  }
  // These headings belong to no single command, so the loop above does not cover them.
  for (const std::string section :
       {".SH HEALTH", ".SH ACCESS LOG", ".SH TOKEN USE AND COST", ".SH SIGNALS"}) {
    EXPECT_NE(man.find(section), std::string::npos) << section;
  }
}

}  // namespace
}  // namespace wendry
