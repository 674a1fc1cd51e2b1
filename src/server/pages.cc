#include "server/pages.h"

#include "base/time.h"

#include <fmt/core.h>

namespace wendry::server {
namespace {

constexpr char kHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Wendry: API keys</title>"
    "<style>body{font-family:sans-serif;max-width:48em;margin:2em auto}"
    "td,th{padding:.2em .8em;text-align:left}code{background:#eee;padding:.2em}</style>"
    "</head><body>\n";
constexpr char kFoot[] = "</body></html>\n";

std::string csrfField(std::string_view csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + EscapeHTML(csrf) + "\">";
}

// A key as a person tells it apart: its prefix, and its name when it has one.
std::string keyLabel(const APIKeyInfo& k) {
  std::string label = "<code>" + EscapeHTML(k.Prefix) + "…</code>";
  if (!k.Name.empty()) {
    label += " (" + EscapeHTML(k.Name) + ")";
  }
  return label;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SignInPage(std::string_view csrf, std::string_view error) {
  std::string page = kHead;
  page += "<h1>Sign in</h1>\n";
  if (!error.empty()) {
    page += "<p role=\"alert\">" + EscapeHTML(error) + "</p>\n";
  }
  page += "<form method=\"post\" action=\"/dashboard/login\">" + csrfField(csrf) +
          "<label>API key <input type=\"password\" name=\"api_key\" autocomplete=\"off\" required>"
          "</label> <button type=\"submit\">Sign in</button></form>\n"
          "<p>An administrator gives you your first key with <code>wendry-server user "
          "add</code>.</p>\n";
  return page + kFoot;
}

std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, int64_t current_key,
                     std::string_view csrf, std::string_view new_key, std::string_view message) {
  std::string page = kHead;
  page += "<h1>API keys of " + EscapeHTML(user.Name) + "</h1>\n";
  if (!message.empty()) {
    page += "<p role=\"status\">" + EscapeHTML(message) + "</p>\n";
  }
  if (!new_key.empty()) {
    page += "<p>Your new key, shown only now: <code id=\"new-key\">" + EscapeHTML(new_key) +
            "</code></p>\n<p>Give it to <code>wendry auth</code>.</p>\n";
  }
  page += "<table><tr><th>Key</th><th>Name</th><th>Created</th><th>Status</th><th></th></tr>\n";
  for (const APIKeyInfo& k : keys) {
    page +=
        fmt::format("<tr><td><code>{}…</code></td><td>{}</td><td>{}</td><td>{}</td><td>",
                    EscapeHTML(k.Prefix), EscapeHTML(k.Name),
                    EscapeHTML(FormatRFC3339(k.CreatedAt, true)), k.Revoked ? "revoked" : "active");
    if (k.ID == current_key) {
      // Revoking it would end this sign-in; the page says so instead of offering it.
      page += "this sign-in";
    } else if (!k.Revoked) {
      page += fmt::format(
          "<form method=\"post\" action=\"/dashboard/keys/revoke\">{}"
          "<input type=\"hidden\" name=\"key_id\" value=\"{}\">"
          "<button type=\"submit\">Revoke…</button></form>",
          csrfField(csrf), k.ID);
    }
    page += "</td></tr>\n";
  }
  page += "</table>\n<form method=\"post\" action=\"/dashboard/keys\">" + csrfField(csrf) +
          "<label>Name <input name=\"name\" maxlength=\"100\" placeholder=\"laptop\"></label> "
          "<button type=\"submit\">Create a new key</button></form>\n"
          "<form method=\"post\" action=\"/dashboard/logout\">" +
          csrfField(csrf) + "<button type=\"submit\">Sign out</button></form>\n";
  return page + kFoot;
}

std::string ConfirmRevokePage(const User& user, const APIKeyInfo& key, std::string_view csrf) {
  std::string page = kHead;
  page += "<h1>API keys of " + EscapeHTML(user.Name) + "</h1>\n";
  page += "<p>Revoke key " + keyLabel(key) +
          "? Every program that uses it is refused from now on; this can't be undone.</p>\n";
  page += fmt::format(
      "<form method=\"post\" action=\"/dashboard/keys/revoke\">{}"
      "<input type=\"hidden\" name=\"key_id\" value=\"{}\">"
      "<input type=\"hidden\" name=\"confirm\" value=\"yes\">"
      "<button type=\"submit\">Revoke the key</button> <a href=\"/dashboard/keys\">Keep it</a>"
      "</form>\n",
      csrfField(csrf), key.ID);
  return page + kFoot;
}

}  // namespace wendry::server
