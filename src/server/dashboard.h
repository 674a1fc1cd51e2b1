// What the dashboard's routes share: pages sent under the dashboard's policy, pages for a
// signed-in browser only, and forms posted within a session with its CSRF token.
#pragma once

#include "server/http.h"
#include "server/pages.h"
#include "server/router.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace wendry::server {

// Answer `status` with the page `html`, never cached, under the dashboard's policy.
void SendPage(Response& res, int status, std::string html);
// Answer 303 to `to`.
void Redirect(Response& res, const std::string& to);

// The fields of a form body or query.
using Form = std::map<std::string, std::string>;
// The value of field `name`, "" when absent.
std::string FormValue(const Form& form, const std::string& name);

// A handler that runs `action` for a browser signed in to a live session; any other gets the
// sign-in form.
using PageAction = std::function<void(const WebSession&, Request&, Response&)>;
Handler SignedInPage(Service& service, PageAction action);

// The most a form's body may hold, unless its route says otherwise.
inline constexpr size_t kFormBody = 4096;

// A route for a form posted within a live session that carries its CSRF token: `action`
// runs then; a form without the token is 403, one without a session goes to the sign-in. A
// body over `limit` bytes is 413.
using SessionAction =
    std::function<void(const WebSession&, const Form&, const Request&, Response&)>;
Route SessionForm(Service& service, SessionAction action, size_t limit = kFormBody);

// Make the browser forget its sign-in: the session cookie is cleared. The session's record
// is the caller's to delete.
void ClearSessionCookie(const Service& service, Response& res);

// The frame of a page of `session`: its user, its token for the sign-out form.
PageFrame FrameOf(const WebSession& session, std::string_view title, std::string_view section);

}  // namespace wendry::server
