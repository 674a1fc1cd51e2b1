#include "base/json.h"
#include "server/accounts.h"
#include "server/routes.h"

namespace wendry::server {

void AddAccountRoutes(Router& router, Service& service) {
  // The account goes with everything in it. The user's name in the body shows that this
  // account, and not another whose key the client happened to hold, is meant.
  router.Add("DELETE", "/api/account",
             AuthedJSON(service, kSmallBody,
                        [&service](const User& user, const json::Value& body, const Request&,
                                   Response& res) {
                          auto confirm = RequiredText(body, "confirm", res);
                          if (!confirm) {
                            return;
                          }
                          if (*confirm != user.Name) {
                            return SendError(res, 400,
                                             "confirm: must be the account's user name");
                          }
                          auto change = RemoveAccount(service.store, service.uploads, user.ID);
                          if (!change) {
                            return SendInternalError(service, res, "delete account",
                                                     change.error());
                          }
                          if (*change == Change::kNotFound) {
                            return SendError(res, 404, "account not found");
                          }
                          SendNoContent(res);
                        }));
}

}  // namespace wendry::server
