#include "session/transcript_render.h"

#include "base/json.h"
#include "base/terminal.h"
#include "base/time.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendry {
namespace {

constexpr int kMaxResultLines = 10;
constexpr std::string_view kRule =
    "================================================================================\n";

// Keep only the last member of each repeated key, as a decoded map would, in every object
// of the tree; the values still to visit are kept on a list, not the call stack.
void dropRepeatedKeys(json::Value& root) {
  std::vector<json::Value*> pending = {&root};
  while (!pending.empty()) {
    json::Value& v = *pending.back();
    pending.pop_back();
    for (json::Value& e : v.as_array()) {
      pending.push_back(&e);
    }
    if (!v.is_object()) {
      continue;
    }
    json::Object& members = v.as_object();
    std::unordered_set<std::string_view> seen;
    std::vector<bool> last(members.size());
    for (size_t i = members.size(); i-- > 0;) {
      last[i] = seen.insert(members[i].first).second;
    }
    json::Object kept;
    kept.reserve(seen.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (last[i]) {
        kept.push_back(std::move(members[i]));
      }
    }
    members = std::move(kept);
    for (auto& [key, e] : members) {
      pending.push_back(&e);
    }
  }
}

// The tool input decoded and written again, indented under the "Input: " line.
std::string indentedInput(const std::string& input) {
  auto value = json::Parse(input);
  json::Value v = value ? std::move(*value) : json::Value::Null();
  dropRepeatedKeys(v);
  json::Writer w(json::WriterOptions{.indent = true, .prefix = "   "});
  w.WriteValue(v, true);
  return w.Take();
}

// Claude Code keeps what the user ran from the prompt (`!cmd`, slash commands) in a user
// message's text, between these tags: command lines and their output, never prose.
constexpr std::string_view kOutputTags[] = {"bash-input", "bash-stdout", "bash-stderr",
                                            "local-command-stdout", "local-command-stderr"};

// The output tag that opens at `line[lt]` (a "<"), or nothing.
std::string_view openingTagAt(std::string_view line, size_t lt) {
  std::string_view rest = line.substr(lt + 1);
  for (std::string_view tag : kOutputTags) {
    if (rest.starts_with(tag) && rest.substr(tag.size()).starts_with('>')) {
      return tag;
    }
  }
  return {};
}

// Follow the output tags along `line`, starting inside an output block whose closing tag is
// `close` (empty when outside one), and leave `close` as it stands at the line's end. Return
// whether any of the line lies inside a block.
bool walkOutputTags(std::string_view line, std::string& close) {
  bool inside = !close.empty();
  size_t at = 0;
  while (at < line.size()) {
    if (!close.empty()) {
      size_t end = line.find(close, at);
      if (end == std::string_view::npos) {
        break;
      }
      at = end + close.size();
      close.clear();
      continue;
    }
    size_t lt = line.find('<', at);
    if (lt == std::string_view::npos) {
      break;
    }
    std::string_view tag = openingTagAt(line, lt);
    at = lt + 1;
    if (!tag.empty()) {
      inside = true;
      close = fmt::format("</{}>", tag);
      at += tag.size() + 1;
    }
  }
  return inside;
}

// SGR codes of our own; the only escape sequences the text ever holds.
constexpr std::string_view kDim = "2";
constexpr std::string_view kUserRole = "1;32";
constexpr std::string_view kAssistantRole = "1;34";
constexpr std::string_view kTool = "1;36";
constexpr std::string_view kErrorLabel = "1;31";
constexpr std::string_view kBold = "1";

// Builds the text in a style: the log's text escaped when inert, prose wrapped, our labels
// framed in colour. With the plain style every call appends its text unchanged.
class Renderer {
 public:
  explicit Renderer(const TextStyle& style) : style_(style) {}

  // Text of ours (ASCII labels and punctuation).
  void Ours(std::string_view text) { out_ += text; }
  // Text of ours in colour `sgr`.
  void Styled(std::string_view sgr, std::string_view text) {
    open(sgr);
    out_ += text;
    close();
  }
  // Text from the log kept line for line (tool input and output, model names).
  void Log(std::string_view text) {
    if (style_.inert) {
      AppendEscapedControls(out_, text);
    } else {
      out_ += text;
    }
  }
  void StyledLog(std::string_view sgr, std::string_view text) {
    open(sgr);
    Log(text);
    close();
  }
  // Text from the log that people wrote or read as paragraphs: wrapped where the style says.
  void Prose(std::string_view text) {
    if (style_.width == 0) {
      Log(text);
      return;
    }
    std::string shown = style_.inert ? EscapeControls(text) : std::string(text);
    appendWrapped(shown);
  }
  std::string Take() { return std::move(out_); }

 private:
  void open(std::string_view sgr) {
    if (style_.color) {
      out_ += "\x1b[";
      out_ += sgr;
      out_ += 'm';
    }
  }
  void close() {
    if (style_.color) {
      out_ += "\x1b[0m";
    }
  }

  // Wrap each line of `text` on spaces to the width. Lines inside ``` fences, lines with
  // leading indentation (code, lists of paths, tables) or a tab (numbered listings), lines
  // of the output of commands the user ran (see kOutputTags) and lines that fit stay as
  // they are; a word wider than the line is kept whole on a line of its own.
  void appendWrapped(std::string_view text) {
    bool in_code = false;
    std::string output_close;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      std::string_view stripped = line;
      while (!stripped.empty() && stripped.front() == ' ') {
        stripped.remove_prefix(1);
      }
      bool fence = stripped.starts_with("```");
      if (fence) {
        in_code = !in_code;
      }
      bool output = walkOutputTags(line, output_close);
      if (fence || in_code || output || line.starts_with(' ') ||
          line.find('\t') != std::string_view::npos || DisplayColumns(line) <= style_.width) {
        out_ += line;
      } else {
        appendWrappedLine(line);
      }
      if (nl == std::string_view::npos) {
        break;
      }
      out_ += '\n';
      pos = nl + 1;
    }
  }

  void appendWrappedLine(std::string_view line) {
    size_t column = 0;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t space = line.find(' ', pos);
      std::string_view word =
          line.substr(pos, space == std::string_view::npos ? space : space - pos);
      pos = space == std::string_view::npos ? line.size() : space + 1;
      if (word.empty()) {
        continue;
      }
      size_t columns = DisplayColumns(word);
      if (column > 0 && column + 1 + columns > style_.width) {
        out_ += '\n';
        column = 0;
      }
      if (column > 0) {
        out_ += ' ';
        ++column;
      }
      out_ += word;
      column += columns;
    }
  }

  TextStyle style_;
  std::string out_;
};

// Cut `s` just before its `maxLines`-th line break and mark the cut with a line "...".
void appendTruncatedLines(Renderer& r, std::string_view s, int maxLines) {
  size_t pos = 0;
  for (int breaks = 0; breaks < maxLines; ++breaks) {
    const void* nl = std::memchr(s.data() + pos, '\n', s.size() - pos);
    if (nl == nullptr) {
      r.Log(s);
      return;
    }
    pos = static_cast<const char*>(nl) - s.data() + 1;
  }
  r.Log(s.substr(0, pos - 1));
  r.Ours("\n...");
}

void appendToolUse(Renderer& out, const TranscriptBlock& b, bool showToolInputs) {
  out.Ours("\n");
  out.StyledLog(kTool, "-> " + b.Name);
  if (showToolInputs && b.Input) {
    out.Ours("\n   ");
    out.Styled(kDim, "Input:");
    out.Ours(" ");
    out.Log(indentedInput(*b.Input));
  }
  if (!b.Result.empty()) {
    std::string_view r = b.Result;
    std::string cut;
    if (r.size() > kShownResultBytes && !showToolInputs) {
      cut.reserve(kShownResultBytes + 3);
      cut.append(r.substr(0, kShownResultBytes));
      cut += "...";
      r = cut;
    }
    if (b.Error) {
      out.Ours("\n   ");
      out.Styled(kErrorLabel, "ERROR:");
      out.Ours(" ");
      out.Log(r);
    } else {
      out.Ours("\n   ");
      out.Styled(kDim, "Result:");
      out.Ours(" ");
      appendTruncatedLines(out, r, kMaxResultLines);
    }
  }
  out.Ours("\n");
}

void appendHeading(Renderer& out, const TranscriptMessage& m, std::string_view role,
                   std::string_view sgr) {
  out.Ours("\n");
  out.Styled(kDim, "[" + FormatHHMMSS(m.Timestamp) + "]");
  out.Ours(" ");
  out.Styled(sgr, role);
  if (!m.Model.empty() && role == "ASSISTANT") {
    out.Ours(" ");
    out.StyledLog(kDim, "(" + m.Model + ")");
  }
  out.Ours(":\n");
}

}  // namespace

TextStyle TextStyleFor(int fd) {
  if (!IsTerminal(fd)) {
    return {};
  }
  return TextStyle{.inert = true, .color = ColorWanted(fd), .width = TerminalColumns(fd)};
}

std::string TranscriptToString(const Transcript& t, bool showToolInputs, bool showThinking,
                               const TextStyle& style) {
  Renderer out(style);
  for (const TranscriptMessage& m : t.Messages) {
    if (m.Role == "user") {
      appendHeading(out, m, "USER", kUserRole);
      for (const TranscriptBlock& b : m.Content) {
        if (b.Type == "text") {
          out.Prose(b.Text);
          out.Ours("\n");
        }
      }
    } else if (m.Role == "assistant") {
      appendHeading(out, m, "ASSISTANT", kAssistantRole);
      for (const TranscriptBlock& b : m.Content) {
        if (b.Type == "text") {
          out.Prose(b.Text);
          out.Ours("\n");
        } else if (b.Type == "thinking") {
          if (showThinking) {
            out.Ours("\n");
            out.Styled(kDim, "<thinking>");
            out.Ours("\n");
            out.Prose(b.Text);
            out.Ours("\n");
            out.Styled(kDim, "</thinking>");
            out.Ours("\n");
          } else {
            out.Styled(kDim, "[thinking...]");
            out.Ours("\n");
          }
        } else if (b.Type == "tool_use") {
          appendToolUse(out, b, showToolInputs);
        }
      }
    }
  }
  return out.Take();
}

std::string TranscriptHeader(const Transcript& t, const TextStyle& style) {
  Renderer out(style);
  TranscriptMetadata m = t.GetMetadata();
  out.Ours("\n");
  out.Ours(kRule);
  out.Styled(kBold, "SESSION: ");
  out.StyledLog(kBold, m.SessionID);
  out.Ours("\n");
  if (!m.FirstMessage.IsZero()) {
    out.Ours(fmt::format("DATE: {} - {} ({} min)\n", FormatDateHHMM(m.FirstMessage),
                         FormatHHMM(m.LastMessage), WholeMinutes(m.DurationNanos)));
  }
  out.Ours(fmt::format("MESSAGES: {}\n", m.MessageCount));
  out.Ours(kRule);
  return out.Take();
}

void PrintTranscript(std::FILE* out, const Transcript& t, bool showToolInputs, bool showThinking) {
  std::string text =
      TranscriptToString(t, showToolInputs, showThinking, TextStyleFor(::fileno(out)));
  std::fwrite(text.data(), 1, text.size(), out);
}

void PrintTranscriptWithHeader(std::FILE* out, const Transcript& t, bool showToolInputs,
                               bool showThinking) {
  TextStyle style = TextStyleFor(::fileno(out));
  std::string text = TranscriptHeader(t, style);
  text += TranscriptToString(t, showToolInputs, showThinking, style);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace wendry
