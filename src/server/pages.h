// The dashboard's HTML: the sign-in form and the page where a user creates and revokes API
// keys. Every text from outside is escaped; every form carries the CSRF token it is given.
#pragma once

#include "server/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// Return `s` with &, <, >, " and ' as character references.
std::string EscapeHTML(std::string_view s);

// The sign-in form: an API key field and `csrf` in a hidden field; `error` shown when set.
std::string SignInPage(std::string_view csrf, std::string_view error);

// The keys page of `user`: `keys` with their names and a revoke button for each live one
// but `current_key` (the key of this sign-in, marked as such), a form for a new named key,
// and `new_key` shown once when set.
std::string KeysPage(const User& user, const std::vector<APIKeyInfo>& keys, int64_t current_key,
                     std::string_view csrf, std::string_view new_key, std::string_view message);

// The question before a key is revoked: a form that revokes `key` for good, and a way back.
std::string ConfirmRevokePage(const User& user, const APIKeyInfo& key, std::string_view csrf);

}  // namespace wendry::server
