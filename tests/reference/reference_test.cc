#include "reference/reference.h"

#include "base/files.h"
#include "commands/command_table.h"
#include "support/cli.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wendry {
namespace {

using testing::ReadAll;
using testing::RunProgram;

const std::string kShareDir = WENDRY_SHARE_DIR;

Reference collect() {
  auto ref = CollectReference(WENDRY_VERSION_TEXT);
  EXPECT_TRUE(ref) << ref.error().message;
  return ref ? *ref : Reference{};
}

std::string generatedPath(std::string_view relative) {
  return kShareDir + "/" + std::string(relative);
}

// The text from `marker` up to the first `end` after it; empty when `marker` is missing.
std::string_view block(std::string_view text, std::string_view marker, std::string_view end) {
  size_t start = text.find(marker);
  if (start == std::string_view::npos) {
    return {};
  }
  size_t stop = text.find(end, start + marker.size());
  return text.substr(start, stop == std::string_view::npos ? text.npos : stop - start);
}

const CommandDoc* findDoc(const std::vector<CommandDoc>& docs, std::string_view word) {
  for (const CommandDoc& d : docs) {
    if (d.word == word) {
      return &d;
    }
  }
  return nullptr;
}

// A command, sub-command or option missing from any of the generated files, or a file that
// the build left stale, fails here.
TEST(ReferenceTest, GeneratedFilesCoverEveryCommandAndOption) {
  Reference ref = collect();
  for (const CommandEntry& entry : CommandTable()) {
    SCOPED_TRACE(entry.word);
    bool listed = findDoc(ref.commands, entry.word) != nullptr;
    for (const std::string& word : ref.help_options) {
      listed = listed || word == entry.word;
    }
    EXPECT_TRUE(listed);
  }
  // The help texts were read, not skipped: options known to exist are there, with values.
  struct Known {
    std::string command, sub, option, value;
  };
  const Known known[] = {
      {"sync", "", "dry-run", ""},         {"sync", "", "url", "string"},
      {"transcript", "", "latest", "int"}, {"project", "", "create", ""},
      {"skills", "list", "json", ""},      {"agents", "sync", "dry-run", ""},
      {"plugin", "install", "", ""},       {"search", "", "role", "string"},
      {"search", "", "i", ""},             {"transcript", "", "at", "int"},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.command + " " + k.sub + " " + k.option);
    const CommandDoc* doc = findDoc(ref.commands, k.command);
    ASSERT_NE(doc, nullptr);
    if (!k.sub.empty()) {
      doc = findDoc(doc->subcommands, k.sub);
      ASSERT_NE(doc, nullptr);
    }
    if (k.option.empty()) {
      continue;
    }
    bool found = false;
    for (const OptionDoc& o : doc->options) {
      if (o.name == k.option) {
        found = true;
        EXPECT_EQ(o.value, k.value);
        EXPECT_FALSE(o.usage.empty());
      }
    }
    EXPECT_TRUE(found);
  }

  std::string man = ReadAll(generatedPath("man/man1/wendry.1"));
  std::string bash = ReadAll(generatedPath("bash-completion/completions/wendry"));
  std::string zsh = ReadAll(generatedPath("zsh/site-functions/_wendry"));
  std::string fish = ReadAll(generatedPath("fish/vendor_completions.d/wendry.fish"));
  for (const GeneratedFile& file : kGeneratedFiles) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(ReadAll(generatedPath(file.path)), file.write(ref)) << "stale: rebuild";
  }
  auto roff = [](std::string s) { return std::regex_replace(s, std::regex("-"), "\\-"); };
  // Each command and sub-command, and each option within the part of the file for it.
  auto check = [&](const std::string& key, const std::string& parent, const CommandDoc& c) {
    SCOPED_TRACE(key);
    std::string_view man_part =
        block(man, ".TP\n\\fBwendry " + roff(key) + "\\fR", "\n.TP\n\\fBwendry");
    std::string_view bash_part = block(bash, "    '" + key + "')", "\n");
    std::string_view zsh_part = parent.empty() ? block(zsh, "    (" + key + ")\n", ";;")
                                               : block(block(zsh, "    (" + parent + ")\n", "esac"),
                                                       "        (" + c.word + ")\n", ";;");
    EXPECT_FALSE(man_part.empty());
    EXPECT_FALSE(zsh_part.empty());
    if (c.subcommands.empty()) {
      EXPECT_FALSE(bash_part.empty());
    }
    std::string fish_word = parent.empty() ? "-n __wendry_at -a '" + c.word + "'"
                                           : "-n '__wendry_at " + parent + "' -a '" + c.word + "'";
    EXPECT_NE(fish.find(fish_word), std::string::npos);
    for (const OptionDoc& o : c.options) {
      SCOPED_TRACE(o.name);
      EXPECT_NE(man_part.find("\\fB\\-\\-" + roff(o.name) + "\\fR"), std::string_view::npos);
      EXPECT_NE(bash_part.find("--" + o.name), std::string_view::npos);
      EXPECT_NE(zsh_part.find("'--" + o.name + (o.value.empty() ? "[" : "=[")),
                std::string_view::npos);
      EXPECT_NE(fish.find("-n '__wendry_in " + key + "' -l '" + o.name + "'"), std::string::npos);
    }
  };
  for (const CommandDoc& c : ref.commands) {
    check(c.word, "", c);
    for (const CommandDoc& s : c.subcommands) {
      check(c.word + " " + s.word, c.word, s);
    }
  }
}

// Every variable the program reads (outside the server) is in the man page's ENVIRONMENT.
TEST(ReferenceTest, ManPageNamesEveryVariableTheProgramReads) {
  std::string man = ReadAll(generatedPath("man/man1/wendry.1"));
  std::string_view environment = block(man, ".SH ENVIRONMENT\n", ".SH ");
  ASSERT_FALSE(environment.empty());
  std::set<std::string> names;
  // A call of getenv or of a helper named for it ("envAny", "envOrEmpty") with names quoted.
  std::regex env_call(R"re(\w*[eE]nv\w*\((\{[^}]*\}|"[^"]*"))re");
  std::regex quoted(R"re("([A-Za-z_0-9]+)")re");
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(WENDRY_SOURCE_DIR) + "/src", ec)) {
    std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.find("/src/server/") != std::string::npos) {
      continue;
    }
    std::string text = ReadAll(path);
    for (std::sregex_iterator it(text.begin(), text.end(), env_call), end; it != end; ++it) {
      std::string args = (*it)[1];
      for (std::sregex_iterator q(args.begin(), args.end(), quoted), qend; q != qend; ++q) {
        names.insert((*q)[1]);
      }
    }
  }
  EXPECT_TRUE(names.contains("WENDRY_DOWNLOAD_URL"));
  EXPECT_TRUE(names.contains("HOME"));
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_search(std::string(environment),
                                  std::regex("\n\\.B ([^\n]*, )?" + name + "(,|\n)")))
        << name << " is read by the program but not in the man page";
  }
}

// The bash completion run as bash runs it: the words typed, the completions offered.
TEST(ReferenceTest, BashCompletesCommandsOptionsAndPaths) {
  auto dir = TempDir::Create("wendry-bash-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(WriteFile(dir->path() + "/session.jsonl", "", 0644));
  ASSERT_TRUE(MkdirAll(dir->path() + "/logs", 0755));
  struct Case {
    std::string line;  // up to the cursor; a trailing space starts an empty word
    std::string want;  // the completions, one per line
  };
  const Case cases[] = {
      {"wendry tr", "transcript\n"},
      {"wendry pro", "projects\nproject\n"},
      {"wendry --h", "--help\n"},
      {"wendry sync --d", "--dry-run\n"},
      {"wendry sync --url x --", "--dry-run\n--no-redact\n--url\n"},
      {"wendry sync -url=x --d", "--dry-run\n"},
      {"wendry transcript --latest ", ""},
      {"wendry search --ro", "--role\n"},
      {"wendry transcript --json se", "session.jsonl\n"},
      {"wendry sync lo", "logs\n"},
      {"wendry sync logs --d", ""},
      {"wendry sync -- --", ""},
      {"wendry skills ", "list\nsync\n"},
      {"wendry agents list --", "--json\n"},
      {"wendry skills sync --", "--dry-run\n"},
      {"wendry plugin i", "install\n"},
      {"wendry help pro", "projects\nproject\n"},
      {"wendry mcp --", ""},
  };
  const std::string file = generatedPath("bash-completion/completions/wendry");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string words;
    int cword = -1;
    size_t start = 0;
    while (true) {
      size_t space = c.line.find(' ', start);
      words += "'" + c.line.substr(start, space - start) + "' ";
      cword++;
      if (space == std::string::npos) {
        break;
      }
      start = space + 1;
    }
    std::string script = "source '" + file + "'; COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(cword) +
                         "; _wendry; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = RunProgram("/bin/bash", {"-c", script}, {.cwd = dir->path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // printf prints one empty line for an empty array.
    EXPECT_EQ(r.out == "\n" ? "" : r.out, c.want);
  }
}

// The fish completion as fish runs it (the first column: the completions without their
// descriptions).
TEST(ReferenceTest, FishCompletesCommandsOptionsAndPaths) {
  auto dir = TempDir::Create("wendry-fish-*");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(WriteFile(dir->path() + "/session.jsonl", "", 0644));
  const std::pair<std::string, std::string> cases[] = {
      {"wendry tr", "transcript\n"},
      {"wendry skills ", "list\nsync\n"},
      {"wendry skills list --", "--json\n"},
      {"wendry sync --d", "--dry-run\n"},
      {"wendry transcript se", "session.jsonl\n"},
      {"wendry help pro", "project\nprojects\n"},
  };
  const std::string file = generatedPath("fish/vendor_completions.d/wendry.fish");
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    std::string script =
        "source '" + file + "'; complete -C '" + line + "' | string replace -r '\\t.*' ''; true";
    auto r = RunProgram("/bin/sh", {"-c", "exec fish -N -c \"$0\"", script}, {.cwd = dir->path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
  }
}

// The files parse in their shells, the bash one passes shellcheck, and groff reads the man
// page without a warning.
TEST(ReferenceTest, GeneratedFilesParse) {
  struct Case {
    std::string command;
  };
  const std::string bash = generatedPath("bash-completion/completions/wendry");
  const Case cases[] = {
      {"bash -n '" + bash + "'"},
      {"shellcheck -s bash '" + bash + "'"},
      {"zsh -n '" + generatedPath("zsh/site-functions/_wendry") + "'"},
      {"fish -n '" + generatedPath("fish/vendor_completions.d/wendry.fish") + "'"},
      {"groff -man -Tutf8 -ww -z '" + generatedPath("man/man1/wendry.1") + "'"},
      {"groff -man -Tutf8 -ww -z '" + generatedPath("man/man1/wendry-server.1") + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunProgram("/bin/sh", {"-c", c.command});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
}

// `cmake --install` puts the programs, the man page and the completions where the shells and
// man look for them under the prefix, and the plugin where the program finds it.
TEST(ReferenceTest, InstallPutsEveryFileInPlace) {
  auto prefix = TempDir::Create("wendry-prefix-*");
  ASSERT_TRUE(prefix);
  auto r =
      RunProgram(WENDRY_CMAKE_COMMAND, {"--install", WENDRY_BINARY_DIR, "--prefix", prefix->path()},
                 {.timeout_seconds = 120});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string program : {"wendry", "wendry-server"}) {
    SCOPED_TRACE(program);
    struct stat st {};
    ASSERT_EQ(::stat((prefix->path() + "/bin/" + program).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111);
  }
  for (const GeneratedFile& file : kGeneratedFiles) {
    SCOPED_TRACE(file.path);
    std::string installed = ReadAll(prefix->path() + "/share/" + std::string(file.path));
    EXPECT_FALSE(installed.empty());
    EXPECT_EQ(installed, ReadAll(generatedPath(file.path)));
  }
  // The server's page, beside the client's.
  const std::string server_page = "man/man1/wendry-server.1";
  EXPECT_FALSE(ReadAll(generatedPath(server_page)).empty());
  EXPECT_EQ(ReadAll(prefix->path() + "/share/" + server_page), ReadAll(generatedPath(server_page)));

  // The price table built in, as a copy to edit.
  EXPECT_EQ(ReadAll(prefix->path() + "/share/wendry/prices.json"),
            ReadAll(std::string(WENDRY_SOURCE_DIR) + "/data/prices.json"));

  // The plugin goes with the program, marked with the version it belongs to...
  const std::string shipped = prefix->path() + "/share/wendry/plugin";
  const std::string source = std::string(WENDRY_SOURCE_DIR) + "/plugin";
  EXPECT_EQ(ReadAll(shipped + "/VERSION"), std::string(WENDRY_VERSION_TEXT) + "\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) {
      std::string relative = entry.path().lexically_relative(source).string();
      SCOPED_TRACE(relative);
      EXPECT_EQ(ReadAll(shipped + "/" + relative), ReadAll(entry.path().string()));
    }
  }
  // ...and the installed program's first command installs it from there, with no download
  // server to ask (the throw-away home's is a closed port).
  testing::TempHome home;
  ASSERT_EQ(unlink((home.path() + "/.claude/wendry-plugin-version").c_str()), 0);
  testing::WriteRecordingProgram(home.bin_dir(), "claude", "");
  auto first = RunProgram(prefix->path() + "/bin/wendry", {"version"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "Installing plugin... done\n");
  EXPECT_EQ(home.ReadFile(".claude/wendry-plugin-version"), WENDRY_VERSION_TEXT);
  EXPECT_EQ(home.ReadFile(".claude/commands/wendry-rules.md"),
            ReadAll(source + "/commands/wendry-rules.md"));
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.claude/wendry-scripts/wendry-start.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace wendry
