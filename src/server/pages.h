// The dashboard's HTML: one frame around every page (head, navigation, main), the sign-in
// form and the page where a user creates and revokes API keys. Every text from outside is
// escaped; every form carries the CSRF token it is given.
#pragma once

#include "server/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendry::server {

// Return `s` with &, <, >, " and ' as character references.
std::string EscapeHTML(std::string_view s);

// Where the dashboard's stylesheet is served, and its text.
inline constexpr char kStylesheetPath[] = "/dashboard/style.css";
std::string_view Stylesheet();

// The Content-Security-Policy of every dashboard page: nothing but the service's own
// stylesheet, forms posted only to the service, never framed.
inline constexpr char kDashboardPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// What the frame of a page shows around its main part. Without `user`, no navigation.
struct PageFrame {
  std::string_view title;  // plain text, escaped here
  const User* user = nullptr;
  std::string_view csrf;     // for the sign-out form
  std::string_view section;  // the navigation entry shown as current: "overview", "sessions"...
};

// Return the whole document: `frame` around `main_html`, which is HTML already escaped.
std::string RenderPage(const PageFrame& frame, std::string_view main_html);

// Return a hidden field carrying `csrf`, for every form of a signed-in page.
std::string CSRFField(std::string_view csrf);

// The sign-in form: an API key field and `csrf` in a hidden field; `error` shown when set.
std::string SignInPage(std::string_view csrf, std::string_view error);

// The keys page of `user`: `keys` with their names and a revoke button for each live one
// but `current_key` (the key of this sign-in, marked as such), a form for a new named key,
// and `new_key` shown once when set.
std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, int64_t current_key,
                     std::string_view csrf, std::string_view new_key, std::string_view message);

// A question before something is done for good, the way every page asks: the frame's
// title as heading, `question_html` (escaped already), and a form posted to `action` with
// `fields` and confirm=yes hidden in it, whose button says `button`, beside a link back to
// `back`.
struct ConfirmForm {
  std::string_view question_html;
  std::string_view action;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view button;
  std::string_view back;
  std::string_view back_label;
};
std::string ConfirmPage(const PageFrame& frame, const ConfirmForm& form);

// The question before a key is revoked: a form that revokes `key` for good, and a way back.
std::string ConfirmRevokePage(const User& user, const APIKeyInfo& key, std::string_view csrf);

// The suggestion inbox of `user`: pending suggestions first, each with accept and reject
// forms, then those decided; `message` shown when set.
std::string SuggestionsPage(const PageFrame& frame, const std::vector<Suggestion>& suggestions,
                            std::string_view message);

}  // namespace wendry::server
