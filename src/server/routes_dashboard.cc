// The dashboard's sign-in and key page: sign in with an API key, then create named keys and
// revoke keys (after a confirmation, and never the key of the sign-in itself). The session
// lives in an HttpOnly, SameSite=Strict cookie kept by its digest and ends when the key it
// was signed in with is revoked; every form, sign-in included, carries a CSRF token that
// must match.
#include "base/strings.h"
#include "base/time.h"
#include "server/accounts.h"
#include "server/crypto.h"
#include "server/dashboard.h"
#include "server/pages.h"
#include "server/routes.h"

#include <charconv>
#include <map>
#include <string>

namespace wendry::server {
namespace {

constexpr char kSessionCookie[] = "wendry_session";
// Holds the sign-in form's token while there is no session yet to keep one.
constexpr char kLoginCookie[] = "wendry_login";
// 43200 seconds, used both for the stored session's expiry and for the cookie's Max-Age, so the
// two run out together.
constexpr int64_t kSessionSeconds = 12 * 3600;

// Return the value of cookie `name` in the request's Cookie header, "" when absent.
std::string cookie(const Request& req, std::string_view name) {
  std::string header = req.Header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view part = TrimSpace(rest.substr(0, end));
    // Without a further ";" the rest becomes empty, which ends the loop after this part.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first "=" splits, so a value may hold more of them: "a=1; wendry_session=x=y" gives
    // "x=y". If a name occurs twice, the first one counts.
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
  }
  return "";
}

// The value goes in unescaped, so it must hold no ";" or control characters; the callers here pass
// random hex or nothing. A max_age of 0 makes the browser drop the cookie.
std::string cookieHeader(const Service& service, std::string_view name, std::string_view value,
                         int64_t max_age) {
  std::string header =
      std::string(name) + "=" + std::string(value) +
      "; Path=/dashboard; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
  // Browsers may refuse a Secure cookie that arrives over plain HTTP, and then a sign-in would not
  // last, so the attribute depends on the public address.
  if (StartsWith(service.config.public_url, "https://")) {
    header += "; Secure";
  }
  return header;
}

}  // namespace

void SendPage(Response& res, int status, std::string html) {
  res.status = status;
  // The pages hold the user's records and form tokens, and one shows a new API key, so no cache
  // may keep a copy.
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Frame-Options", "DENY");
  res.headers.Set("Content-Security-Policy", kDashboardPolicy);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Referrer-Policy", "same-origin");
  res.SetContent(std::move(html), "text/html; charset=utf-8");
}

void Redirect(Response& res, const std::string& to) {
  // 303 makes the browser fetch the target with GET, also after a POST, so a reload does not send
  // the form again.
  res.status = 303;
  res.headers.Set("Location", to);
  res.headers.Set("Cache-Control", "no-store");
}

namespace {

// Each showing makes a new token and puts it in both the cookie and the form, where the login
// handler compares them. A form left open for over an hour, or one whose cookie a second sign-in
// page has replaced, is therefore answered 403.
void showSignIn(Service& service, Response& res, int status, std::string_view error) {
  std::string csrf = RandomHex(32);
  res.headers.Add("Set-Cookie", cookieHeader(service, kLoginCookie, csrf, 3600));
  SendPage(res, status, SignInPage(csrf, error));
}

// The session of the request's cookie, if it is live.
std::optional<WebSession> currentSession(Service& service, Request& req, Response& res) {
  std::string token = cookie(req, kSessionCookie);
  // An overlong value is dropped before it costs a hash and a query.
  if (token.empty() || token.size() > 128) {
    return std::nullopt;
  }
  auto session = service.store.FindWebSession(HashKey(token), Now().unix_seconds);
  if (!session) {
    // A failed lookup also returns nullopt, but with the error already in the response. Callers
    // must check res.status before they take nullopt to mean signed out, or they would write a
    // second answer over the error.
    SendInternalError(service, res, "find session", session.error());
    return std::nullopt;
  }
  if (*session) {
    req.user_id = (*session)->Owner.ID;
  }
  return *session;
}

void showKeys(Service& service, const WebSession& session, Response& res, std::string_view new_key,
              std::string_view message, int status = 200) {
  auto keys = service.store.ListKeys(session.Owner.ID);
  if (!keys) {
    return SendInternalError(service, res, "list keys", keys.error());
  }
  SendPage(res, status,
           KeysPage(session.Owner, *keys, session.KeyID, session.CSRFToken, new_key, message));
}

}  // namespace

// An absent field and an empty one both read as "", so callers cannot tell them apart.
std::string FormValue(const Form& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Wraps a form's action so that it runs only with a live session and a matching token, in that
// order, since the token to compare with is stored in the session. The handler keeps a reference
// to `service`, which must outlive the router.
Route SessionForm(Service& service, SessionAction action, size_t limit) {
  auto handle = [&service, action = std::move(action)](Request& req, Response& res) {
    Form form = ParseForm(req.body);
    auto session = currentSession(service, req, res);
    if (res.status >= 500) {
      return;
    }
    if (!session) {
      // The keys page shows the sign-in form when there is no session; what the form held is lost.
      return Redirect(res, "/dashboard/keys");
    }
    std::string csrf = FormValue(form, "csrf");
    if (csrf.empty() || !ConstantTimeEqual(csrf, session->CSRFToken)) {
      return SendError(res, 403, "invalid form token");
    }
    action(*session, form, req, res);
  };
  return Route{.before_body = {}, .handle = std::move(handle), .body_limit = limit};
}

// Name and path must equal those the cookie was set with, or the browser keeps the old one. This
// affects only the browser; the stored session has to be deleted separately, as logout does.
void ClearSessionCookie(const Service& service, Response& res) {
  res.headers.Add("Set-Cookie", cookieHeader(service, kSessionCookie, "", 0));
}

// The GET counterpart of SessionForm: without a session the sign-in form appears at the page's own
// address. After signing in the user lands on /dashboard, not on the page first asked for.
Handler SignedInPage(Service& service, PageAction action) {
  return [&service, action = std::move(action)](Request& req, Response& res) {
    auto session = currentSession(service, req, res);
    if (res.status >= 500) {
      return;
    }
    if (!session) {
      return showSignIn(service, res, 200, "");
    }
    action(*session, req, res);
  };
}

// The frame points to session.Owner, so the session must outlive it.
PageFrame FrameOf(const WebSession& session, std::string_view title, std::string_view section) {
  return PageFrame{
      .title = title, .user = &session.Owner, .csrf = session.CSRFToken, .section = section};
}

namespace {

void showSuggestions(Service& service, const WebSession& session, Response& res,
                     std::string_view message) {
  auto suggestions = service.store.ListSuggestions(session.Owner.ID);
  if (!suggestions) {
    return SendInternalError(service, res, "list suggestions", suggestions.error());
  }
  SendPage(res, 200,
           SuggestionsPage(FrameOf(session, "Suggestions", "suggestions"), *suggestions, message));
}


}  // namespace

void AddDashboardRoutes(Router& router, Service& service) {
  router.Get("/dashboard/suggestions",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               showSuggestions(service, session, res, "");
             }));
  router.Add(
      "POST", "/dashboard/suggestions/([^/]{1,64})/accept",
      SessionForm(service, [&service](const WebSession& session, const Form&, const Request& req,
                                      Response& res) {
        // Filled in by the store; the page needs only the outcome.
        Rule rule;
        // On false the response already holds the error, so nothing more may be written to it.
        if (AnswerSuggestionDecision(service,
                    service.store.AcceptSuggestion(session.Owner.ID, req.captures[0], rule), res)) {
          showSuggestions(service, session, res, "Accepted: it is a rule now.");
        }
      }));
  router.Add(
      "POST", "/dashboard/suggestions/([^/]{1,64})/reject",
      SessionForm(service, [&service](const WebSession& session, const Form&, const Request& req,
                                      Response& res) {
        Suggestion s;
        if (AnswerSuggestionDecision(service, service.store.RejectSuggestion(session.Owner.ID, req.captures[0], s),
                    res)) {
          showSuggestions(service, session, res, "Rejected.");
        }
      }));

  // A browser that opens the service's address lands on the dashboard; a program that asks
  // for JSON gets the JSON answer any unknown address gets.
  router.Get("/", [](const Request& req, Response& res) {
    std::string accept = req.Header("Accept");
    if (accept.find("application/json") != std::string::npos &&
        accept.find("text/html") == std::string::npos) {
      return SendError(res, 404, "not found");
    }
    Redirect(res, "/dashboard");
  });

  router.Get(kStylesheetPath, [](const Request&, Response& res) {
    res.status = 200;
    // Browsers may keep the stylesheet but must ask again before using it, so a changed one shows
    // at once.
    res.headers.Set("Cache-Control", "no-cache");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.SetContent(std::string(Stylesheet()), "text/css; charset=utf-8");
  });

  router.Get("/dashboard/keys", [&service](Request& req, Response& res) {
    auto session = currentSession(service, req, res);
    if (res.status >= 500) {
      return;
    }
    if (!session) {
      return showSignIn(service, res, 200, "");
    }
    showKeys(service, *session, res, "", "");
  });

  // Not a SessionForm, because no session exists yet. The form token is checked before the key,
  // and a session is created only after both pass.
  auto login = [&service](const Request& req, Response& res) {
    Form form = ParseForm(req.body);
    // The sign-in form's token, against the cookie set with the form: a page elsewhere
    // cannot sign the browser in to an account of its choosing.
    std::string expected = cookie(req, kLoginCookie);
    std::string csrf = FormValue(form, "csrf");
    // Without the empty test, a request with neither cookie nor field would compare "" with "" and
    // pass.
    if (expected.empty() || !ConstantTimeEqual(csrf, expected)) {
      return SendError(res, 403, "invalid form token");
    }
    auto user = Authenticate(service.store, FormValue(form, "api_key"));
    // The outer result fails when the lookup itself breaks; an empty inner value means the key was
    // not accepted, and the form is shown again with a fresh token.
    if (!user) {
      return SendInternalError(service, res, "authenticate", user.error());
    }
    if (!*user) {
      return showSignIn(service, res, 401, "That API key is not valid.");
    }
    // Two separate random values are made: this one goes to the browser, while the one passed to
    // CreateWebSession below is the token that the session's forms must carry.
    std::string token = RandomHex(32);
    if (auto r =
            service.store.CreateWebSession(HashKey(token), (*user)->Owner.ID, (*user)->KeyID,
                                           RandomHex(32), Now().unix_seconds + kSessionSeconds);
        !r) {
      return SendInternalError(service, res, "create session", r.error());
    }
    res.headers.Add("Set-Cookie", cookieHeader(service, kSessionCookie, token, kSessionSeconds));
    Redirect(res, "/dashboard");
  };
  router.Add("POST", "/dashboard/login",
             Route{.before_body = {}, .handle = std::move(login), .body_limit = kFormBody});

  router.Add("POST", "/dashboard/keys",
             SessionForm(service, [&service](const WebSession& session, const Form& form,
                                             const Request&, Response& res) {
               // TrimSpace gives a view into FormValue's temporary string, so it is copied before
               // the statement ends.
               std::string name(TrimSpace(FormValue(form, "name")));
               if (!IsValidKeyName(name)) {
                 return showKeys(service, session, res, "",
                                 "Key names are at most 100 bytes, without control characters.",
                                 400);
               }
               auto key = IssueKey(service.store, session.Owner.ID, name);
               if (!key) {
                 return SendInternalError(service, res, "issue key", key.error());
               }
               // The new key is shown in the answer to the POST itself; a redirect would need
               // somewhere to carry it.
               showKeys(service, session, res, key->Key, "");
             }));

  router.Add(
      "POST", "/dashboard/keys/revoke",
      SessionForm(service, [&service](const WebSession& session, const Form& form,
                                      const Request&, Response& res) {
        std::string text = FormValue(form, "key_id");
        int64_t id = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The end test refuses trailing text such as "12x"; an empty field or a number too large
        // for int64_t sets ec.
        if (ec != std::errc() || end != text.data() + text.size()) {
          return SendError(res, 400, "key_id: expected a number");
        }
        // Revoking the key of this sign-in would end it mid-way; the page says what to do.
        if (id == session.KeyID) {
          return showKeys(service, session, res, "",
                          "That is the key you signed in with. Sign out and sign in with "
                          "another key to revoke it.",
                          409);
        }
        // The revoke button asks first; the page it shows sends the form again, confirmed.
        if (FormValue(form, "confirm") != "yes") {
          auto keys = service.store.ListKeys(session.Owner.ID);
          if (!keys) {
            return SendInternalError(service, res, "list keys", keys.error());
          }
          // Looks only among the user's own keys, and a revoked key gets the same 404 as an
          // unknown one. Nothing is changed on this path.
          for (const APIKeyInfo& k : *keys) {
            if (k.ID == id && !k.Revoked) {
              return SendPage(res, 200, ConfirmRevokePage(session.Owner, k, session.CSRFToken));
            }
          }
          return SendError(res, 404, "no such active key");
        }
        auto change = service.store.RevokeKey(session.Owner.ID, id);
        if (!change) {
          return SendInternalError(service, res, "revoke key", change.error());
        }
        // The confirmed form skips the lookup above, so a key that is gone by now shows up only
        // here.
        if (*change == Change::kNotFound) {
          return SendError(res, 404, "no such active key");
        }
        showKeys(service, session, res, "", "Key " + std::to_string(id) + " revoked.");
      }));

  router.Add("POST", "/dashboard/logout",
              SessionForm(service, [&service](const WebSession&, const Form&,
                                              const Request& req, Response& res) {
                // The stored session goes first: if that fails, the browser still has its cookie
                // and the user can sign out again.
                if (auto r = service.store.DeleteWebSession(HashKey(cookie(req, kSessionCookie)));
                    !r) {
                  return SendInternalError(service, res, "end session", r.error());
                }
                ClearSessionCookie(service, res);
                Redirect(res, "/dashboard/keys");
              }));
}

}  // namespace wendry::server
