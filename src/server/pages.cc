/*
 * Builds the dashboard's pages as strings, keeping no state between calls. Each page function
 * assembles its main part, escaping text as it goes in, and passes it to RenderPage, directly or
 * through ConfirmPage, which adds the head, navigation and closing tags. RenderPage inserts that
 * main part as it is, so whatever a page function forgets to escape reaches the browser raw. The
 * forms that change something post back under /dashboard with the CSRF token handed in by the
 * caller.
 */
#include "server/pages.h"

#include "base/time.h"

#include <fmt/core.h>

namespace wendry::server {
namespace {

// The navigation, in order: section, address, label.
struct NavEntry {
  std::string_view section, href, label;
};
// RenderPage compares each section with PageFrame::section to mark the current link, so the
// strings that callers pass must match these. A section found nowhere here leaves no link marked.
constexpr NavEntry kNav[] = {
    {"overview", "/dashboard", "Overview"},
    {"sessions", "/dashboard/sessions", "Sessions"},
    {"projects", "/dashboard/projects", "Projects"},
    {"posts", "/dashboard/posts", "Posts"},
    {"suggestions", "/dashboard/suggestions", "Suggestions"},
    {"keys", "/dashboard/keys", "Keys"},
    {"account", "/dashboard/account", "Account"},
};

// A key as a person tells it apart: its prefix, and its name when it has one.
std::string keyLabel(const APIKeyInfo& k) {
  // The result is finished HTML, so callers must not escape it again. Prefix "ab12" with the name
  // "laptop" reads: ab12… (laptop).
  std::string label = "<code>" + EscapeHTML(k.Prefix) + "…</code>";
  if (!k.Name.empty()) {
    label += " (" + EscapeHTML(k.Name) + ")";
  }
  return label;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  // A lower bound only, as each replaced character grows: "a<b" goes from 3 characters to 6.
  out.reserve(s.size());
  // One pass that never rereads its output, so an ampersand it writes isn't escaped again. A
  // second call on the result would do that and show the references as text. Bytes of multi-byte
  // UTF-8 characters match no case and pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Both quote characters are replaced because callers also put the result inside quoted
      // attributes.
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CSRFField(std::string_view csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + EscapeHTML(csrf) + "\">";
}

std::string RenderPage(const PageFrame& frame, std::string_view main_html) {
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\">"
      "<title>{} · Wendry</title><link rel=\"stylesheet\" href=\"{}\"></head>\n<body>"
      "<a class=\"skip\" href=\"#main\">Skip to content</a>\n"
      "<header class=\"top\"><nav aria-label=\"Dashboard\">"
      "<a class=\"brand\" href=\"/dashboard\">Wendry</a>",
      EscapeHTML(frame.title), kStylesheetPath);
  // A frame with a user needs its csrf as well, for the sign-out form. Without a user both the
  // links and that form are left out.
  if (frame.user != nullptr) {
    page += "<ul>";
    for (const NavEntry& e : kNav) {
      // The entries are constants from kNav, so they go in unescaped.
      page += fmt::format("<li><a href=\"{}\"{}>{}</a></li>", e.href,
                          e.section == frame.section ? " aria-current=\"page\"" : "", e.label);
    }
    page += fmt::format(
        "</ul><span class=\"who\"><span>Signed in as <b id=\"user\">{}</b></span>"
        "<form class=\"inline\" method=\"post\" action=\"/dashboard/logout\">{}"
        "<button type=\"submit\">Sign out</button></form></span>",
        EscapeHTML(frame.user->Name), CSRFField(frame.csrf));
  }
  page += "</nav></header>\n<main id=\"main\" tabindex=\"-1\">\n";
  // Not escaped here, as it is markup already.
  page += main_html;
  page += "</main>\n</body></html>\n";
  return page;
}

std::string SignInPage(std::string_view csrf, std::string_view error) {
  std::string main = "<h1>Sign in</h1>\n";
  if (!error.empty()) {
    main += "<p class=\"alert\" role=\"alert\">" + EscapeHTML(error) + "</p>\n";
  }
  main += "<form method=\"post\" action=\"/dashboard/login\">" + CSRFField(csrf) +
          "<p><label for=\"api_key\">API key</label><br>"
          "<input type=\"password\" id=\"api_key\" name=\"api_key\" autocomplete=\"off\" "
          "required size=\"40\"></p><p><button type=\"submit\">Sign in</button></p></form>\n"
          "<p class=\"muted\">An administrator gives you your first key with "
          "<code>wendry-server user add</code>.</p>\n";
  // The token went into the sign-in form above; the frame's csrf can stay empty, since without a
  // user no sign-out form is drawn.
  return RenderPage({.title = "Sign in", .user = nullptr, .csrf = {}, .section = {}}, main);
}

std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, int64_t current_key,
                     std::string_view csrf, std::string_view new_key, std::string_view message) {
  std::string main = "<h1>API keys of " + EscapeHTML(user.Name) + "</h1>\n";
  if (!message.empty()) {
    main += "<p class=\"notice\" role=\"status\">" + EscapeHTML(message) + "</p>\n";
  }
  // The caller passes the full key only right after creating it; the table below shows just
  // prefixes.
  if (!new_key.empty()) {
    main += "<p class=\"notice\">Your new key, shown only now: <code id=\"new-key\">" +
            EscapeHTML(new_key) + "</code></p>\n<p>Give it to <code>wendry auth</code>.</p>\n";
  }
  main +=
      "<div class=\"table\"><table><tr><th>Key</th><th>Name</th><th>Created</th><th>Status</th>"
      "<th><span class=\"muted\">Action</span></th></tr>\n";
  for (const APIKeyInfo& k : keys) {
    main += fmt::format("<tr><td><code>{}…</code></td><td>{}</td><td>{}</td><td>{}</td><td>",
                        EscapeHTML(k.Prefix), EscapeHTML(k.Name),
                        EscapeHTML(FormatRFC3339(k.CreatedAt, true)),
                        k.Revoked ? "revoked" : "active");
    // Tested before Revoked, so the key of this sign-in never gets a button, whatever its state.
    if (k.ID == current_key) {
      // Revoking it would end this sign-in; the page says so instead of offering it.
      main += "this sign-in";
    } else if (!k.Revoked) {
      // Sends key_id without a confirm field. The form of ConfirmRevokePage posts to the same
      // address with confirm=yes, which is what tells the two requests apart.
      main += fmt::format(
          "<form method=\"post\" action=\"/dashboard/keys/revoke\">{}"
          "<input type=\"hidden\" name=\"key_id\" value=\"{}\">"
          "<button type=\"submit\">Revoke…</button></form>",
          CSRFField(csrf), k.ID);
    }
    main += "</td></tr>\n";
  }
  main += "</table></div>\n<form method=\"post\" action=\"/dashboard/keys\">" + CSRFField(csrf) +
          "<p><label>Name <input name=\"name\" maxlength=\"100\" placeholder=\"laptop\"></label> "
          "<button type=\"submit\">Create a new key</button></p></form>\n";
  return RenderPage({.title = "API keys", .user = &user, .csrf = csrf, .section = "keys"}, main);
}

std::string SuggestionsPage(const PageFrame& frame, const std::vector<Suggestion>& suggestions,
                            std::string_view message) {
  std::string main = "<h1>Suggestions</h1>\n";
  if (!message.empty()) {
    main += "<p class=\"notice\" role=\"status\">" + EscapeHTML(message) + "</p>\n";
  }
  // Two buffers split the list in one pass and keep the given order within each group: pending A,
  // accepted B, pending C come out as A, C, then B under "Decided".
  std::string pending, decided;
  for (const Suggestion& s : suggestions) {
    // The article and its body stay open here; both branches on the status below must close them.
    std::string item = fmt::format(
        "<article class=\"msg\" id=\"s-{0}\"><header><b>{1}</b><time>{2}</time></header>"
        "<div class=\"body\"><p class=\"prompt\">{3}</p>",
        EscapeHTML(s.ID), s.ProjectID.empty() ? "Global" : "Project " + EscapeHTML(s.ProjectID),
        EscapeHTML(FormatDateHHMM(s.CreatedAt)), EscapeHTML(s.Instruction));
    if (!s.Reasoning.empty()) {
      item += "<p class=\"muted\">" + EscapeHTML(s.Reasoning) + "</p>";
    }
    // Any other status counts as decided: it is shown as text and gets no forms.
    if (s.Status == "pending") {
      for (const char* action : {"accept", "reject"}) {
        item += fmt::format(
            "<form class=\"inline\" method=\"post\" action=\"/dashboard/suggestions/{}/{}\">{}"
            "<button type=\"submit\">{}</button></form> ",
            EscapeHTML(s.ID), action, CSRFField(frame.csrf),
            action == std::string_view("accept") ? "Accept as a rule" : "Reject");
      }
      pending += item + "</div></article>\n";
    } else {
      decided += item + "<p class=\"muted\">" + EscapeHTML(s.Status) + "</p></div></article>\n";
    }
  }
  // Says that nothing waits even when decided suggestions follow.
  main += pending.empty() ? "<p class=\"muted\">No suggestion waits for you.</p>\n" : pending;
  if (!decided.empty()) {
    main += "<h2>Decided</h2>\n" + decided;
  }
  return RenderPage(frame, main);
}

std::string ConfirmPage(const PageFrame& frame, const ConfirmForm& form) {
  std::string main = "<h1>" + EscapeHTML(frame.title) + "</h1>\n<p>";
  // Goes in raw, so the caller must have escaped it.
  main += form.question_html;
  main += "</p>\n<form method=\"post\" action=\"" + EscapeHTML(form.action) + "\">" +
          CSRFField(frame.csrf);
  for (const auto& [name, value] : form.fields) {
    main += fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", EscapeHTML(name),
                        EscapeHTML(value));
  }
  // The confirm field exists only in this form, so a request carrying it comes after the question
  // was shown. Going back is a plain link and submits nothing.
  main += fmt::format(
      "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"
      "<button class=\"danger\" type=\"submit\">{}</button> <a href=\"{}\">{}</a></form>\n",
      EscapeHTML(form.button), EscapeHTML(form.back), EscapeHTML(form.back_label));
  return RenderPage(frame, main);
}

std::string ConfirmRevokePage(const User& user, const APIKeyInfo& key, std::string_view csrf) {
  // ConfirmForm holds only a view of this text, so the string must live until ConfirmPage returns.
  // keyLabel has already escaped its parts.
  const std::string question = "Revoke key " + keyLabel(key) +
                               "? Every program that uses it is refused from now on; this "
                               "can't be undone.";
  // Address and key_id match the revoke form in KeysPage; ConfirmPage adds the confirm field.
  return ConfirmPage(
      {.title = "Revoke a key", .user = &user, .csrf = csrf, .section = "keys"},
      {.question_html = question,
       .action = "/dashboard/keys/revoke",
       .fields = {{"key_id", std::to_string(key.ID)}},
       .button = "Revoke the key",
       .back = "/dashboard/keys",
       .back_label = "Keep it"});
}

}  // namespace wendry::server
