#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

constexpr size_t kMaxRule = 16 * 1024;

// Add the rule in `body` to `project_id` (empty: the global profile) and answer it.
void addRule(Service& service, const User& user, const std::string& project_id,
             const json::Value& body, Response& res) {
  auto content = RequiredText(body, "content", res);
  if (!content) {
    return;
  }
  if (content->empty() || content->size() > kMaxRule) {
    return SendError(res, 400, "content: must be 1 to 16384 bytes");
  }
  Rule rule;
  auto change = service.store.AddRule(user.ID, project_id, *content, rule);
  if (!change) {
    return SendInternalError(service, res, "add rule", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "project not found");
  }
  json::Writer w;
  WriteRule(w, rule);
  SendJSON(res, 201, w.Take());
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
                           if (!scope->empty() && *scope != "global") {
                             return SendError(res, 400, "scope: must be \"global\"");
                           }
                           addRule(service, user, "", body, res);
                         }));
}

}  // namespace wendry::server
