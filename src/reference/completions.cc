// The bash, zsh and fish completions. Each completes the command words, the sub-commands,
// each command's options (only before its operand, as the option parser reads them) and
// files where a command takes a path.
#include "base/strings.h"
#include "reference/reference.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace wendry {
namespace {

constexpr std::string_view kGeneratedNote =
    "Generated from the program's command table and option sets by the build; do not edit.";

std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

std::vector<std::string> commandWords(const Reference& ref) {
  std::vector<std::string> words;
  for (const CommandDoc& c : ref.commands) {
    words.push_back(c.word);
  }
  return words;
}

std::string optionWords(const CommandDoc& c) {
  std::vector<std::string> words;
  for (const OptionDoc& o : c.options) {
    words.push_back("--" + o.name);
  }
  return Join(words, " ");
}

// Call `visit(key, doc)` for each command and sub-command that is completed on its own:
// "sync", "skills list".
template <typename Visit>
void forEachLeaf(const Reference& ref, Visit visit) {
  for (const CommandDoc& c : ref.commands) {
    if (c.subcommands.empty()) {
      visit(c.word, c);
    }
    for (const CommandDoc& s : c.subcommands) {
      visit(c.word + " " + s.word, s);
    }
  }
}

// Quote `s` for a single-quoted shell word.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  }
  return out + "'";
}

// Quote `s` for a single-quoted fish word, where backslash escapes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') {
      out += '\\';
    }
    out += ch;
  }
  return out + "'";
}

// Escape `s` for the description inside the brackets of an _arguments option.
std::string zshBracketed(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '[' || ch == ']' || ch == '\\') {
      out += '\\';
    }
    out += ch;
  }
  return out;
}

}  // namespace

std::string BashCompletion(const Reference& ref) {
  std::vector<std::string> all = commandWords(ref);
  all.insert(all.end(), ref.help_options.begin(), ref.help_options.end());
  std::string out = fmt::format(
      "# bash completion for {0}. {1}\n"
      "\n"
      "_{0}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}}\n"
      "  local commands={2}\n"
      "  COMPREPLY=()\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    mapfile -t COMPREPLY < <(compgen -W {3} -- \"$cur\")\n"
      "    return 0\n"
      "  fi\n"
      "  local key=${{COMP_WORDS[1]}} first=2\n"
      "  case $key in\n",
      ref.name, kGeneratedNote, shQuote(Join(commandWords(ref), " ")), shQuote(Join(all, " ")));
  for (const CommandDoc& c : ref.commands) {
    if (c.subcommands.empty()) {
      continue;
    }
    std::vector<std::string> subs;
    for (const CommandDoc& s : c.subcommands) {
      subs.push_back(s.word);
    }
    out += fmt::format(
        "    {})\n"
        "      if ((COMP_CWORD == 2)); then\n"
        "        mapfile -t COMPREPLY < <(compgen -W {} -- \"$cur\")\n"
        "        return 0\n"
        "      fi\n"
        "      key=\"$key ${{COMP_WORDS[2]}}\"\n"
        "      first=3\n"
        "      ;;\n",
        c.word, shQuote(Join(subs, " ")));
  }
  out +=
      "  esac\n"
      "  # Options that take a value, between spaces; the operand: path, command or none.\n"
      "  local options='' valued=' ' operand=''\n"
      "  case $key in\n";
  forEachLeaf(ref, [&](const std::string& key, const CommandDoc& c) {
    std::string valued = " ";
    for (const OptionDoc& o : c.options) {
      if (!o.value.empty()) {
        valued += o.name + " ";
      }
    }
    std::string_view operand = c.operand_kind == OperandKind::kPath      ? "path"
                               : c.operand_kind == OperandKind::kCommand ? "command"
                                                                         : "";
    out += fmt::format("    {}) options={} valued={} operand={} ;;\n", shQuote(key),
                       shQuote(optionWords(c)), shQuote(valued), shQuote(operand));
  });
  out += fmt::format(
      "    *) return 0 ;;\n"
      "  esac\n"
      "  # Options end at the first word that is no option, or after a lone \"--\"; the\n"
      "  # command takes one operand.\n"
      "  local i word name\n"
      "  for ((i = first; i < COMP_CWORD; i++)); do\n"
      "    word=${{COMP_WORDS[i]}}\n"
      "    if [[ $word == -- ]]; then\n"
      "      ((i == COMP_CWORD - 1)) || return 0\n"
      "      options=''\n"
      "      break\n"
      "    fi\n"
      "    if [[ $word != -* || $word == - ]]; then\n"
      "      return 0\n"
      "    fi\n"
      "    name=${{word#-}}\n"
      "    name=${{name#-}}\n"
      "    if [[ $word != *=* && $valued == *\" $name \"* ]]; then\n"
      "      ((i++))\n"
      "    fi\n"
      "  done\n"
      "  # The word at the cursor is an option's value.\n"
      "  if ((i > COMP_CWORD)); then\n"
      "    return 0\n"
      "  fi\n"
      "  if [[ $cur == -* && -n $options ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      "    return 0\n"
      "  fi\n"
      "  case $operand in\n"
      "    path)\n"
      "      compopt -o filenames 2>/dev/null\n"
      "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "      ;;\n"
      "    command)\n"
      "      mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
      "      ;;\n"
      "  esac\n"
      "  return 0\n"
      "}}\n"
      "\n"
      "complete -F _{0} {0}\n",
      ref.name);
  return out;
}

std::string ZshCompletion(const Reference& ref) {
  std::string out = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}. {1}\n"
      "\n"
      "_{0}() {{\n"
      "  local -a commands=(\n",
      ref.name, kGeneratedNote);
  std::string help_summary;
  for (const CommandDoc& c : ref.commands) {
    out += fmt::format("    {}\n", shQuote(c.word + ":" + c.summary));
    if (c.operand_kind == OperandKind::kCommand) {
      help_summary = c.summary;
    }
  }
  for (const std::string& word : ref.help_options) {
    out += fmt::format("    {}\n", shQuote(word + ":" + help_summary));
  }
  out +=
      "  )\n"
      "  if ((CURRENT == 2)); then\n"
      "    _describe -t commands 'command' commands\n"
      "    return\n"
      "  fi\n"
      "  local command=$words[2]\n"
      "  shift words\n"
      "  ((CURRENT--))\n"
      "  case $command in\n";
  // The specs of one command for _arguments: its options, then its operand.
  auto specs = [](const CommandDoc& c) {
    std::vector<std::string> specs;
    for (const OptionDoc& o : c.options) {
      std::string usage = zshBracketed(firstLine(o.usage));
      if (o.value.empty()) {
        specs.push_back(shQuote(fmt::format("--{}[{}]", o.name, usage)));
      } else {
        specs.push_back(shQuote(fmt::format("--{}=[{}]:{}: ", o.name, usage, o.value)));
      }
    }
    // "[PATH]" is optional: "::PATH:action".
    bool optional = StartsWith(c.operand, "[");
    std::string operand = optional ? c.operand.substr(1, c.operand.size() - 2) : c.operand;
    std::string position = optional ? ":" : "1";
    switch (c.operand_kind) {
      case OperandKind::kPath:
        specs.push_back(shQuote(fmt::format("{}:{}:_files", position, operand)));
        break;
      case OperandKind::kCommand:
        specs.push_back(shQuote(position + ":command:{_describe -t commands command commands}"));
        break;
      case OperandKind::kText:
        specs.push_back(shQuote(fmt::format("{}:{}: ", position, operand)));
        break;
      case OperandKind::kNone:
        break;
    }
    if (specs.empty()) {
      return std::string("      :\n");
    }
    // -S: "--" ends the options; -A: none after the operand.
    return fmt::format("      _arguments -S -A '-*' {}\n", Join(specs, " "));
  };
  for (const CommandDoc& c : ref.commands) {
    out += fmt::format("    ({})\n", c.word);
    if (c.subcommands.empty()) {
      out += specs(c);
      out += "      ;;\n";
      continue;
    }
    std::vector<std::string> subs;
    for (const CommandDoc& s : c.subcommands) {
      subs.push_back(shQuote(s.word + ":" + s.summary));
    }
    out += fmt::format(
        "      if ((CURRENT == 2)); then\n"
        "        local -a subcommands=({})\n"
        "        _describe -t subcommands {} subcommands\n"
        "        return\n"
        "      fi\n"
        "      local sub=$words[2]\n"
        "      shift words\n"
        "      ((CURRENT--))\n"
        "      case $sub in\n",
        Join(subs, " "), shQuote(c.word + " command"));
    for (const CommandDoc& s : c.subcommands) {
      out += fmt::format("        ({})\n  ", s.word);
      out += specs(s);
      out += "          ;;\n";
    }
    out += "      esac\n      ;;\n";
  }
  out += fmt::format(
      "  esac\n"
      "}}\n"
      "\n"
      "_{} \"$@\"\n",
      ref.name);
  return out;
}

std::string FishCompletion(const Reference& ref) {
  std::string out = fmt::format(
      "# fish completion for {0}. {1}\n"
      "\n"
      "# True when the words between the program and the cursor are exactly the given ones.\n"
      "function __{0}_at\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    test (count $words) -eq (count $argv); and test \"$words\" = \"$argv\"\n"
      "end\n"
      "\n"
      "# True when the words after the program begin with the given ones.\n"
      "function __{0}_in\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l n (count $argv)\n"
      "    test (count $words) -ge $n; and test \"$words[1..$n]\" = \"$argv\"\n"
      "end\n"
      "\n"
      "complete -c {0} -f\n",
      ref.name, kGeneratedNote);
  const std::string& name = ref.name;
  std::string help_summary;
  for (const CommandDoc& c : ref.commands) {
    out += fmt::format("complete -c {0} -n __{0}_at -a {1} -d {2}\n", name, fishQuote(c.word),
                       fishQuote(c.summary));
    if (c.operand_kind == OperandKind::kCommand) {
      help_summary = c.summary;
    }
  }
  for (const std::string& word : ref.help_options) {
    if (StartsWith(word, "--")) {
      out += fmt::format("complete -c {0} -n __{0}_at -l {1} -d {2}\n", name,
                         fishQuote(word.substr(2)), fishQuote(help_summary));
    } else {
      out += fmt::format("complete -c {0} -n __{0}_at -s {1} -d {2}\n", name,
                         fishQuote(word.substr(1)), fishQuote(help_summary));
    }
  }
  for (const CommandDoc& c : ref.commands) {
    for (const CommandDoc& s : c.subcommands) {
      out += fmt::format("complete -c {0} -n '__{0}_at {1}' -a {2} -d {3}\n", name, c.word,
                         fishQuote(s.word), fishQuote(s.summary));
    }
  }
  forEachLeaf(ref, [&](const std::string& key, const CommandDoc& c) {
    for (const OptionDoc& o : c.options) {
      out += fmt::format("complete -c {0} -n '__{0}_in {1}' -l {2}{3} -d {4}\n", name, key,
                         fishQuote(o.name), o.value.empty() ? "" : " -r",
                         fishQuote(firstLine(o.usage)));
    }
    if (c.operand_kind == OperandKind::kPath) {
      out += fmt::format("complete -c {0} -n '__{0}_in {1}' -F\n", name, key);
    }
    if (c.operand_kind == OperandKind::kCommand) {
      out += fmt::format("complete -c {0} -n '__{0}_at {1}' -a {2}\n", name, key,
                         fishQuote(Join(commandWords(ref), " ")));
    }
  });
  return out;
}

}  // namespace wendry
