#include "server/markdown.h"

#include "base/strings.h"
#include "server/pages.h"

#include <algorithm>
#include <vector>

namespace wendry::server {
namespace {

// Emphasis inside emphasis goes this deep; deeper markers stay text, so that the stack the
// renderer takes does not depend on its input.
constexpr int kMaxInlineDepth = 3;
// A code span, link or emphasis closes within this many bytes of where it opens, so that a
// text full of markers that open nothing takes time in proportion to its length.
constexpr size_t kMaxSpan = 4096;

// The part of `s` where what opens at `i` may close.
std::string_view window(std::string_view s, size_t i) {
  return s.substr(0, std::min(s.size(), i + kMaxSpan));
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `url` may be a link's target: http, https and mailto only, the scheme in any case.
bool safeURL(std::string_view url) {
  std::string lower = ToLowerASCII(url.substr(0, 8));
  return StartsWith(lower, "http://") || StartsWith(lower, "https://") ||
         StartsWith(lower, "mailto:");
}

void renderInline(std::string_view s, int depth, std::string& out);

// At `s[i]` a run of backticks: when a run as long closes it, write the code span and
// return the index after it; else return `i`.
size_t codeSpan(std::string_view whole, size_t i, std::string& out) {
  std::string_view s = window(whole, i);
  size_t n = 0;
  while (i + n < s.size() && s[i + n] == '`') {
    ++n;
  }
  std::string_view fence = s.substr(i, n);
  for (size_t at = s.find(fence, i + n); at != std::string_view::npos; at = s.find(fence, at + n)) {
    size_t end = at + n;
    if (end < s.size() && s[end] == '`') {  // a longer run does not close this one
      while (end < s.size() && s[end] == '`') {
        ++end;
      }
      at = end - n;
      continue;
    }
    out += "<code>" + EscapeHTML(s.substr(i + n, at - i - n)) + "</code>";
    return end;
  }
  return i;
}

// At `s[i]` == '[': a link [text](url) with a safe target is written and the index after it
// returned; else `i`.
size_t link(std::string_view whole, size_t i, int depth, std::string& out) {
  std::string_view s = window(whole, i);
  size_t close = s.find(']', i + 1);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') {
    return i;
  }
  size_t end = s.find(')', close + 2);
  if (end == std::string_view::npos) {
    return i;
  }
  std::string_view url = TrimSpace(s.substr(close + 2, end - close - 2));
  if (url.empty() || url.find_first_of(" \t\n") != std::string_view::npos || !safeURL(url)) {
    return i;
  }
  out += "<a href=\"" + EscapeHTML(url) + "\" rel=\"nofollow noopener noreferrer\">";
  renderInline(s.substr(i + 1, close - i - 1), depth + 1, out);
  out += "</a>";
  return end + 1;
}

// At `s[i]` a * or _ run of one or two: emphasis closed by the same run is written and the
// index after it returned; else `i`.
size_t emphasis(std::string_view whole, size_t i, int depth, std::string& out) {
  std::string_view s = window(whole, i);
  const char c = s[i];
  const size_t n = (i + 1 < s.size() && s[i + 1] == c) ? 2 : 1;
  // An underscore inside a word (snake_case) is no emphasis.
  if (c == '_' && i > 0 && isAlnum(s[i - 1])) {
    return i;
  }
  if (i + n >= s.size() || s[i + n] == ' ' || s[i + n] == '\n') {
    return i;
  }
  std::string_view marker = s.substr(i, n);
  for (size_t at = s.find(marker, i + n + 1); at != std::string_view::npos;
       at = s.find(marker, at + 1)) {
    if (s[at - 1] == ' ' || s[at - 1] == '\n') {
      continue;
    }
    if (c == '_' && at + n < s.size() && isAlnum(s[at + n])) {
      continue;
    }
    if (n == 1 && at + 1 < s.size() && s[at + 1] == c) {
      at += 1;  // part of a double marker
      continue;
    }
    const char* tag = n == 2 ? "strong" : "em";
    out += std::string("<") + tag + ">";
    renderInline(s.substr(i + n, at - i - n), depth + 1, out);
    out += std::string("</") + tag + ">";
    return at + n;
  }
  return i;
}

void renderInline(std::string_view s, int depth, std::string& out) {
  size_t text = 0;  // start of the plain text not yet written
  size_t i = 0;
  auto flush = [&](size_t upto) { out += EscapeHTML(s.substr(text, upto - text)); };
  while (i < s.size()) {
    const char c = s[i];
    size_t next = i;
    std::string piece;
    if (c == '`') {
      next = codeSpan(s, i, piece);
    } else if (depth < kMaxInlineDepth && c == '[') {
      next = link(s, i, depth, piece);
    } else if (depth < kMaxInlineDepth && (c == '*' || c == '_')) {
      next = emphasis(s, i, depth, piece);
    } else if (c == '\n') {
      flush(i);
      out += "<br>\n";
      text = ++i;
      continue;
    }
    if (next == i) {
      // A run of markers that opened nothing is text as a whole (so `**` does not become
      // an opening `*` for a later one).
      ++i;
      while (i < s.size() && s[i] == c && (c == '*' || c == '_' || c == '`')) {
        ++i;
      }
      continue;
    }
    flush(i);
    out += piece;
    text = i = next;
  }
  flush(s.size());
}

struct Line {
  std::string_view text;
  size_t indent = 0;      // leading spaces (a tab counts 4)
  std::string_view rest;  // after the indent
};

Line splitIndent(std::string_view text) {
  Line l{text, 0, text};
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    l.indent += text[i] == '\t' ? 4 : 1;
    ++i;
  }
  l.rest = text.substr(i);
  return l;
}

bool blank(const Line& l) {
  return TrimSpace(l.rest).empty();
}

// The fence that opens a code block ("```" or "~~~", or longer), "" when `l` opens none.
std::string_view fenceOf(const Line& l) {
  if (l.indent > 3 || l.rest.size() < 3 || (l.rest[0] != '`' && l.rest[0] != '~')) {
    return {};
  }
  size_t n = 0;
  while (n < l.rest.size() && l.rest[n] == l.rest[0]) {
    ++n;
  }
  return n >= 3 ? l.rest.substr(0, n) : std::string_view();
}

// The level of an ATX heading (1-6), 0 when `l` is none; `text` gets its text.
int headingOf(const Line& l, std::string_view& text) {
  if (l.indent > 3) {
    return 0;
  }
  size_t n = 0;
  while (n < l.rest.size() && l.rest[n] == '#') {
    ++n;
  }
  if (n == 0 || n > 6 || (n < l.rest.size() && l.rest[n] != ' ' && l.rest[n] != '\t')) {
    return 0;
  }
  text = TrimSpace(l.rest.substr(n));
  while (!text.empty() && text.back() == '#') {
    text.remove_suffix(1);
  }
  text = TrimSpace(text);
  return static_cast<int>(n);
}

// A list item's marker: 'u' for -, * or +, 'o' for "1." or "1)", 0 for none; `text` gets
// the item's text.
char listMarkerOf(const Line& l, std::string_view& text) {
  std::string_view r = l.rest;
  size_t n = 0;
  char kind = 0;
  if (!r.empty() && (r[0] == '-' || r[0] == '*' || r[0] == '+')) {
    n = 1;
    kind = 'u';
  } else {
    while (n < r.size() && n < 9 && r[n] >= '0' && r[n] <= '9') {
      ++n;
    }
    if (n == 0 || n >= r.size() || (r[n] != '.' && r[n] != ')')) {
      return 0;
    }
    ++n;
    kind = 'o';
  }
  if (n < r.size() && r[n] != ' ' && r[n] != '\t') {
    return 0;
  }
  text = TrimSpace(r.substr(n));
  return kind;
}

bool ruleLine(const Line& l) {
  std::string_view t = TrimSpace(l.rest);
  if (l.indent > 3 || t.size() < 3) {
    return false;
  }
  const char c = t[0];
  if (c != '-' && c != '*' && c != '_') {
    return false;
  }
  return std::all_of(t.begin(), t.end(), [c](char x) { return x == c || x == ' '; });
}

}  // namespace

std::string MarkdownToHTML(std::string_view markdown, int heading_shift) {
  std::vector<Line> lines;
  for (size_t start = 0; start <= markdown.size();) {
    size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) {
      end = markdown.size();
    }
    std::string_view text = markdown.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    lines.push_back(splitIndent(text));
    start = end + 1;
  }

  std::string out;
  std::string paragraph;  // lines of the open paragraph, joined by '\n'
  char list = 0;          // the kind of the open list
  std::string item;       // the open item's text
  auto closeParagraph = [&] {
    if (!paragraph.empty()) {
      out += "<p>";
      renderInline(paragraph, 0, out);
      out += "</p>\n";
      paragraph.clear();
    }
  };
  auto closeItem = [&] {
    if (list != 0) {
      out += "<li>";
      renderInline(item, 0, out);
      out += "</li>\n";
      item.clear();
    }
  };
  auto closeList = [&] {
    if (list != 0) {
      closeItem();
      out += list == 'u' ? "</ul>\n" : "</ol>\n";
      list = 0;
    }
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    std::string_view text;
    if (std::string_view fence = fenceOf(l); !fence.empty()) {
      closeParagraph();
      closeList();
      out += "<pre><code>";
      for (++i; i < lines.size(); ++i) {
        const Line& in = lines[i];
        if (in.indent <= 3 && StartsWith(in.rest, fence) &&
            TrimSpace(in.rest.substr(fence.size())).find_first_not_of(fence[0]) ==
                std::string_view::npos) {
          break;
        }
        out += EscapeHTML(in.text);
        out += '\n';
      }
      out += "</code></pre>\n";
      continue;
    }
    if (blank(l)) {
      closeParagraph();
      closeList();
      continue;
    }
    if (int level = headingOf(l, text); level > 0) {
      closeParagraph();
      closeList();
      level = std::min(level + heading_shift, 6);
      out += "<h" + std::to_string(level) + ">";
      renderInline(text, 0, out);
      out += "</h" + std::to_string(level) + ">\n";
      continue;
    }
    if (ruleLine(l)) {
      closeParagraph();
      closeList();
      out += "<hr>\n";
      continue;
    }
    if (char kind = listMarkerOf(l, text); kind != 0 && (list != 0 || paragraph.empty())) {
      closeParagraph();
      if (kind != list) {
        closeList();
        out += kind == 'u' ? "<ul>\n" : "<ol>\n";
        list = kind;
      } else {
        closeItem();
      }
      item = text;
      continue;
    }
    if (list != 0) {
      item += '\n';
      item += TrimSpace(l.rest);
      continue;
    }
    if (!paragraph.empty()) {
      paragraph += '\n';
    }
    paragraph += l.rest;
  }
  closeParagraph();
  closeList();
  return out;
}

}  // namespace wendry::server
