#include "base/json.h"
#include "server/account_export.h"
#include "server/accounts.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

// The longest a user may ask their sessions be kept, in days: about a thousand years.
constexpr int64_t kMostRetainDays = 365'000;

void sendAccount(Service& service, const User& user, Response& res) {
  auto days = service.store.GetRetention(user.ID);
  if (!days) {
    return SendInternalError(service, res, "read account", days.error());
  }
  json::Writer w;
  w.BeginObject().Key("name").String(user.Name).Key("retain_days");
  if (*days) {
    w.Int(**days);
  } else {
    w.Null();
  }
  w.EndObject();
  SendJSON(res, 200, w.Take());
}

}  // namespace

void AddAccountRoutes(Router& router, Service& service) {
  router.Get("/api/account",
             Authed(service, [&service](const User& user, const Request&, Response& res) {
               sendAccount(service, user, res);
             }));

  // Everything of the account in one archive: the logs as uploaded, the records as JSON.
  router.Get("/api/account/export",
             Authed(service, [&service](const User& user, const Request&, Response& res) {
               SendAccountArchive(service, user, res);
             }));

  // A user's own retention: how many days their sessions are kept at most, null for as long
  // as the service keeps them. The service's own limit applies too: the shorter wins.
  router.Add(
      "PATCH", "/api/account",
      AuthedJSON(
          service, kSmallBody,
          [&service](const User& user, const json::Value& body, const Request&, Response& res) {
            const json::Value* days = body.Find("retain_days");
            if (days == nullptr) {
              return SendError(res, 400, "retain_days: required (a number of days, or null)");
            }
            std::optional<int64_t> value;
            if (!days->is_null()) {
              if (!days->is_int64() || days->as_int64() < 1 ||
                  days->as_int64() > kMostRetainDays) {
                return SendError(res, 400,
                                 "retain_days: must be a whole number of days from 1 to " +
                                     std::to_string(kMostRetainDays) + ", or null");
              }
              value = days->as_int64();
            }
            auto change = service.store.SetRetention(user.ID, value);
            if (!change) {
              return SendInternalError(service, res, "update account", change.error());
            }
            if (*change == Change::kNotFound) {
              return SendError(res, 404, "account not found");
            }
            sendAccount(service, user, res);
          }));

  // The account goes with everything in it. The user's name in the body shows that this
  // account, and not another whose key the client happened to hold, is meant.
  router.Add(
      "DELETE", "/api/account",
      AuthedJSON(
          service, kSmallBody,
          [&service](const User& user, const json::Value& body, const Request&, Response& res) {
            auto confirm = RequiredText(body, "confirm", res);
            if (!confirm) {
              return;
            }
            if (*confirm != user.Name) {
              return SendError(res, 400, "confirm: must be the account's user name");
            }
            auto change = RemoveAccount(service.store, service.blobs, user.ID);
            if (!change) {
              return SendInternalError(service, res, "delete account", change.error());
            }
            if (*change == Change::kNotFound) {
              return SendError(res, 404, "account not found");
            }
            SendNoContent(res);
          }));
}

}  // namespace wendry::server
