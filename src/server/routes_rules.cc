/*
 * Lets a signed-in user add, change and delete rules. A handler checks the fields of the body
 * first and stops at the first that fails, as the helper that refused it has already written the
 * answer. It then makes one store call under the caller's id and turns the outcome into an answer:
 * 500 for an error, 404 for kNotFound, otherwise the rule or no content. Both POST routes end in
 * addRule and differ in the project id they hand it.
 */
#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

// The rule text of `body`; answers 400 and returns nothing when it is missing or too long.
std::optional<std::string> ruleContent(const json::Value& body, Response& res) {
  auto content = RequiredText(body, "content", res);
  if (!content) {
    return std::nullopt;
  }
  // The checker's message goes to the client word for word, so it has to be fit for a user to
  // read.
  if (auto valid = CheckRuleContent(*content); !valid) {
    SendError(res, 400, valid.error().message);
    return std::nullopt;
  }
  return content;
}

void sendRule(Response& res, int status, const Rule& rule) {
  json::Writer w;
  WriteRule(w, rule);
  SendJSON(res, status, w.Take());
}

// Add the rule in `body` to `project_id` (empty: the global profile) and answer it.
void addRule(Service& service, const User& user, const std::string& project_id,
             const json::Value& body, Response& res) {
  auto content = ruleContent(body, res);
  if (!content) {
    return;
  }
  // Filled by the store and read only after both failure checks below, so the answer shows the
  // rule as the store left it, not as the request sent it.
  Rule rule;
  auto change = service.store.AddRule(user.ID, project_id, *content, rule);
  // A Result without a value means that the store failed; the Change inside it can be read only
  // once this is ruled out.
  if (!change) {
    return SendInternalError(service, res, "add rule", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "project not found");
  }
  sendRule(res, 201, rule);
}

}  // namespace

void AddRuleRoutes(Router& router, Service& service) {
  router.Add("POST", "/api/rules", AuthedJSON(service, kSmallBody,
                                       [&service](const User& user, const json::Value& body,
                                                  const Request&, Response& res) {
                                         auto project_id = RequiredText(body, "project_id", res);
                                         if (!project_id) {
                                           return;
                                         }
                                         // addRule takes an empty id to mean the global profile,
                                         // so without this check a body with "project_id": ""
                                         // would quietly add a global rule.
                                         if (project_id->empty()) {
                                           return SendError(res, 400, "project_id: required");
                                         }
                                         addRule(service, user, *project_id, body, res);
                                       }));

  router.Add("POST", "/api/rules/global",
              AuthedJSON(service, kSmallBody,
                         [&service](const User& user, const json::Value& body,
                                    const Request&, Response& res) {
                           auto scope = OptionalText(body, "scope", res);
                           if (!scope) {
                             return;
                           }
                           // The scope is only checked, not passed on: empty and "global" both
                           // lead to the global profile. The comparison is exact, so "Global" gets
                           // 400.
                           if (!scope->empty() && *scope != "global") {
                             return SendError(res, 400, "scope: must be \"global\"");
                           }
                           addRule(service, user, "", body, res);
                         }));

  router.Add(
      "PATCH", "/api/rules/([^/]+)",
      AuthedJSON(
          service, kSmallBody,
          [&service](const User& user, const json::Value& body, const Request& req, Response& res) {
            auto content = ruleContent(body, res);
            if (!content) {
              return;
            }
            Rule rule;
            // captures[0] is the single path segment after /api/rules/. It goes to the store
            // together with the caller's id, and kNotFound becomes a 404.
            auto change = service.store.UpdateRule(user.ID, req.captures[0], *content, rule);
            if (!change) {
              return SendInternalError(service, res, "update rule", change.error());
            }
            if (*change == Change::kNotFound) {
              return SendError(res, 404, "rule not found");
            }
            sendRule(res, 200, rule);
          }));

  router.Add("DELETE", "/api/rules/([^/]+)",
             AuthedAction(service, [&service](const User& user, const Request& req, Response& res) {
               auto change = service.store.DeleteRule(user.ID, req.captures[0]);
               if (!change) {
                 return SendInternalError(service, res, "delete rule", change.error());
               }
               if (*change == Change::kNotFound) {
                 return SendError(res, 404, "rule not found");
               }
               SendNoContent(res);
             }));
}

}  // namespace wendry::server
