// The dashboard's pages of a user's records: projects and rules (a rule edited or deleted),
// posts (read, edited with a preview rendered here, deleted), and the account (its archive
// downloaded, everything deleted). Deleting asks first; every change is a form that carries
// the session's CSRF token, and another user's id is not found.
#include "server/account_export.h"
#include "server/accounts.h"
#include "server/crypto.h"
#include "server/dashboard.h"
#include "server/record_pages.h"
#include "server/records.h"
#include "server/routes.h"
#include "server/session_pages.h"

namespace wendry::server {
namespace {

// Browsers send a textarea's line breaks as CR LF; texts are kept with LF alone.
std::string withoutCR(std::string_view text) {
  // Each CR goes, not just one before an LF: "a\r\nb" comes out as "a\nb", and a lone CR vanishes
  // too. The result is never longer than the input, so the one reserve is enough.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// Both lists are read before anything is sent, so a failed read answers with an error alone and
// never with half a page.
void projects(Service& service, const WebSession& session, Response& res) {
  auto projects = service.store.ListProjects(session.Owner.ID);
  if (!projects) {
    return SendInternalError(service, res, "list projects", projects.error());
  }
  auto rules = service.store.ListAllRules(session.Owner.ID);
  if (!rules) {
    return SendInternalError(service, res, "list rules", rules.error());
  }
  SendPage(res, 200,
           ProjectsPage(FrameOf(session, "Projects and rules", "projects"), *projects, *rules));
}

// The user's rule named in the path; answers 404 (or 500) and returns nothing otherwise.
std::optional<Rule> findRule(Service& service, const WebSession& session, const Request& req,
                             Response& res) {
  // The rule is looked for among the owner's rules only, so another user's id ends in the same 404
  // as an id that doesn't exist.
  auto rules = service.store.ListAllRules(session.Owner.ID);
  if (!rules) {
    SendInternalError(service, res, "list rules", rules.error());
    return std::nullopt;
  }
  for (Rule& r : *rules) {
    // captures[0] is the first group of the route's pattern, so a route that leads here must
    // capture the id first.
    if (r.ID == req.captures[0]) {
      // r refers into the local list, which is dropped on return, so the rule can be moved out
      // instead of copied.
      return std::move(r);
    }
  }
  SendError(res, 404, "rule not found");
  return std::nullopt;
}

// Text that fails the check never reaches the store: the editor comes back with status 400, the
// reason and the text as it was typed. Text that passes goes to the store without a lookup first.
void saveRule(Service& service, const WebSession& session, const Form& form, const Request& req,
              Response& res) {
  // The CRs go before the check, so that the text checked is the very text stored.
  const std::string content = withoutCR(FormValue(form, "content"));
  if (auto valid = CheckRuleContent(content); !valid) {
    // The stored rule is needed here only to fill the page. If it isn't found, findRule has
    // already answered, and sending anything more would write a second response.
    auto rule = findRule(service, session, req, res);
    if (rule) {
      // The page is given `content`, not the rule's stored text; otherwise a refused edit would
      // lose what the user typed.
      SendPage(res, 400,
               RuleEditPage(FrameOf(session, "Edit a rule", "projects"), *rule, content,
                            valid.error().message));
    }
    return;
  }
  Rule rule;
  auto change = service.store.UpdateRule(session.Owner.ID, req.captures[0], content, rule);
  if (!change) {
    return SendInternalError(service, res, "update rule", change.error());
  }
  // This covers an id that isn't the user's as well as a rule deleted while its editor was open.
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "rule not found");
  }
  // The fragment points at the rule's own place in the list: for the id "abc" the address ends in
  // "#r-abc". Since the POST is answered with a redirect, reloading the list doesn't send the form
  // again.
  Redirect(res, "/dashboard/projects#r-" + QueryEscape(rule.ID));
}

// One route serves both steps. A form without confirm=yes deletes nothing and gets the question,
// whose action is this same path; only confirm=yes goes on to the store.
void deleteRule(Service& service, const WebSession& session, const Form& form, const Request& req,
                Response& res) {
  if (FormValue(form, "confirm") != "yes") {
    auto rule = findRule(service, session, req, res);
    if (!rule) {
      return;
    }
    // The question is passed on as HTML, with markup of its own, so the rule's text has to be
    // escaped: a "<" in a rule must show as a character and not open an element.
    const std::string question =
        "Delete the rule <q>" + EscapeHTML(rule->Content) + "</q>? This can't be undone.";
    return SendPage(res, 200,
                    ConfirmPage(FrameOf(session, "Delete a rule", "projects"),
                                {.question_html = question,
                                 .action = "/dashboard/rules/" + QueryEscape(rule->ID) + "/delete",
                                 .fields = {},
                                 .button = "Delete the rule",
                                 .back = "/dashboard/projects",
                                 .back_label = "Keep it"}));
  }
  // The second step doesn't look the rule up again. If it was deleted between the question and the
  // answer, the store says kNotFound and the user gets a 404.
  auto change = service.store.DeleteRule(session.Owner.ID, req.captures[0]);
  if (!change) {
    return SendInternalError(service, res, "delete rule", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "rule not found");
  }
  Redirect(res, "/dashboard/projects");
}

// The user's post named in the path; answers 404 (or 500) and returns nothing otherwise.
std::optional<Post> findPost(Service& service, const WebSession& session, const Request& req,
                             Response& res) {
  // The answer has two layers: the outer one fails when the store does, the inner one is empty
  // when this user has no such post. They must be tested in that order, as the inner one exists
  // only if the outer succeeded.
  auto post = service.store.GetPost(session.Owner.ID, req.captures[0]);
  if (!post) {
    SendInternalError(service, res, "get post", post.error());
    return std::nullopt;
  }
  if (!*post) {
    SendError(res, 404, "post not found");
    return std::nullopt;
  }
  // The first * opens the result and the second the optional inside it; the post is moved out
  // because both end here.
  return std::move(**post);
}

// The editor's form: "Preview" shows it again with the content rendered below; "Save"
// stores it and goes to the post.
void savePost(Service& service, const WebSession& session, const Form& form, const Request& req,
              Response& res) {
  // The post is loaded even for a save, because the editor page needs a whole Post, including what
  // the form doesn't send, such as its ID. It also turns a wrong id into a 404 before the form is
  // looked at.
  auto post = findPost(service, session, req, res);
  if (!post) {
    return;
  }
  // All five members are set from the form, so a save replaces each of them. The API's PATCH fills
  // the same type but may leave members unset.
  PostChange change;
  change.Title = std::string(TrimSpace(FormValue(form, "title")));
  change.Content = withoutCR(FormValue(form, "content"));
  change.Excerpt = withoutCR(FormValue(form, "excerpt"));
  change.Tags = ParseTags(FormValue(form, "tags"));
  // Anything but "1" counts as not a draft, a form without the field included; browsers leave an
  // unticked checkbox out of what they send.
  change.IsDraft = FormValue(form, "draft") == "1";
  // The form's values are laid over the loaded copy in memory only. The pages sent below therefore
  // show what was typed, while the stored post stays as it was until UpdatePost.
  post->Title = *change.Title;
  post->Content = *change.Content;
  post->Excerpt = *change.Excerpt;
  post->Tags = change.Tags;
  post->IsDraft = *change.IsDraft;
  const PageFrame frame = FrameOf(session, "Edit a post", "posts");
  // The check comes before the action is read, so a preview obeys the same rules as a save. A
  // refused form comes back with its message and without the rendered preview.
  if (auto valid = CheckPostChange(change); !valid) {
    return SendPage(res, 400, PostEditPage(frame, *post, valid.error().message, false));
  }
  // Only the exact value "save" stores the post. Any other action is taken as a preview, so an
  // unexpected form can't overwrite anything.
  if (FormValue(form, "action") != "save") {
    return SendPage(res, 200, PostEditPage(frame, *post, "", true));
  }
  Post saved;
  auto done = service.store.UpdatePost(session.Owner.ID, req.captures[0], change, saved);
  if (!done) {
    return SendInternalError(service, res, "update post", done.error());
  }
  // findPost saw the post a moment ago, but another request may have deleted it since.
  if (*done == Change::kNotFound) {
    return SendError(res, 404, "post not found");
  }
  Redirect(res, "/dashboard/posts/" + QueryEscape(saved.ID));
}

// Works in two steps like deleteRule: without confirm=yes it only asks, and the question's form
// comes back to this same route.
void deletePost(Service& service, const WebSession& session, const Form& form, const Request& req,
                Response& res) {
  if (FormValue(form, "confirm") != "yes") {
    auto post = findPost(service, session, req, res);
    if (!post) {
      return;
    }
    // The escaped id serves twice, in the form's action and in the link back. "Keep it" returns to
    // the post itself, not to the list.
    const std::string id = QueryEscape(post->ID);
    const std::string question =
        "Delete the post <q>" + EscapeHTML(post->Title) + "</q>? This can't be undone.";
    return SendPage(res, 200,
                    ConfirmPage(FrameOf(session, "Delete a post", "posts"),
                                {.question_html = question,
                                 .action = "/dashboard/posts/" + id + "/delete",
                                 .fields = {},
                                 .button = "Delete the post",
                                 .back = "/dashboard/posts/" + id,
                                 .back_label = "Keep it"}));
  }
  // The owner's id goes along with the post's, so confirming with another user's id finds nothing
  // to delete.
  auto change = service.store.DeletePost(session.Owner.ID, req.captures[0]);
  if (!change) {
    return SendInternalError(service, res, "delete post", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "post not found");
  }
  Redirect(res, "/dashboard/posts");
}

// The same rule as DELETE /api/account: the account's own name, typed, says that this
// account is meant.
void deleteAccount(Service& service, const WebSession& session, const Form& form, Response& res) {
  // The comparison is exact, with no trimming or change of case here: for the user "ann", both
  // "Ann" and "ann " are refused and nothing is deleted.
  if (FormValue(form, "confirm") != session.Owner.Name) {
    return SendPage(res, 400,
                    AccountPage(FrameOf(session, "Account", "account"),
                                "The name typed is not your user name: nothing was deleted."));
  }
  // The account comes from the session and not from the form, so a user can name only their own.
  // The cookie is cleared only after this has succeeded; a failure leaves the user signed in and
  // able to try again.
  auto change = RemoveAccount(service.store, service.blobs, session.Owner.ID);
  if (!change) {
    return SendInternalError(service, res, "delete account", change.error());
  }
  // The account may already be gone, for instance through the same request sent twice.
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "account not found");
  }
  // The account's sessions went with it; the browser forgets its cookie too.
  ClearSessionCookie(service, res);
  Redirect(res, "/dashboard/keys");
}

}  // namespace

// The GET routes are wrapped in SignedInPage and the POST routes in SessionForm, so a handler
// always has a session whose owner it can pass to the store. The lambdas hold `service` by
// reference, so it must outlive the router.
void AddDashboardRecordRoutes(Router& router, Service& service) {
  router.Get("/dashboard/projects",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               projects(service, session, res);
             }));
  // An id is 1 to 64 characters without a slash, so "abc/delete" can't be taken for an id and is
  // left to the route that ends in /delete.
  router.Get(
      "/dashboard/rules/([^/]{1,64})",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        // No else is needed: when findRule returns nothing, it has already sent the 404 or 500.
        if (auto rule = findRule(service, session, req, res)) {
          SendPage(
              res, 200,
              RuleEditPage(FrameOf(session, "Edit a rule", "projects"), *rule, rule->Content, ""));
        }
      }));
  // A rule's text is at most 16 KiB, which a form may send encoded three times over.
  router.Add("POST", "/dashboard/rules/([^/]{1,64})",
             SessionForm(
                 service,
                 [&service](const WebSession& session, const Form& form, const Request& req,
                            Response& res) { saveRule(service, session, form, req, res); },
                 kSmallBody));
  // No body size is given, so SessionForm's default holds; deleteRule reads just the short
  // `confirm` field.
  router.Add("POST", "/dashboard/rules/([^/]{1,64})/delete",
             SessionForm(service, [&service](const WebSession& session, const Form& form,
                                             const Request& req, Response& res) {
               deleteRule(service, session, form, req, res);
             }));

  router.Get("/dashboard/posts",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               auto posts = service.store.ListPosts(session.Owner.ID);
               if (!posts) {
                 return SendInternalError(service, res, "list posts", posts.error());
               }
               SendPage(res, 200, PostsPage(FrameOf(session, "Posts", "posts"), *posts));
             }));
  router.Get(
      "/dashboard/posts/([^/]{1,64})",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        if (auto post = findPost(service, session, req, res)) {
          SendPage(res, 200, PostPage(FrameOf(session, post->Title, "posts"), *post));
        }
      }));
  // This is the editor that savePost shows again, opened here with the stored post, no message and
  // no preview.
  router.Get(
      "/dashboard/posts/([^/]{1,64})/edit",
      SignedInPage(service, [&service](const WebSession& session, Request& req, Response& res) {
        if (auto post = findPost(service, session, req, res)) {
          SendPage(res, 200,
                   PostEditPage(FrameOf(session, "Edit a post", "posts"), *post, "", false));
        }
      }));
  // Preview and save both post here, each with the whole text of the post, hence the larger limit
  // on the body.
  router.Add("POST", "/dashboard/posts/([^/]{1,64})",
             SessionForm(
                 service,
                 [&service](const WebSession& session, const Form& form, const Request& req,
                            Response& res) { savePost(service, session, form, req, res); },
                 kLargeBody));
  router.Add("POST", "/dashboard/posts/([^/]{1,64})/delete",
             SessionForm(service, [&service](const WebSession& session, const Form& form,
                                             const Request& req, Response& res) {
               deletePost(service, session, form, req, res);
             }));

  // The lambda captures nothing, as the page is built from the session alone. The empty text is
  // the place where deleteAccount puts its refusal.
  router.Get("/dashboard/account",
             SignedInPage(service, [](const WebSession& session, Request&, Response& res) {
               SendPage(res, 200, AccountPage(FrameOf(session, "Account", "account"), ""));
             }));
  router.Get("/dashboard/account/export",
             SignedInPage(service, [&service](const WebSession& session, Request&, Response& res) {
               SendAccountArchive(service, session.Owner, res);
             }));
  // Neither the path nor the handler takes an account id, which is why the request goes unused:
  // the session says whose account it is.
  router.Add("POST", "/dashboard/account/delete",
             SessionForm(service, [&service](const WebSession& session, const Form& form,
                                             const Request&, Response& res) {
               deleteAccount(service, session, form, res);
             }));
}

}  // namespace wendry::server
