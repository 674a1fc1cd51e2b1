/*
 * Renders transcript messages as HTML, appending to one string in message order. TranscriptHTML
 * writes an article for each message and picks the form of each block by its type; tool calls go
 * through toolHTML, which asks ToolArgument for the short text of the folded summary. Text from
 * the log is escaped where it is inserted, except Markdown, where the output of MarkdownToHTML
 * goes in as it comes. Nothing is kept between calls.
 */
#include "server/transcript_html.h"

#include "base/json.h"
#include "base/time.h"
#include "server/markdown.h"
#include "server/pages.h"

#include <fmt/core.h>

namespace wendry::server {
namespace {

constexpr size_t kArgumentBytes = 200;

// The member that says what a call of each tool is about, in order of preference.
struct ToolKey {
  std::string_view tool, member;
};
constexpr ToolKey kToolKeys[] = {
    {"Bash", "command"},        {"Read", "file_path"},     {"Edit", "file_path"},
    {"MultiEdit", "file_path"}, {"Write", "file_path"},    {"NotebookEdit", "notebook_path"},
    {"Grep", "pattern"},        {"Glob", "pattern"},       {"WebFetch", "url"},
    {"WebSearch", "query"},     {"Task", "description"},   {"Agent", "description"},
    {"TodoWrite", ""},          {"BashOutput", "bash_id"}, {"KillShell", "shell_id"},
};

// Cut `s` to at most `max` bytes without splitting a UTF-8 sequence, marking the cut.
std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) {
    return std::string(s);
  }
  size_t end = max;
  // s[end] is the first byte dropped. If it continues a sequence, the cut moves back to that
  // sequence's first byte: with `max` 200 and a two-byte character at 199 and 200, `end` becomes
  // 199.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(s.substr(0, end)) + "…";
}

// The first line of `s`, and whether there was more.
std::string firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? std::string(s) : std::string(s.substr(0, nl)) + " …";
}

std::string toolHTML(const TranscriptBlock& b) {
  std::string argument = b.Input ? ToolArgument(b.Name, *b.Input) : "";
  std::string html =
      fmt::format("<details class=\"tool\"><summary><b>{}</b>{}</summary>\n", EscapeHTML(b.Name),
                  argument.empty() ? "" : " <code>" + EscapeHTML(argument) + "</code>");
  if (b.Input) {
    std::string pretty = *b.Input;
    // Input that does not parse is shown as the log has it, so a malformed call still appears.
    if (json::Parse(*b.Input)) {
      // Indented for reading; the page escapes it as HTML, so the JSON escapes need not.
      json::WriterOptions options = json::Indented();
      options.escape_html = false;
      json::Writer w(options);
      w.Raw(*b.Input);
      pretty = w.Take();
    }
    html += "<pre><code>" + EscapeHTML(pretty) + "</code></pre>\n";
  }
  html += "</details>\n";
  // A failed call gets its block even when the result is empty, so the error stays visible; a call
  // with neither shows no result.
  if (!b.Result.empty() || b.Error) {
    html += fmt::format(
        "<details class=\"result{}\"><summary>{} <span class=\"muted\">{}</span></summary>"
        "<pre><code>{}</code></pre></details>\n",
        b.Error ? " error" : "", b.Error ? "Error" : "Result",
        EscapeHTML(cut(firstLine(b.Result), kArgumentBytes)), EscapeHTML(b.Result));
  }
  return html;
}

}  // namespace

std::string ToolArgument(std::string_view name, std::string_view input) {
  auto value = json::Parse(input);
  if (!value || !value->is_object()) {
    return "";
  }
  // Points into `value`, which must outlive it.
  const json::Value* found = nullptr;
  for (const ToolKey& k : kToolKeys) {
    if (k.tool == name) {
      found = k.member.empty() ? nullptr : value->Find(k.member);
      // A listed tool without its member as a string shows nothing; it does not fall back to
      // another member, which could pass for the main argument. A Bash call with only a
      // "description" gives "".
      if (found == nullptr || !found->is_string()) {
        return "";
      }
      break;
    }
  }
  // Reached with nothing found only for tools missing from the table, since the loop returns early
  // for listed ones.
  if (found == nullptr) {
    for (const auto& [key, member] : value->as_object()) {
      if (member.is_string()) {
        found = &member;
        break;
      }
    }
  }
  // The line is taken first and then cut, so a long text after a short first line costs none of
  // the 200 bytes.
  return found == nullptr ? "" : cut(firstLine(found->as_string()), kArgumentBytes);
}

std::string TranscriptHTML(std::span<const TranscriptMessage> messages, size_t first_index) {
  std::string html;
  for (size_t i = 0; i < messages.size(); ++i) {
    const TranscriptMessage& m = messages[i];
    // Any role other than "user" is headed as a reply and rendered as Markdown.
    const bool user = m.Role == "user";
    html += fmt::format("<article class=\"msg {}\" id=\"m{}\"><header><b>{}</b>",
                        EscapeHTML(m.Role), first_index + i, user ? "Prompt" : "Claude");
    if (!m.Timestamp.IsZero()) {
      html += fmt::format("<time datetime=\"{0}\">{1}</time>",
                          EscapeHTML(FormatRFC3339(m.Timestamp, true)),
                          EscapeHTML(FormatDateHHMM(m.Timestamp)));
    }
    if (!m.Model.empty()) {
      html += "<span>" + EscapeHTML(m.Model) + "</span>";
    }
    // The link uses the same number as the article's id: with `first_index` 50, the third message
    // is "m52" and links to "#m52". Pages of one transcript thus need the right `first_index` for
    // their links to hold.
    html += fmt::format(
        "<a href=\"#m{0}\" aria-label=\"Link to message {0}\">#{0}</a></header>"
        "<div class=\"body\">\n",
        first_index + i);
    for (const TranscriptBlock& b : m.Content) {
      // A block of a type not named here adds nothing to the page.
      if (b.Type == "text") {
        // A prompt is shown as typed; a reply is Markdown.
        html += user ? "<p class=\"prompt\">" + EscapeHTML(b.Text) + "</p>\n"
                     : MarkdownToHTML(b.Text, 2);
      } else if (b.Type == "thinking") {
        html += "<details class=\"thinking\"><summary>Thinking</summary>\n" +
                MarkdownToHTML(b.Text, 2) + "</details>\n";
      } else if (b.Type == "tool_use") {
        html += toolHTML(b);
      }
    }
    html += "</div></article>\n";
  }
  return html;
}

}  // namespace wendry::server
