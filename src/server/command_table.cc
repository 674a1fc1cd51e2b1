/*
 * Holds the table of commands and routes the command line through it. Dispatch matches the first
 * one or two words against the table, prepares the crypto library where the command needs it, and
 * hands the remaining arguments to the handler, whose result becomes the exit status. The usage
 * text is built from the same table, so a new entry is both reachable and listed.
 */
#include "base/options.h"
#include "version/version.h"
#include "server/commands.h"
#include "server/crypto.h"

#include <fmt/core.h>

#include <algorithm>

namespace wendry::server {
namespace {

// Serves both `version` and `--version`. A negative ExitStatus means that parsing is done and the
// command goes on.
int runVersion(Args args) {
  OptionParser parser("version");
  if (int status = OptionParser::ExitStatus(parser.Parse(args)); status >= 0) {
    return status;
  }
  if (!parser.Args().empty()) {
    fmt::print(stderr, "wendry-server: version: unexpected argument \"{}\"\n",
               parser.Args().front());
    return 2;
  }
  fmt::print("wendry-server {}\n", kVersion);
  return 0;
}

int runHelp(Args) {
  PrintServerUsage(stdout);
  return 0;
}

// Dispatch relies on `words` being one word, or a group and a verb with a single space between.
constexpr ServerCommand kCommands[] = {
    {"serve", "", "Answer requests until SIGINT or SIGTERM; SIGHUP reopens the access log",
     runServe},
    {"user add", "NAME", "Create a user and print their first API key", runUserAdd},
    {"user list", "", "List the users", runUserList},
    {"key add", "USER", "Issue another API key to a user, named with --name, and print it",
     runKeyAdd},
    {"key list", "USER", "List a user's keys, active and revoked", runKeyList},
    {"key revoke", "USER KEY-ID", "Revoke one of a user's keys at once", runKeyRevoke},
    {"skill add", "NAME CONTENT-FILE", "Save a skill, a user's own or builtin", runSkillAdd},
    {"agent add", "NAME CONTENT-FILE", "Save an agent, a user's own or builtin", runAgentAdd},
    {"migrate", "",
     "Copy the SQLite database and its logs to PostgreSQL (--to) and a bucket (--blobs)",
     runMigrate},
    {"version", "", "Print the version", runVersion},
    {"help", "", "Show this help (also -h and --help)", runHelp},
};

// The first word of `words`: the command, or the group of a sub-command.
std::string_view group(std::string_view words) {
  // "user add" gives "user"; in "serve" find returns npos, so substr keeps the whole word.
  return words.substr(0, words.find(' '));
}

}  // namespace

std::span<const ServerCommand> ServerCommands() {
  return kCommands;
}

void PrintServerUsage(std::FILE* out) {
  // The longest entry sets the column: "key revoke" makes it 10, so "serve" is padded with five
  // spaces.
  size_t width = 0;
  for (const ServerCommand& c : kCommands) {
    width = std::max(width, c.words.size());
  }
  std::string text =
      "wendry-server - the self-hosted Wendry service\n"
      "\n"
      "Usage:\n"
      "  wendry-server COMMAND [options] [arguments]\n"
      "\n"
      "Commands:\n";
  for (const ServerCommand& c : kCommands) {
    text += fmt::format("  {:<{}}  {}\n", c.words, width, c.summary);
  }
  text +=
      "\n"
      "Options come before the arguments they qualify; -h after a command lists them.\n";
  // The text goes in as an argument, so braces in a summary would be printed as they are.
  fmt::print(out, "{}", text);
}

int Dispatch(Args args) {
  OptionParser::SetProgramName("wendry-server");
  // A missing command is a usage error, hence stderr and status 2, where `help` writes to stdout
  // and returns 0.
  if (args.empty()) {
    PrintServerUsage(stderr);
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help") {
    return runHelp({});
  }
  if (word == "--version") {
    return runVersion(args.subspan(1));
  }
  const ServerCommand* found = nullptr;
  size_t used = 1;
  std::string verbs;
  for (const ServerCommand& c : kCommands) {
    if (group(c.words) != word) {
      continue;
    }
    // This test must come before the verb is cut out: for "serve", substr(6) on five characters
    // would throw.
    if (c.words == word) {
      found = &c;
      break;
    }
    std::string_view verb = c.words.substr(word.size() + 1);
    // Collects the group's verbs for the error below: `key` alone ends with "add|list|revoke".
    verbs += fmt::format("{}{}", verbs.empty() ? "" : "|", verb);
    if (args.size() > 1 && args[1] == verb) {
      found = &c;
      used = 2;
      break;
    }
  }
  if (found == nullptr) {
    // Verbs were found, so the group exists and only its verb is missing or wrong; a short usage
    // line is enough.
    if (!verbs.empty()) {
      fmt::print(stderr, "Usage: wendry-server {} {} ...\n", word, verbs);
    } else {
      fmt::print(stderr, "wendry-server: unknown command \"{}\"\n\n", word);
      PrintServerUsage(stderr);
    }
    return 2;
  }
  // The keys of the service, and the admin commands that issue them, need the library;
  // `version` and `help` don't.
  if (found->run != runVersion && found->run != runHelp) {
    if (auto r = InitCrypto(); !r) {
      fmt::print(stderr, "wendry-server: {}\n", r.error().message);
      return 1;
    }
  }
  // `used` is 2 only when a second argument matched, so the subspan stays in range: `key revoke
  // USER 7` passes on USER and 7.
  return found->run(args.subspan(used));
}

}  // namespace wendry::server
