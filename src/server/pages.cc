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

std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, std::string_view csrf,
                     std::string_view new_key, std::string_view message) {
  std::string page = kHead;
  page += "<h1>API keys of " + EscapeHTML(user.Name) + "</h1>\n";
  if (!message.empty()) {
    page += "<p role=\"status\">" + EscapeHTML(message) + "</p>\n";
  }
  if (!new_key.empty()) {
    page += "<p>Your new key, shown only now: <code id=\"new-key\">" + EscapeHTML(new_key) +
            "</code></p>\n<p>Give it to <code>wendry auth</code>.</p>\n";
  }
  page += "<table><tr><th>Key</th><th>Created</th><th>Status</th><th></th></tr>\n";
  for (const APIKeyInfo& k : keys) {
    page +=
        fmt::format("<tr><td><code>{}…</code></td><td>{}</td><td>{}</td><td>", EscapeHTML(k.Prefix),
                    EscapeHTML(FormatRFC3339(k.CreatedAt, true)), k.Revoked ? "revoked" : "active");
    if (!k.Revoked) {
      page += fmt::format(
          "<form method=\"post\" action=\"/dashboard/keys/revoke\">{}"
          "<input type=\"hidden\" name=\"key_id\" value=\"{}\">"
          "<button type=\"submit\">Revoke</button></form>",
          csrfField(csrf), k.ID);
    }
    page += "</td></tr>\n";
  }
  page += "</table>\n<form method=\"post\" action=\"/dashboard/keys\">" + csrfField(csrf) +
          "<button type=\"submit\">Create a new key</button></form>\n"
          "<form method=\"post\" action=\"/dashboard/logout\">" +
          csrfField(csrf) + "<button type=\"submit\">Sign out</button></form>\n";
  return page + kFoot;
}

}  // namespace wendry::server
