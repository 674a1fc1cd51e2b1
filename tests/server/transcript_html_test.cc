// A session's messages as the dashboard shows them: what each tool call's summary names, and
// text from a log that tries to become markup.
#include "server/transcript_html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendry::server {
namespace {

// Each tool is summed up by one member of its JSON input, wherever it stands: Edit gives file_path
// although old_string comes first, and Grep gives pattern rather than path. For mcp__x__y the
// number n is passed over and the string after it is taken.
TEST(TranscriptHTML, ToolArgumentNamesWhatTheCallIsAbout) {
  struct Case {
    const char* tool;
    std::string input, want;
  };
  // Input with nothing fit to show gives an empty string: a command that is a number, a list,
  // null, or text that is not JSON. When more lines follow the first, a space and an ellipsis
  // stand for them; a value cut for length, such as 300 letters cut to 200, gets the ellipsis
  // without the space.
  const Case cases[] = {
      {"Bash", R"({"description":"list","command":"ls -la\nmore"})", "ls -la …"},
      {"Read", R"({"file_path":"/src/a.cc","limit":5})", "/src/a.cc"},
      {"Edit", R"({"old_string":"x","file_path":"/b.h"})", "/b.h"},
      {"Grep", R"({"path":"src","pattern":"TODO\\("})", R"(TODO\()"},
      {"WebFetch", R"({"url":"https://example.com","prompt":"p"})", "https://example.com"},
      {"Bash", R"({"command":5})", ""},
      {"TodoWrite", R"({"todos":[]})", ""},
      {"mcp__x__y", R"({"n":1,"query":"first text"})", "first text"},
      {"Bash", "not json", ""},
      {"Bash", "null", ""},
      {"Write", R"({"file_path":")" + std::string(300, 'a') + R"("})", std::string(200, 'a') + "…"},
      // A cut never splits a character: "é" is two bytes across the 200th.
      {"Write", R"({"file_path":")" + std::string(199, 'a') + "é\"}", std::string(199, 'a') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.substr(0, 40));
    EXPECT_EQ(ToolArgument(c.tool, c.input), c.want);
  }
}

TEST(TranscriptHTML, FoldsToolsAndThinkingAndEscapesTheLog) {
  std::vector<TranscriptMessage> messages(2);
  messages[0].Role = "user";
  // A user's text is escaped but not rendered as Markdown, so its asterisks must come out as
  // typed.
  messages[0].Content.push_back(
      {.Type = "text", .Text = "<script>alert(1)</script>\n**not bold**"});
  messages[1].Role = "assistant";
  messages[1].Model = "<i>model</i>";
  messages[1].Content.push_back({.Type = "thinking", .Text = "secret <b>plan</b>"});
  // An assistant's text is rendered as Markdown: the bold becomes a strong element, while the link
  // with a javascript address stays plain text.
  messages[1].Content.push_back({.Type = "text", .Text = "Done: **ok** [x](javascript:alert(1))"});
  messages[1].Content.push_back({.Type = "tool_use",
                                 .Name = "Bash\"><img src=x>",
                                 .Input = R"({"command":"\"><img src=x onerror=alert(1)>"})",
                                 .Result = "</pre><script>r</script>",
                                 .Error = true});
  // The second argument numbers the first message, so the two get the ids m40 and m41.
  const std::string html = TranscriptHTML(messages, 40);

  // These are narrow on purpose: the page writes its own <b> around a tool's name, and the word
  // javascript may stay as visible text, only not in an href.
  for (const char* hostile : {"<script", "<img", "<b>plan", "<i>model", "href=\"javascript"}) {
    EXPECT_EQ(html.find(hostile), std::string::npos) << hostile << "\n" << html;
  }
  // Without these, a page that dropped the log's text altogether would pass the loop above.
  const char* wanted[] = {
      "<article class=\"msg user\" id=\"m40\">",
      "<article class=\"msg assistant\" id=\"m41\">",
      "<p class=\"prompt\">&lt;script&gt;alert(1)&lt;/script&gt;\n**not bold**</p>",
      "<details class=\"thinking\"><summary>Thinking</summary>\n<p>secret "
      "&lt;b&gt;plan&lt;/b&gt;</p>",
      "<p>Done: <strong>ok</strong> [x](javascript:alert(1))</p>",
      "<summary><b>Bash&quot;&gt;&lt;img src=x&gt;</b> <code>&quot;&gt;&lt;img src=x "
      "onerror=alert(1)&gt;</code></summary>",
      "<details class=\"result error\"><summary>Error",
      "<pre><code>&lt;/pre&gt;&lt;script&gt;r&lt;/script&gt;</code></pre>",
      "<span>&lt;i&gt;model&lt;/i&gt;</span>",
  };
  for (const char* want : wanted) {
    EXPECT_NE(html.find(want), std::string::npos) << want << "\n" << html;
  }
}

}  // namespace
}  // namespace wendry::server
