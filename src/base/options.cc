/*
 * Parses a command's options into variables the command owns, and prints their help text.
 * Registering an option records its name, its kind, a pointer to its target and the target's
 * current value as the default text, so a target must hold its default beforehand and outlive the
 * parse. Parsing then walks the words from left to right, splits each one, looks the name up,
 * converts the value by kind and writes it straight to the target; targets written before an error
 * keep their new values. The program name and the switch for listing hidden options are shared by
 * all parsers, without locking.
 */
#include "base/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace wendry {
namespace {

// Set by the generator of the reference pages only.
bool g_list_hidden = false;
// Set by the program's dispatcher.
std::string g_program;

// An argument written as an option: its name, and the value after "=" if any.
struct OptionWord {
  // Both views point into the argument that was split, so that string must outlive this struct.
  std::string_view name;
  bool has_value = false;
  std::string_view value;
};

// Split `arg` as an option ("-name", "--name", either with "=value"). Returns nothing for
// a word that is not one (no dash, a lone "-" or "--"); a name that is empty or begins
// with "-" or "=" comes back as it is, for the caller to refuse.
std::optional<OptionWord> splitOption(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
    return std::nullopt;
  }
  OptionWord word;
  // One dash or two mean the same. A third stays in the name: "---x" gives "-x", which Parse
  // refuses as bad syntax.
  word.name = arg.substr(arg[1] == '-' ? 2 : 1);
  // The name's first character is never taken as the "=".
  size_t eq = word.name.find('=', 1);
  if (eq != std::string_view::npos) {
    // The value is taken first, because the next line cuts it off the name. Only the first "="
    // splits, so "-a=b=c" gives the name "a" and the value "b=c".
    word.value = word.name.substr(eq + 1);
    word.name = word.name.substr(0, eq);
    word.has_value = true;
  }
  return word;
}

// Quote `s` the way Go's %q does, so messages echo odd input unambiguously: printable text
// as is, the usual escapes, other control and invalid bytes in \x form.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is escaped byte by byte.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // The lead byte's payload bits start the code point and each continuation byte adds six: e2 82
    // ac goes 0x2, 0x82, 0x20ac.
    uint32_t rune = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
    // A sequence cut short by the end of the string fails here, before the loop could read past
    // it.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        valid = false;
      } else {
        rune = (rune << 6) | (cc & 0x3f);
      }
    }
    if (valid) {
      // Code points written in more bytes than they need are refused, and so are surrogates and
      // values above 0x10ffff: c0 af would decode to 0x2f, a plain "/", and comes out as \xc0\xaf
      // instead.
      bool overlong =
          (len == 2 && rune < 0x80) || (len == 3 && rune < 0x800) || (len == 4 && rune < 0x10000);
      valid = !overlong && rune <= 0x10ffff && !(rune >= 0xd800 && rune <= 0xdfff);
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      // Only the lead byte is consumed, so the bytes after it are looked at afresh: c3 followed by
      // "A" prints as \xc3A.
      i++;
      continue;
    }
    if (rune < 0xa0 || rune == 0xad) {
      out += fmt::format("\\u{:04x}", rune);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Only these exact spellings count; "yes" or "tRUE" returns nothing, which Parse reports as an
// error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Digit separators must sit between digits (a base prefix counting as one).
bool underscoreOK(std::string_view s) {
  // `saw` is the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for a separator, '!' for anything else. A separator needs '0' before it and a
  // digit after it, so "1_000" passes while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char lower = static_cast<char>(s[i] | 0x20);
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Kept apart because Parse words them differently: "parse error" or "value out of range".
enum class IntError { kNone, kSyntax, kRange };

// Parse an integer as a Go integer literal with an optional sign: "0x", "0o", "0b" or a
// leading "0" pick the base, and "_" may separate digits.
IntError parseInt(std::string_view s, int64_t* value) {
  if (s.empty()) {
    return IntError::kSyntax;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return IntError::kSyntax;
  }
  // Keeps the base prefix that is removed from `s` below: in "0x_1f" the separator is allowed only
  // because the prefix comes before it.
  std::string_view unsigned_text = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" is taken as octal and fails on the
    // "x"; a lone "0" has no digits left after its prefix and gives 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest `n` whose product with `base` no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is just past the maximum.
  const uint64_t cutoff = max / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d = 0;
    char lower = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      // Letters stand for 10 to 35 whatever the base; the comparison with `base` below then
      // refuses those that do not belong, as it refuses the 8 in "08".
      d = static_cast<uint64_t>(lower - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) {
      return IntError::kSyntax;
    }
    if (n >= cutoff) {
      return IntError::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 plus 6 becomes
    // 0, which is less than `n`.
    if (n1 < n) {
      return IntError::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(unsigned_text)) {
    return IntError::kSyntax;
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without one.
  const uint64_t limit = uint64_t{1} << 63;
  if ((!neg && n >= limit) || (neg && n > limit)) {
    return IntError::kRange;
  }
  *value = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntError::kNone;
}

}  // namespace

OptionParser::OptionParser(std::string name) : name_(std::move(name)) {}

void OptionParser::Bool(std::string name, bool* target, std::string usage) {
  // The kind must match the type of the target, since Parse casts the pointer back by kind alone.
  options_.push_back(
      {std::move(name), Kind::kBool, target, std::move(usage), *target ? "true" : "false"});
}

void OptionParser::HiddenBool(std::string name, bool* target, std::string usage) {
  options_.push_back(
      {std::move(name), Kind::kBool, target, std::move(usage), *target ? "true" : "false", true});
}

void OptionParser::ListHiddenOptions(bool list) {
  g_list_hidden = list;
}

void OptionParser::String(std::string name, std::string* target, std::string usage) {
  options_.push_back({std::move(name), Kind::kString, target, std::move(usage), *target});
}

void OptionParser::Int(std::string name, int64_t* target, std::string usage) {
  options_.push_back(
      {std::move(name), Kind::kInt, target, std::move(usage), fmt::format("{}", *target)});
}

// When a name was registered twice, the first registration wins.
const OptionParser::Option* OptionParser::Lookup(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

OptionParser::Outcome OptionParser::Parse(std::span<const std::string> args, std::FILE* err) {
  // Cleared first, so that a parse ending in help or an error leaves no operands from an earlier
  // one.
  positional_.clear();
  auto fail = [&](const std::string& message) {
    fmt::print(err, "{}\n", message);
    Usage(err);
    return Outcome::kError;
  };
  size_t i = 0;
  bool dashes_ended = false;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {
      i++;
      dashes_ended = true;
      break;
    }
    std::optional<OptionWord> word = splitOption(arg);
    if (!word) {
      // The first word that is not an option, a lone "-" included, starts the operands.
      break;
    }
    std::string_view name = word->name;
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    i++;
    bool has_value = word->has_value;
    std::string_view value = word->value;
    const Option* option = Lookup(name);
    if (option == nullptr) {
      // Help is built in only as a fallback: a command that registers "h" or "help" itself gets
      // its own option.
      if (name == "help" || name == "h") {
        Usage(err);
        return Outcome::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next word as its value: in "-v false" the option is set to true
    // and "false" becomes the first operand. Turning it off takes "-v=false".
    if (option->kind == Kind::kBool) {
      bool parsed = true;
      if (has_value) {
        std::optional<bool> b = parseBool(value);
        if (!b) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
        }
        parsed = *b;
      }
      *static_cast<bool*>(option->target) = parsed;
      continue;
    }
    // The next word is taken whatever it looks like, so "-n -5" works, and so would "--" as a
    // string value. An empty value after "=" counts as given and takes no word.
    if (!has_value && i < args.size()) {
      value = args[i];
      has_value = true;
      i++;
    }
    if (!has_value) {
      return fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (option->kind == Kind::kString) {
      *static_cast<std::string*>(option->target) = std::string(value);
      continue;
    }
    int64_t parsed = 0;
    IntError e = parseInt(value, &parsed);
    if (e != IntError::kNone) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name,
                              e == IntError::kSyntax ? "parse error" : "value out of range"));
    }
    *static_cast<int64_t*>(option->target) = parsed;
  }
  // Options stop at the first positional argument; one of ours written later was meant as
  // an option, and running without it could do what the user tried to prevent.
  for (size_t j = i; !dashes_ended && j < args.size(); j++) {
    // A "--" among the operands ends the check, so option-like words after it are accepted; the
    // "--" itself stays in the operands.
    if (args[j] == "--") {
      break;
    }
    std::optional<OptionWord> word = splitOption(args[j]);
    if (word && !word->name.empty() && Lookup(word->name) != nullptr) {
      fmt::print(err, "{}\n", Misplaced(args, j));
      return Outcome::kError;
    }
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// `args[at]` must split as an option that is registered, as Parse has checked; neither result is
// tested here. With program "p", command "c" and an integer option n, the words "x -n 5" give a
// corrected command starting "p c -n 5".
std::string OptionParser::Misplaced(std::span<const std::string> args, size_t at) const {
  const std::string& arg = args[at];
  std::string written = arg;
  // A value given as the next word goes with its option in the corrected command.
  std::optional<OptionWord> word = splitOption(arg);
  if (!word->has_value && Lookup(word->name)->kind != Kind::kBool && at + 1 < args.size()) {
    written += " " + args[at + 1];
  }
  std::string prefix = g_program.empty() ? "" : g_program + ": ";
  std::string command = g_program.empty() ? name_ : g_program + " " + name_;
  std::string line = fmt::format("{}option {} must come before {}: {} {}", prefix, arg,
                                 operands_what_, command, written);
  if (!operands_usage_.empty()) {
    line += " " + operands_usage_;
  }
  return line;
}

void OptionParser::Operands(std::string what, std::string usage) {
  operands_what_ = std::move(what);
  operands_usage_ = std::move(usage);
}

void OptionParser::SetProgramName(std::string program) {
  g_program = std::move(program);
}

void OptionParser::PrintDefaults(std::FILE* out) const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) {
    if (!option.hidden || g_list_hidden) {
      sorted.push_back(&option);
    }
  }
  // Sorted by name through pointers, so the options keep their order of registration, and options
  // of equal name stay in that order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* option : sorted) {
    std::string line = "  -" + option->name;
    // A word in back quotes inside the usage names the value; otherwise the type does.
    std::string usage = option->usage;
    std::string value_name;
    bool quoted_name = false;
    size_t open = usage.find('`');
    if (open != std::string::npos) {
      size_t close = usage.find('`', open + 1);
      if (close != std::string::npos) {
        // Only the first pair of back quotes counts, and the quotes are dropped from the text:
        // "read `file` first" names the value "file" and prints "read file first". An unpaired
        // quote stays, and the type names the value.
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
        quoted_name = true;
      }
    }
    if (!quoted_name) {
      switch (option->kind) {
        case Kind::kBool:
          break;
        case Kind::kString:
          value_name = "string";
          break;
        case Kind::kInt:
          value_name = "int";
          break;
      }
    }
    if (!value_name.empty()) {
      line += " " + value_name;
    }
    // One-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        // Further lines of a usage text get the same indent as its first.
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    switch (option->kind) {
      case Kind::kBool:
        // Defaults of false, the empty string and 0 are not printed. The text dates from
        // registration, so values parsed since do not change it.
        if (option->default_text != "false") {
          line += " (default " + option->default_text + ")";
        }
        break;
      case Kind::kString:
        if (!option->default_text.empty()) {
          line += " (default " + quote(option->default_text) + ")";
        }
        break;
      case Kind::kInt:
        if (option->default_text != "0") {
          line += " (default " + option->default_text + ")";
        }
        break;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  }
}

void OptionParser::Usage(std::FILE* out) const {
  if (name_.empty()) {
    fmt::print(out, "Usage:\n");
  } else {
    fmt::print(out, "Usage of {}:\n", name_);
  }
  PrintDefaults(out);
}

int OptionParser::ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      // Not an exit status: it tells the caller to go on and run the command.
      return -1;
    case Outcome::kHelp:
      return 0;
    case Outcome::kError:
      return 2;
  }
  return 2;
}

}  // namespace wendry
