// The dashboard's Markdown: what it renders, and that nothing from a log becomes markup of
// its own.
#include "server/markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace wendry::server {
namespace {

// Checks MarkdownToHTML by feeding it small inputs and comparing the whole returned string, so a
// changed newline, attribute order or escape fails a row just as a wrong tag does. One table
// covers ordinary forms and a second covers input that tries to bring in its own markup. A last
// test feeds very large inputs and checks little of the result, since finishing is the point. The
// tests share no state, and each row is a separate call.
TEST(Markdown, RendersTheCommonForms) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"paragraphs and line breaks", "one\ntwo\n\nthree", "<p>one<br>\ntwo</p>\n<p>three</p>\n"},
      {"heading shifted", "# Title\n### Small", "<h3>Title</h3>\n<h5>Small</h5>\n"},
      {"heading capped at 6", "###### Deep", "<h6>Deep</h6>\n"},
      {"no heading without a space", "#hashtag", "<p>#hashtag</p>\n"},
      {"emphasis", "**bold** and *it* and _it_",
       "<p><strong>bold</strong> and <em>it</em> and <em>it</em></p>\n"},
      {"snake_case stays", "call read_file_now", "<p>call read_file_now</p>\n"},
      {"nested emphasis", "**a *b* c**", "<p><strong>a <em>b</em> c</strong></p>\n"},
      {"unclosed markers are text", "2 * 3 and **x", "<p>2 * 3 and **x</p>\n"},
      {"inline code keeps markers", "`*x* <b>`", "<p><code>*x* &lt;b&gt;</code></p>\n"},
      {"double backticks", "``a ` b``", "<p><code>a ` b</code></p>\n"},
      {"fenced code", "```cpp\nint a = 1 < 2;\n\n  x\n```\nafter",
       "<pre><code>int a = 1 &lt; 2;\n\n  x\n</code></pre>\n<p>after</p>\n"},
      {"unclosed fence runs to the end", "~~~\ncode", "<pre><code>code\n</code></pre>\n"},
      {"bullet list", "- one\n- **two**\n  more\n\nafter",
       "<ul>\n<li>one</li>\n<li><strong>two</strong><br>\nmore</li>\n</ul>\n<p>after</p>\n"},
      {"ordered list", "1. a\n2) b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"rule", "a\n\n---\n", "<p>a</p>\n<hr>\n"},
      {"link", "see [the *docs*](https://example.com/a?b=1&c=2)",
       "<p>see <a href=\"https://example.com/a?b=1&amp;c=2\" rel=\"nofollow noopener "
       "noreferrer\">the <em>docs</em></a></p>\n"},
      {"mail link", "[me](MAILTO:a@b.c)",
       "<p><a href=\"MAILTO:a@b.c\" rel=\"nofollow noopener noreferrer\">me</a></p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is added to the heading level: with 2, `#` gives h3 and `###` gives h5.
    // The std::string makes this a comparison of characters, not of pointers, so renaming that row
    // silently drops its shift.
    EXPECT_EQ(MarkdownToHTML(c.in, c.name == std::string("heading shifted") ? 2 : 0), c.want);
  }
}

TEST(Markdown, HostileTextStaysText) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Refused link targets stay as their escaped source text, brackets included. An accepted target
  // ends at the first `)`, so in the quote row the href stops after `alert(1` and the last `)`
  // follows the link. An `&` is escaped even where it begins an entity, so `&lt;` is shown as
  // typed.
  const Case cases[] = {
      {"script", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"attribute break-out", "\"><img src=x onerror=alert(1)>",
       "<p>&quot;&gt;&lt;img src=x onerror=alert(1)&gt;</p>\n"},
      {"javascript link", "[click](javascript:alert(1))", "<p>[click](javascript:alert(1))</p>\n"},
      {"javascript in case", "[c](JaVaScRiPt:x)", "<p>[c](JaVaScRiPt:x)</p>\n"},
      {"data link", "[c](data:text/html,<b>)", "<p>[c](data:text/html,&lt;b&gt;)</p>\n"},
      {"quote in a link target", "[c](https://x/\"onmouseover=\"alert(1))",
       "<p><a href=\"https://x/&quot;onmouseover=&quot;alert(1\" rel=\"nofollow noopener "
       "noreferrer\">c</a>)</p>\n"},
      {"html in a heading", "# <img src=x>", "<h1>&lt;img src=x&gt;</h1>\n"},
      {"html in code", "```\n</code></pre><script>x</script>\n```",
       "<pre><code>&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;\n</code></pre>\n"},
      {"html in a list", "- <b onclick=x>", "<ul>\n<li>&lt;b onclick=x&gt;</li>\n</ul>\n"},
      {"entity", "&lt;script&gt;", "<p>&amp;lt;script&amp;gt;</p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkdownToHTML(c.in), c.want);
  }
}

// Text of markers that open nothing, and emphasis nested beyond reason, are rendered
// without a deep stack or time out of proportion.
TEST(Markdown, MarkersWithoutEndAreCheap) {
  // 20,000 rounds of 12 characters make 240,000 characters with 80,000 markers; searching the rest
  // of the text afresh for each one would be quadratic.
  std::string stars;
  for (int i = 0; i < 20000; ++i) {
    stars += "*a _b `c [d ";
  }
  std::string html = MarkdownToHTML(stars);
  // Each `*` and `_` here follows a space or starts the text, so none can close emphasis.
  EXPECT_EQ(html.find("<em>"), std::string::npos);
  // One level of recursion per marker pair could go tens of thousands of calls deep here.
  std::string nested(100000, '*');
  nested += "x";
  nested += std::string(100000, '*');
  EXPECT_FALSE(MarkdownToHTML(nested).empty());
}

}  // namespace
}  // namespace wendry::server
