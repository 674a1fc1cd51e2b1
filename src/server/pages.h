// The dashboard's HTML: the sign-in form and the page where a user creates and revokes API
// keys. Every text from outside is escaped; every form carries the CSRF token it is given.
#pragma once

#include "server/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Return `s` with &, <, >, " and ' as character references.
std::string EscapeHTML(std::string_view s);

// The sign-in form: an API key field and `csrf` in a hidden field; `error` shown when set.
std::string SignInPage(std::string_view csrf, std::string_view error);

// The keys page of `user`: `keys` with a revoke form for each live one, a form for a new
// key, and `new_key` shown once when set.
std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, std::string_view csrf,
                     std::string_view new_key, std::string_view message);

}  // namespace wendry::server
