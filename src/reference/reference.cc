/*
 * Builds the reference by running the program's own help and parsing what it prints.
 * CollectReference takes the name, tagline and summaries from the usage text, then walks the
 * command table, where the shape found for a word decides whether its handler is run with -h, with
 * help, or not at all. Those runs go through CaptureOutput, which redirects a process-wide
 * descriptor for a while, so they must happen one after another with no other thread printing. A
 * failure in one of these steps ends the collection with an error.
 */
#include "reference/reference.h"

#include "base/options.h"
#include "base/strings.h"
#include "commands/command_table.h"
#include "commands/usage.h"

#include <fmt/core.h>

#include <cstdio>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wendry {
namespace {

// How a command shows its help, which the command table does not say.
enum class HelpKind {
  kOptions,      // `COMMAND -h` lists its options
  kSubcommands,  // `COMMAND help` lists sub-commands, each listing options on `-h`
  kSubwords,     // `COMMAND help` lists sub-commands that take no options
  kNone,         // no options (`mcp` ignores its arguments and serves at once)
  kUsage,        // prints the program's usage
};

struct Shape {
  std::string_view word;
  HelpKind help;
  std::string_view operand;
  OperandKind operand_kind;
};

// One row per word of the command table.
constexpr Shape kShapes[] = {
    {"auth", HelpKind::kOptions, "", OperandKind::kNone},
    {"login", HelpKind::kOptions, "", OperandKind::kNone},
    {"logout", HelpKind::kOptions, "", OperandKind::kNone},
    {"sync", HelpKind::kOptions, "[PATH]", OperandKind::kPath},
    {"status", HelpKind::kOptions, "[PATH]", OperandKind::kPath},
    {"redact", HelpKind::kOptions, "[PATH]", OperandKind::kPath},
    {"transcript", HelpKind::kOptions, "FILE|DIR", OperandKind::kPath},
    {"search", HelpKind::kOptions, "TEXT [PATH]", OperandKind::kPath},
    {"usage", HelpKind::kOptions, "[PATH]", OperandKind::kPath},
    {"sessions", HelpKind::kSubcommands, "", OperandKind::kNone},
    {"projects", HelpKind::kOptions, "", OperandKind::kNone},
    {"project", HelpKind::kOptions, "NAME", OperandKind::kText},
    {"rules", HelpKind::kOptions, "[PROJECT-ID]", OperandKind::kText},
    {"improve", HelpKind::kOptions, "RULE", OperandKind::kText},
    {"global", HelpKind::kOptions, "RULE", OperandKind::kText},
    {"skills", HelpKind::kSubcommands, "", OperandKind::kNone},
    {"agents", HelpKind::kSubcommands, "", OperandKind::kNone},
    {"mcp", HelpKind::kNone, "", OperandKind::kNone},
    {"plugin", HelpKind::kSubwords, "", OperandKind::kNone},
    {"update", HelpKind::kOptions, "", OperandKind::kNone},
    {"version", HelpKind::kOptions, "", OperandKind::kNone},
    {"help", HelpKind::kUsage, "[COMMAND]", OperandKind::kCommand},
    {"-h", HelpKind::kUsage, "", OperandKind::kNone},
    {"--help", HelpKind::kUsage, "", OperandKind::kNone},
};

// The operands of the sub-commands that take one, by "COMMAND SUB".
constexpr Shape kSubcommandOperands[] = {
    {"sessions list", HelpKind::kOptions, "[QUERY]", OperandKind::kText},
    {"sessions show", HelpKind::kOptions, "ID", OperandKind::kText},
    {"sessions rm", HelpKind::kOptions, "ID...", OperandKind::kText},
};

const Shape* findShape(std::string_view word) {
  for (const Shape& shape : kShapes) {
    if (shape.word == word) {
      return &shape;
    }
  }
  return nullptr;
}

}  // namespace

// Swaps the descriptor itself rather than the stdio stream, so output written straight to fd is
// caught along with printf output. The text is read only after run returns; a temporary file,
// unlike a pipe, does not block a writer whose output is long.
Result<std::string> CaptureOutput(int fd, const std::function<void()>& run) {
  // Text still buffered from before belongs to the real output; unflushed, it would end up in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  if (tmp == nullptr) {
    return Fail("tmpfile failed");
  }
  int saved = ::dup(fd);
  if (saved < 0 || ::dup2(::fileno(tmp), fd) < 0) {
    std::fclose(tmp);
    return Fail("dup failed");
  }
  run();
  // What run printed may still sit in stdio's buffers. It has to be pushed out before fd is
  // restored, or it would go to the real output and be absent from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string text;
  // fd was a duplicate of this file's descriptor and shared its offset, which now stands at the
  // end of the captured text.
  std::rewind(tmp);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
    text.append(buf, n);
  }
  std::fclose(tmp);
  return text;
}

namespace {

// The views point into text, which must outlive them. A final line feed adds no empty line, while
// blank lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The "  word   summary" lines of the section that starts with `heading` (up to a blank line).
std::vector<std::pair<std::string, std::string>> section(std::string_view text,
                                                         std::string_view heading) {
  std::vector<std::pair<std::string, std::string>> rows;
  bool inside = false;
  for (std::string_view line : splitLines(text)) {
    if (!inside) {
      inside = line == heading;
      continue;
    }
    if (TrimSpace(line).empty()) {
      break;
    }
    std::string_view rest = TrimSpace(line);
    // Only the first space splits, and the padding after it is trimmed: "  sync   Upload logs"
    // gives "sync" and "Upload logs". A line of one word gets an empty summary.
    size_t gap = rest.find(' ');
    std::string word(rest.substr(0, gap));
    std::string summary(gap == std::string_view::npos ? "" : TrimSpace(rest.substr(gap)));
    rows.emplace_back(std::move(word), std::move(summary));
  }
  return rows;
}

}  // namespace

// An option line opens a new record, and a line indented deeper adds to the last one. A line of
// neither form is an error rather than skipped, so that a change in the help's layout is noticed.
// A heading with nothing after it gives an empty list.
Result<std::vector<OptionDoc>> ParseOptionHelp(std::string_view text, std::string_view name) {
  std::vector<std::string_view> lines = splitLines(text);
  std::string heading = fmt::format("Usage of {}:", name);
  if (lines.empty() || lines[0] != heading) {
    return Fail(fmt::format("help of {} does not start with \"{}\"", name, heading));
  }
  std::vector<OptionDoc> options;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (StartsWith(line, "    \t")) {
      if (options.empty()) {
        return Fail(fmt::format("help of {}: usage before any option", name));
      }
      std::string& usage = options.back().usage;
      usage += usage.empty() ? "" : "\n";
      usage += line.substr(5);
      continue;
    }
    if (!StartsWith(line, "  -")) {
      return Fail(fmt::format("help of {}: unexpected line \"{}\"", name, line));
    }
    // Drops the two spaces and the dash. "  -limit int" then leaves "limit int", split at the
    // space into name "limit" and value "int"; "  -v\tmore output" has its usage after the tab and
    // no value.
    line.remove_prefix(3);
    OptionDoc option;
    size_t tab = line.find('\t');
    std::string_view head = line.substr(0, tab);
    if (tab != std::string_view::npos) {
      option.usage = line.substr(tab + 1);
    }
    size_t space = head.find(' ');
    option.name = head.substr(0, space);
    if (space != std::string_view::npos) {
      option.value = head.substr(space + 1);
    }
    options.push_back(std::move(option));
  }
  return options;
}

namespace {

// The list is read from standard error, and name must be the one the command prints in its "Usage
// of" heading, since ParseOptionHelp compares them. For `sessions list`, args comes in as {"list"}
// and is run as {"list", "-h"}.
Result<std::vector<OptionDoc>> optionsOf(const CommandEntry& entry, std::vector<std::string> args,
                                         std::string_view name) {
  args.push_back("-h");
  int status = -1;
  auto text = CaptureOutput(2, [&] { status = entry.handler(args); });
  if (!text) {
    return std::unexpected(text.error());
  }
  if (status != 0) {
    return Fail(fmt::format("help of {} exited {}", name, status));
  }
  return ParseOptionHelp(*text, name);
}

// The sub-commands that `COMMAND help` lists under "Commands:" or "Subcommands:".
Result<std::vector<std::pair<std::string, std::string>>> subcommandsOf(const CommandEntry& entry) {
  std::vector<std::string> args = {"help"};
  auto text = CaptureOutput(1, [&] { entry.handler(args); });
  if (!text) {
    return std::unexpected(text.error());
  }
  auto rows = section(*text, "Commands:");
  if (rows.empty()) {
    rows = section(*text, "Subcommands:");
  }
  if (rows.empty()) {
    return Fail(fmt::format("help of {} lists no sub-commands", entry.word));
  }
  return rows;
}

}  // namespace

Result<Reference> CollectReference(std::string_view version) {
  Reference ref;
  ref.version = std::string(version);
  OptionParser::ListHiddenOptions(true);
  auto usage = CaptureOutput(1, [] { PrintUsage(stdout); });
  if (!usage) {
    return std::unexpected(usage.error());
  }
  // The first line reads "wendry - CLI for ...".
  std::string_view first = splitLines(*usage).at(0);
  // For "wendry - CLI", the separator is found at 6: the name is the 6 characters before it, and
  // the tagline starts at 9, past its three characters.
  size_t dash = first.find(" - ");
  if (dash == std::string_view::npos) {
    return Fail("usage does not start with \"NAME - TAGLINE\"");
  }
  ref.name = first.substr(0, dash);
  ref.tagline = first.substr(dash + 3);
  auto summaries = section(*usage, "Commands:");

  for (const CommandEntry& entry : CommandTable()) {
    const Shape* shape = findShape(entry.word);
    if (shape == nullptr) {
      return Fail(fmt::format("command \"{}\" has no row in the reference's shapes", entry.word));
    }
    // Words such as "-h" are only listed as help options: no summary is looked up and no handler
    // is run for them. They still need a row in kShapes, as that lookup comes first.
    if (StartsWith(entry.word, "-")) {
      ref.help_options.emplace_back(entry.word);
      continue;
    }
    CommandDoc doc{std::string(entry.word), "", std::string(shape->operand),
                   shape->operand_kind,     {}, {}};
    for (const auto& [word, summary] : summaries) {
      if (word == entry.word) {
        doc.summary = summary;
      }
    }
    if (doc.summary.empty()) {
      return Fail(fmt::format("usage has no summary of \"{}\"", entry.word));
    }
    if (shape->help == HelpKind::kOptions) {
      auto options = optionsOf(entry, {}, entry.word);
      if (!options) {
        return std::unexpected(options.error());
      }
      doc.options = std::move(*options);
    }
    // Both kinds list their sub-commands the same way; only those of kSubcommands are then asked
    // for options.
    if (shape->help == HelpKind::kSubcommands || shape->help == HelpKind::kSubwords) {
      auto subs = subcommandsOf(entry);
      if (!subs) {
        return std::unexpected(subs.error());
      }
      for (const auto& [word, summary] : *subs) {
        CommandDoc sub{word, summary, "", OperandKind::kNone, {}, {}};
        for (const Shape& operand : kSubcommandOperands) {
          // "sessions show" matches and gets "ID"; a sub-command without a row, such as those of
          // `skills`, keeps an empty operand of kind kNone.
          if (operand.word == fmt::format("{} {}", entry.word, word)) {
            sub.operand = operand.operand;
            sub.operand_kind = operand.operand_kind;
          }
        }
        if (shape->help == HelpKind::kSubcommands) {
          auto options = optionsOf(entry, {word}, fmt::format("{} {}", entry.word, word));
          if (!options) {
            return std::unexpected(options.error());
          }
          sub.options = std::move(*options);
        }
        doc.subcommands.push_back(std::move(sub));
      }
    }
    ref.commands.push_back(std::move(doc));
  }
  // The check in the other direction: the loop above finds commands without a row, this one finds
  // rows whose command was renamed or removed.
  for (const Shape& shape : kShapes) {
    if (FindCommand(shape.word) == nullptr) {
      return Fail(fmt::format("the reference describes \"{}\", which is no command", shape.word));
    }
  }
  return ref;
}

}  // namespace wendry
