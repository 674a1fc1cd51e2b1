// The manual page, in the man macros.
#include "reference/reference.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

namespace wendry {
namespace {

// Escape `s` for roff text: backslashes, and every hyphen as a minus so that options and
// paths copy and search as typed.
std::string roff(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  // A line that starts with a dot or an apostrophe would be read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

// Text lines of `s` (which may span lines), each escaped.
std::string roffLines(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t end = s.find('\n');
    out += roff(s.substr(0, end)) + "\n";
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
  }
  return out;
}

// "\fB\-\-url\fR \fIstring\fR"
std::string optionTerm(const OptionDoc& o) {
  std::string term = fmt::format("\\fB\\-\\-{}\\fR", roff(o.name));
  if (!o.value.empty()) {
    term += fmt::format(" \\fI{}\\fR", roff(o.value));
  }
  return term;
}

// The synopsis of one command: "\fBwendry sync\fR [\fB\-\-dry\-run\fR] ... [\fIPATH\fR]".
std::string synopsis(const Reference& ref, std::string_view words, const CommandDoc& c) {
  std::string line = fmt::format("\\fB{} {}\\fR", roff(ref.name), roff(words));
  for (const OptionDoc& o : c.options) {
    line += " [" + optionTerm(o) + "]";
  }
  if (!c.operand.empty()) {
    std::string_view operand = c.operand;
    bool optional = operand.front() == '[';
    if (optional) {
      operand = operand.substr(1, operand.size() - 2);
    }
    std::string text = fmt::format("\\fI{}\\fR", roff(operand));
    line += " " + (optional ? "[" + text + "]" : text);
  }
  return line;
}

void writeOptions(std::string& out, const CommandDoc& c) {
  if (c.options.empty()) {
    return;
  }
  out += ".RS\n";
  for (const OptionDoc& o : c.options) {
    out += fmt::format(".TP\n{}\n{}", optionTerm(o), roffLines(o.usage));
  }
  out += ".RE\n";
}

// Every variable the program reads, with what for (roff text).
constexpr std::pair<std::string_view, std::string_view> kEnvironment[] = {
    {"HOME", "Where the configuration and Claude Code's directory are."},
    {"XDG_CONFIG_HOME",
     "Where the MCP server's cache and your own price table are (default "
     "\\fI\\(ti/.config\\fR)."},
    {"XDG_CACHE_HOME",
     "Where the cache of log summaries is (default \\fI\\(ti/.cache\\fR)."},
    {"WENDRY_NO_CACHE",
     "When set and not empty, the cache of log summaries is neither read nor written."},
    {"TZ", "The local time zone, whose days \\fBusage\\fR counts in."},
    {"PWD", "The working directory as typed, when it names the same directory."},
    {"TMPDIR", "Where temporary files go."},
    {"PATH", "Where \\fBclaude\\fR and \\fBxdg\\-open\\fR are found."},
    {"HTTPS_PROXY, https_proxy", "The proxy for requests to \\fBhttps\\fR URLs."},
    {"HTTP_PROXY, http_proxy", "The proxy for requests to \\fBhttp\\fR URLs."},
    {"REQUEST_METHOD",
     "When set (as under CGI, where a client can set \\fBHTTP_PROXY\\fR through a header), "
     "only \\fBhttp_proxy\\fR is read."},
    {"NO_PROXY, no_proxy", "Hosts reached without the proxy."},
    {"WENDRY_DOWNLOAD_URL",
     "Replaces the download server of the update check, the plugin and releases."},
    {"WENDRY_DOWNLOAD_PUBKEY",
     "Replaces the minisign public key that downloads are verified with."},
    {"NO_COLOR", "When set and not empty, transcripts at a terminal are not coloured."},
    {"TERM", "Transcripts are coloured only when it is set and not \\fBdumb\\fR."},
    {"COLUMNS, LINES",
     "The terminal's size when it cannot be asked (wrapping, and whether output fits the "
     "screen)."},
    {"PAGER",
     "The pager for output longer than the screen, run with \\fBsh \\-c\\fR (default: "
     "\\fBless \\-R\\fR; \\fBcat\\fR turns paging off)."},
    {"LESS, LV",
     "When unset, the pager is given \\fBLESS=FRX\\fR and \\fBLV=\\-c\\fR, as git gives them."},
};

}  // namespace

std::string ManPageCommands(const Reference& ref) {
  std::string name = roff(ref.name);
  std::string out;
  for (const CommandDoc& c : ref.commands) {
    if (c.subcommands.empty()) {
      out += fmt::format(".TP\n{}\n{}", synopsis(ref, c.word, c), roffLines(c.summary));
      if (c.operand_kind == OperandKind::kCommand) {
        std::string words;
        for (const std::string& w : ref.help_options) {
          words += (words.empty() ? "" : " or ") + fmt::format("\\fB{}\\fR", roff(w));
        }
        out += fmt::format("(also {} in place of the command)\n", words);
      }
      writeOptions(out, c);
      continue;
    }
    out += fmt::format(".TP\n\\fB{} {}\\fR\n{}", name, roff(c.word), roffLines(c.summary));
    out += ".RS\n";
    for (const CommandDoc& s : c.subcommands) {
      out +=
          fmt::format(".TP\n{}\n{}", synopsis(ref, c.word + " " + s.word, s), roffLines(s.summary));
      writeOptions(out, s);
    }
    out += ".RE\n";
  }
  return out;
}

std::string ManPage(const Reference& ref) {
  std::string name = roff(ref.name);
  std::string upper;
  for (char ch : name) {
    upper += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  std::string out = fmt::format(
      ".\\\" {0}(1). Generated from the program's command table and option sets by the "
      "build; do not edit.\n"
      ".TH {1} 1 \"\" \"{0} {2}\" \"User Commands\"\n"
      ".SH NAME\n"
      "{0} \\- {3}\n"
      ".SH SYNOPSIS\n"
      ".B {0}\n"
      ".I command\n"
      ".RI [ options ]\n"
      ".RI [ operand ]\n"
      ".br\n"
      ".B {0} help\n"
      ".SH DESCRIPTION\n"
      ".B {0}\n"
      "reads Claude Code's session logs and shows them as readable transcripts, uploads them\n"
      "to the Wendry service, manages projects and coding rules there, draws lessons and blog\n"
      "drafts from sessions through the\n"
      ".B claude\n"
      "program, and runs as an MCP server so that Claude Code can do the same from inside a\n"
      "session.\n"
      ".PP\n"
      "Options come before the operand: parsing stops at the first word that is not an\n"
      "option, or after a lone\n"
      ".BR \\-\\- .\n"
      "One of the command's own options written after the operand is refused, and the\n"
      "command does nothing (exit status 2), so that\n"
      "\\fB{0} sync\\fR \\fIPATH\\fR \\fB\\-\\-dry\\-run\\fR\n"
      "never uploads; after a lone\n"
      ".B \\-\\-\n"
      "nothing is an option.\n"
      "The rule of\n"
      ".B {0} improve\n"
      "and\n"
      ".B {0} global\n"
      "is all their operands joined by single spaces.\n"
      "An option is written with one or two dashes, its value after a space or an equals\n"
      "sign\n"
      "(\\fB\\-\\-url\\fR \\fIURL\\fR or \\fB\\-\\-url=\\fR\\fIURL\\fR).\n"
      "Every command prints its options on\n"
      ".BR \\-h .\n"
      ".SH COMMANDS\n",
      name, upper, roff(ref.version), roff(ref.tagline));
  out += ManPageCommands(ref);
  out += fmt::format(
      ".SH FILES\n"
      ".TP\n"
      ".I \\(ti/.claude/projects\n"
      "Claude Code's session logs\n"
      "(\\fB*.jsonl\\fR),\n"
      "read by\n"
      ".B {0} sync\n"
      "and\n"
      ".BR \"{0} transcript\" .\n"
      ".TP\n"
      ".I \\(ti/.config/{0}/config.json\n"
      "The API key, the service URL and the time of the last update check (mode 0600).\n"
      ".TP\n"
      ".I .{0}\n"
      "The project link of a directory and everything below it, written by\n"
      ".BR \"{0} project\" .\n"
      ".TP\n"
      ".I $XDG_CONFIG_HOME/{0}/cache.json\n"
      "The MCP server's record of projects and rules.\n"
      ".TP\n"
      ".I $XDG_CACHE_HOME/{0}/summaries.bin\n"
      "What\n"
      ".BR \"{0} sync\" ,\n"
      ".B {0} status\n"
      "and\n"
      ".B {0} usage\n"
      "read from each log, so that unchanged logs are not read again (mode 0600); safe to\n"
      "delete.\n"
      ".TP\n"
      ".I $XDG_CONFIG_HOME/{0}/prices.json\n"
      "Your own price table for\n"
      ".BR \"{0} usage\" ,\n"
      "read in place of the one built in when it exists; start from a copy of\n"
      ".IR ../share/{0}/prices.json .\n"
      ".TP\n"
      ".IR \\(ti/.claude/skills \" and \" \\(ti/.claude/agents\n"
      "Skills and agents written by\n"
      ".B {0} skills sync\n"
      "and\n"
      ".BR \"{0} agents sync\" .\n"
      ".TP\n"
      ".I \\(ti/.claude/settings.json\n"
      "Claude Code's settings, where the plugin adds its hooks.\n"
      ".TP\n"
      ".I ../share/{0}/plugin\n"
      "Relative to the directory of the program (symbolic links resolved): the Claude Code\n"
      "plugin installed with it, which it copies into\n"
      ".IR \\(ti/.claude .\n"
      "Without it, or when its\n"
      ".I VERSION\n"
      "file names another version, the plugin is downloaded.\n"
      ".TP\n"
      ".I ../share/{0}/prices.json\n"
      "The price table built into the program (US dollars per million tokens of each model,\n"
      "and the date of the prices), installed as a copy to edit.\n"
      ".SH ENVIRONMENT\n",
      name);
  for (const auto& [names, text] : kEnvironment) {
    out += fmt::format(".TP\n.B {}\n{}\n", roff(names), text);
  }
  out +=
      ".SH EXIT STATUS\n"
      ".TP\n"
      ".B 0\n"
      "Success, and help printed on request.\n"
      ".TP\n"
      ".B 1\n"
      "A failure, reported in one line on standard error.\n"
      ".TP\n"
      ".B 2\n"
      "Options that could not be parsed, or an option written after the operand.\n"
      ".SH SEE ALSO\n"
      ".BR claude (1)\n";
  return out;
}

std::string ServerManPage(const Reference& ref) {
  std::string out = fmt::format(
      ".\\\" {0}(1). Generated from the program's command table and option sets by the "
      "build; do not edit.\n"
      ".TH WENDRY\\-SERVER 1 \"\" \"{0} {1}\" \"User Commands\"\n"
      ".SH NAME\n"
      "{0} \\- {2}\n"
      ".SH SYNOPSIS\n"
      ".B {0}\n"
      ".I command\n"
      ".RI [ options ]\n"
      ".RI [ arguments ]\n"
      ".br\n"
      ".B {0} \\-\\-version\n"
      ".SH DESCRIPTION\n"
      ".B {0}\n"
      "is the Wendry service for one machine: it keeps users and their API keys, projects,\n"
      "rules, suggestions, posts, skills, agents and the session logs that\n"
      ".B wendry sync\n"
      "uploads, in a data directory, and answers the\n"
      ".B wendry\n"
      "program over HTTP. The admin commands work on the same data directory while the\n"
      "service runs.\n"
      ".PP\n"
      "Options come before the arguments they qualify. Every command prints its options on\n"
      ".BR \\-h .\n"
      ".SH COMMANDS\n",
      roff(ref.name), roff(ref.version), roff(ref.tagline));
  out += ManPageCommands(ref);
  out +=
      ".SH HEALTH\n"
      "\\fBGET /healthz\\fR needs no key and is never cached. It answers 200 with\n"
      "\\fB{\"status\":\"ok\",\"database\":\"ok\",\"blobs\":\"ok\"}\\fR when the database\n"
      "answers a query and the blob store (the uploads directory or the bucket) can be used, and\n"
      "503 with\n"
      "\\fB\"status\":\"unavailable\"\\fR and the failure in \\fBdatabase\\fR or \\fBblobs\\fR\n"
      "otherwise.\n"
      ".SH SEVERAL NODES\n"
      "Any number of \\fBserve\\fR processes may answer behind one load balancer when they share\n"
      "one database and one bucket (\\fB\\-\\-blobs s3://BUCKET/PREFIX\\fR). Uploads go to any\n"
      "node, which keeps the body in a temporary file of its own data directory, indexes it,\n"
      "then puts it in the bucket (one PUT, or a multipart upload in parts of 8 MiB); a log is\n"
      "seen only once complete. Every node must sign upload addresses with the same secret\n"
      "(\\fB\\-\\-secret\\-file\\fR or \\fBWENDRY_SERVER_SECRET\\fR). Such nodes take no lock on\n"
      "their data directory; each removes at start only the temporary uploads that its own\n"
      "host's ended processes left.\n"
      ".SH ACCESS LOG\n"
      "One line per request, on standard error or appended to the file of\n"
      ".BR \\-\\-access\\-log :\n"
      "the time it ended (RFC 3339, UTC), the method, the path without its query, the status,\n"
      "the bytes of the body sent, the duration in milliseconds, and the user's id\n"
      "(\\fB\\-\\fR for none). Keys, cookies and the signatures of upload addresses never appear.\n"
      ".SH TOKEN USE AND COST\n"
      "Each upload is read for its token use per UTC day and model, which\n"
      "\\fBGET /api/usage\\fR and the dashboard's overview sum per day, week, month, project\n"
      "or model. Costs are estimates at the price table built into the program (the file\n"
      "installed as \\fIshare/wendry/prices.json\\fR), or at the file of\n"
      ".BR \\-\\-prices ,\n"
      "read at start: a file that is not a price table stops the service with the reason.\n"
      "Models the table does not name are costed at zero and listed.\n"
      ".SH SIGNALS\n"
      ".TP\n"
      ".BR SIGINT \", \" SIGTERM\n"
      "Stop taking connections, finish the requests under way, and exit.\n"
      ".TP\n"
      ".B SIGHUP\n"
      "Open the access log file again at its name, after logrotate moved it away.\n"
      ".SH FILES\n"
      ".TP\n"
      ".I $XDG_DATA_HOME/wendry\\-server\n"
      "The data directory (default \\fI\\(ti/.local/share/wendry\\-server\\fR, mode 0700):\n"
      "\\fBwendry.db\\fR, \\fBsecret\\fR, \\fBuploads/\\fR, \\fBdownloads/\\fR, \\fBincoming/\\fR\n"
      "(uploads in progress when logs go to a bucket) and \\fBserve.lock\\fR.\n"
      ".SH ENVIRONMENT\n"
      ".TP\n"
      ".B XDG_DATA_HOME\n"
      "Where the default data directory is.\n"
      ".TP\n"
      ".B HOME\n"
      "Where the default data directory is when \\fBXDG_DATA_HOME\\fR is not set.\n"
      ".TP\n"
      ".B WENDRY_SERVER_SECRET\n"
      "The secret that signs upload addresses, when \\fB\\-\\-secret\\-file\\fR is not given.\n"
      ".TP\n"
      ".BR AWS_ACCESS_KEY_ID \", \" AWS_SECRET_ACCESS_KEY \", \" AWS_SESSION_TOKEN\n"
      "The bucket's credentials, when the \\fB\\-\\-s3\\-\\fR options do not give them; never\n"
      "shown.\n"
      ".TP\n"
      ".BR AWS_REGION \", \" AWS_DEFAULT_REGION\n"
      "The bucket's region, when \\fB\\-\\-s3\\-region\\fR is not given (default us\\-east\\-1).\n"
      ".TP\n"
      ".BR AWS_ENDPOINT_URL_S3 \", \" AWS_ENDPOINT_URL\n"
      "An S3\\-compatible service to use in place of AWS, when \\fB\\-\\-s3\\-endpoint\\fR is not\n"
      "given.\n"
      ".SH EXIT STATUS\n"
      ".TP\n"
      ".B 0\n"
      "Success, and help printed on request.\n"
      ".TP\n"
      ".B 1\n"
      "A failure, reported in one line on standard error.\n"
      ".TP\n"
      ".B 2\n"
      "Options or a command that could not be parsed.\n"
      ".SH SEE ALSO\n"
      ".BR wendry (1)\n";
  return out;
}

}  // namespace wendry
