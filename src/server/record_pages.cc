/*
 * Builds the HTML of the dashboard pages for projects, rules, posts and the account from records
 * the caller has already loaded, then passes each body to RenderPage with the caller's frame.
 * Nothing here reads or writes storage: links and forms lead to /dashboard paths, and every form
 * carries frame.csrf through CSRFField. Text from records passes through EscapeHTML and ids
 * through QueryEscape on their way into markup, while the results of CSRFField, MarkdownToHTML and
 * the local helpers are already markup and go in as they are. TagsText and ParseTags convert tags
 * to and from the comma-separated text of the post form.
 */
#include "server/record_pages.h"

#include "base/strings.h"
#include "base/time.h"
#include "server/markdown.h"
#include "server/session_pages.h"

#include <fmt/core.h>

namespace wendry::server {
namespace {

std::string notice(std::string_view error) {
  return error.empty() ? "" : "<p class=\"alert\" role=\"alert\">" + EscapeHTML(error) + "</p>\n";
}

// A form posted to `action` whose button asks before anything is deleted.
std::string deleteButton(std::string_view action, std::string_view csrf) {
  // A form rather than a link, because deletion has to be a POST that carries the token; a plain
  // link would send a GET. `action` is escaped here, so callers pass a bare path.
  return fmt::format(
      "<form class=\"inline\" method=\"post\" action=\"{}\">{}"
      "<button class=\"danger\" type=\"submit\">Delete…</button></form>",
      EscapeHTML(action), CSRFField(csrf));
}

// The pointers are borrowed and must be non-null and outlive the call. An empty list gives a
// sentence in place of an empty <ul>.
std::string ruleList(const std::vector<const Rule*>& rules, std::string_view csrf) {
  if (rules.empty()) {
    return "<p class=\"muted\">No rules.</p>\n";
  }
  std::string html = "<ul class=\"rules\">\n";
  for (const Rule* r : rules) {
    const std::string id = QueryEscape(r->ID);
    // The "r-" id is the anchor that the Cancel link of RuleEditPage jumps to, so the two have to
    // change together. fmt does not parse inserted values again, so braces in a rule's text come
    // out unchanged.
    html += fmt::format(
        "<li id=\"r-{0}\"><p class=\"prompt\">{1}</p><p class=\"actions\">"
        "<a href=\"/dashboard/rules/{0}\">Edit</a> {2}</p></li>\n",
        id, EscapeHTML(r->Content), deleteButton("/dashboard/rules/" + id + "/delete", csrf));
  }
  return html + "</ul>\n";
}

std::string postMeta(const Post& p) {
  std::string meta = p.IsDraft ? "<span class=\"tag\">draft</span>" : "published";
  meta += " · " + EscapeHTML(FormatDateHHMM(p.CreatedAt));
  // Absent tags and an empty list are treated alike; without the second test an empty list would
  // leave a separator dangling at the end.
  if (p.Tags && !p.Tags->empty()) {
    meta += " ·";
    for (const std::string& tag : *p.Tags) {
      meta += " <span class=\"tag\">" + EscapeHTML(tag) + "</span>";
    }
  }
  return meta;
}

}  // namespace

std::string TagsText(const std::optional<std::vector<std::string>>& tags) {
  return tags ? Join(*tags, ", ") : "";
}

// Splits at commas, trims each piece and drops the blank ones; order and duplicates are kept. For
// "a, ,b," the pieces are "a", a blank that is skipped, and "b", giving {a, b}. A tag that itself
// contains a comma does not survive the trip through TagsText and back: it returns as two.
std::vector<std::string> ParseTags(std::string_view text) {
  std::vector<std::string> tags;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view tag = TrimSpace(text.substr(0, comma));
    if (!tag.empty()) {
      tags.emplace_back(tag);
    }
    // The npos test ends the loop after the last piece: npos + 1 wraps to 0, so substr would
    // return the same text again and the loop would never finish.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return tags;
}

std::string ProjectsPage(const PageFrame& frame, const std::vector<Project>& projects,
                         const std::vector<Rule>& rules) {
  std::string html = "<h1>Projects and rules</h1>\n";
  // Picks the rules of one project in their given order, scanning the whole list on each call. The
  // pointers refer into `rules`, which must not change while they are in use. A rule whose
  // ProjectID matches none of the ids asked for below appears in no section.
  auto of = [&rules](std::string_view project_id) {
    std::vector<const Rule*> picked;
    for (const Rule& r : rules) {
      if (r.ProjectID == project_id) {
        picked.push_back(&r);
      }
    }
    return picked;
  };
  html += "<section aria-labelledby=\"global\"><h2 id=\"global\">Global rules</h2>\n" +
          ruleList(of(""), frame.csrf) + "</section>\n";
  if (projects.empty()) {
    html +=
        "<p class=\"muted\">No projects yet: <code>wendry project NAME --create</code> "
        "makes one.</p>\n";
  }
  for (const Project& p : projects) {
    const std::string id = QueryEscape(p.ID);
    html += fmt::format("<section aria-labelledby=\"p-{0}\"><h2 id=\"p-{0}\">{1}</h2>\n", id,
                        EscapeHTML(p.Name));
    html += ruleList(of(p.ID), frame.csrf) + "</section>\n";
  }
  return RenderPage(frame, html);
}

// The textarea shows `content`, not rule.Content, so a caller can hand back text that was just
// submitted together with its error. `rule` supplies only the id.
std::string RuleEditPage(const PageFrame& frame, const Rule& rule, std::string_view content,
                         std::string_view error) {
  std::string html = "<h1>Edit a rule</h1>\n" + notice(error);
  html += fmt::format(
      "<form method=\"post\" action=\"/dashboard/rules/{}\">{}"
      "<p><label for=\"content\">Rule</label><br>"
      "<textarea class=\"short\" id=\"content\" name=\"content\" required maxlength=\"16384\">"
      "{}</textarea></p><p><button type=\"submit\">Save</button> "
      "<a href=\"/dashboard/projects#r-{}\">Cancel</a></p></form>\n",
      QueryEscape(rule.ID), CSRFField(frame.csrf), EscapeHTML(content), QueryEscape(rule.ID));
  return RenderPage(frame, html);
}

std::string PostsPage(const PageFrame& frame, const std::vector<Post>& posts) {
  std::string html = "<h1>Posts</h1>\n";
  // Returns early so that the table header is not drawn above zero rows.
  if (posts.empty()) {
    html +=
        "<p class=\"muted\">No posts yet: the blog command of <code>wendry</code> writes "
        "them from a session.</p>\n";
    return RenderPage(frame, html);
  }
  html +=
      "<div class=\"table\"><table><tr><th>Title</th><th>Status</th><th>Date</th>"
      "<th>Tags</th></tr>\n";
  for (const Post& p : posts) {
    html += fmt::format(
        "<tr><td><a href=\"/dashboard/posts/{}\">{}</a></td><td>{}</td><td>{}</td><td>{}</td>"
        "</tr>\n",
        QueryEscape(p.ID), EscapeHTML(p.Title), p.IsDraft ? "draft" : "published",
        EscapeHTML(FormatDateHHMM(p.CreatedAt)), EscapeHTML(TagsText(p.Tags)));
  }
  return RenderPage(frame, html + "</table></div>\n");
}

std::string PostPage(const PageFrame& frame, const Post& post) {
  const std::string id = QueryEscape(post.ID);
  std::string html = "<h1>" + EscapeHTML(post.Title) + "</h1>\n";
  html += "<p class=\"muted\">" + postMeta(post) + "</p>\n";
  html += fmt::format("<p class=\"actions\"><a href=\"/dashboard/posts/{}/edit\">Edit</a> {}</p>\n",
                      id, deleteButton("/dashboard/posts/" + id + "/delete", frame.csrf));
  if (!post.Excerpt.empty()) {
    html += "<p class=\"excerpt\">" + EscapeHTML(post.Excerpt) + "</p>\n";
  }
  // The Markdown result is already HTML; escaping it like the title and excerpt would show its
  // tags as text.
  html += "<article class=\"post\">" + MarkdownToHTML(post.Content, 1) + "</article>\n";
  return RenderPage(frame, html);
}

// All fields are filled from `post`, so to keep unsaved edits across an error or a preview the
// caller must pass a Post that holds the submitted values.
std::string PostEditPage(const PageFrame& frame, const Post& post, std::string_view error,
                         bool preview) {
  const std::string id = QueryEscape(post.ID);
  std::string html = "<h1>Edit a post</h1>\n" + notice(error);
  // Both buttons submit the same form, and only the pressed one sends its "action" value. Preview
  // comes first, which makes it the default button when Enter is pressed in a text input. An
  // unticked checkbox sends nothing, so a missing "draft" field means the box was clear.
  html += fmt::format(
      "<form class=\"editor\" method=\"post\" action=\"/dashboard/posts/{0}\">{1}"
      "<p><label for=\"title\">Title</label><br><input type=\"text\" id=\"title\" name=\"title\" "
      "value=\"{2}\" required maxlength=\"500\"></p>"
      "<p><label for=\"content\">Content (Markdown)</label><br>"
      "<textarea id=\"content\" name=\"content\">{3}</textarea></p>"
      "<p><label for=\"excerpt\">Excerpt</label><br>"
      "<textarea class=\"short\" id=\"excerpt\" name=\"excerpt\">{4}</textarea></p>"
      "<p><label for=\"tags\">Tags, separated by commas</label><br>"
      "<input type=\"text\" id=\"tags\" name=\"tags\" value=\"{5}\"></p>"
      "<p><label><input type=\"checkbox\" name=\"draft\" value=\"1\"{6}> Draft</label></p>"
      "<p><button type=\"submit\" name=\"action\" value=\"preview\">Preview</button> "
      "<button type=\"submit\" name=\"action\" value=\"save\">Save</button> "
      "<a href=\"/dashboard/posts/{0}\">Cancel</a></p></form>\n",
      id, CSRFField(frame.csrf), EscapeHTML(post.Title), EscapeHTML(post.Content),
      EscapeHTML(post.Excerpt), EscapeHTML(TagsText(post.Tags)), post.IsDraft ? " checked" : "");
  if (preview) {
    html += "<section class=\"preview\" aria-labelledby=\"preview\"><h2 id=\"preview\">Preview: " +
            EscapeHTML(post.Title) + "</h2>\n<article class=\"post\">" +
            MarkdownToHTML(post.Content, 2) + "</article></section>\n";
  }
  return RenderPage(frame, html);
}

std::string AccountPage(const PageFrame& frame, std::string_view error) {
  // Escaped once here and used twice below; escaping again would turn "&amp;" into "&amp;amp;".
  // With no user in the frame the name is empty and the page still renders.
  const std::string name = frame.user != nullptr ? EscapeHTML(frame.user->Name) : "";
  std::string html = "<h1>Account of " + name + "</h1>\n" + notice(error);
  html +=
      "<section aria-labelledby=\"export\"><h2 id=\"export\">Download everything</h2>\n"
      "<p>One <code>.tar.gz</code> archive: every log you synced, as it was uploaded, under "
      "<code>sessions/</code>, and your account, keys (names and prefixes), projects, rules, "
      "suggestions, posts, skills, agents and sessions as JSON.</p>\n"
      "<p><a class=\"button\" href=\"/dashboard/account/export\" download>Download the "
      "archive</a></p></section>\n";
  html += fmt::format(
      "<section aria-labelledby=\"delete\"><h2 id=\"delete\">Delete the account</h2>\n"
      "<p>Everything goes, for good: your logs, sessions, projects, rules, suggestions, posts, "
      "skills, agents and keys. Every program that uses one of your keys is refused from then "
      "on.</p>\n"
      "<form method=\"post\" action=\"/dashboard/account/delete\">{}"
      "<p><label for=\"confirm\">To confirm, type your user name, <b>{}</b></label><br>"
      "<input type=\"text\" id=\"confirm\" name=\"confirm\" autocomplete=\"off\" "
      "autocapitalize=\"off\" spellcheck=\"false\" required></p>"
      "<p><button class=\"danger\" type=\"submit\">Delete the account and everything in it"
      "</button></p></form></section>\n",
      CSRFField(frame.csrf), name);
  return RenderPage(frame, html);
}

}  // namespace wendry::server
