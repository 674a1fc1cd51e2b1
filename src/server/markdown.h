// A small Markdown-to-HTML renderer for text from logs and users: paragraphs, headings,
// emphasis, inline code, fenced code blocks, flat lists and links. Everything else is text,
// escaped: no raw HTML passes, and a link goes only to an http, https or mailto address.
#pragma once

#include <string>
#include <string_view>

namespace wendry::server {

// Return `markdown` as HTML. Headings of level N come out as level N + `heading_shift`
// (at most 6), so that a message's headings sit below the page's own.
std::string MarkdownToHTML(std::string_view markdown, int heading_shift = 0);

}  // namespace wendry::server
