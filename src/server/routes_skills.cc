/*
 * Lists and stores a user's skills and agents through one pair of handlers, told apart by an
 * ItemKind. addRoutes binds a kind to a path, and the kind then goes along to the decoding, the
 * store call and the writing of the answer. A posted item passes its checks before the store is
 * touched.
 */
#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

constexpr size_t kMaxDescription = 4096;

void listItems(Service& service, ItemKind kind, const User& user, Response& res) {
  auto items = service.store.ListItems(kind, user.ID);
  if (!items) {
    return SendInternalError(service, res, "list items", items.error());
  }
  json::Writer w;
  w.BeginArray();
  for (const Item& item : *items) {
    WriteItem(w, kind, item);
  }
  w.EndArray();
  SendJSON(res, 200, w.Take());
}

void putItem(Service& service, ItemKind kind, const User& user, const json::Value& body,
             Response& res) {
  auto item = DecodeItem(body, kind);
  if (!item) {
    return SendError(res, 400, item.error().message);
  }
  if (!IsValidItemName(item->Name)) {
    return SendError(res, 400,
                     "name: 1 to 100 of A-Z, a-z, 0-9, '.', '_' and '-', not beginning with '.'");
  }
  // Each text is measured on its own and in bytes, so two of 4096 bytes pass together; an absent
  // one is not checked.
  if ((item->Description && item->Description->size() > kMaxDescription) ||
      (item->Extra && item->Extra->size() > kMaxDescription)) {
    return SendError(res, 400, "description: at most 4096 bytes");
  }
  // Passed before the answer is written, so a 201 is sent only for an item the store took.
  if (auto r = service.store.PutItem(kind, user.ID, *item); !r) {
    return SendInternalError(service, res, "put item", r.error());
  }
  json::Writer w;
  WriteItem(w, kind, *item);
  SendJSON(res, 201, w.Take());
}

// The lambdas run long after this returns, so `kind` is captured by value; a reference to the
// parameter would dangle. `service` has to outlive the router.
void addRoutes(Router& router, Service& service, ItemKind kind, const char* path) {
  router.Get(path, Authed(service, [&service, kind](const User& user, const Request&,
                                                    Response& res) {
               listItems(service, kind, user, res);
             }));
  router.Add("POST", path, AuthedJSON(service, kLargeBody,
                               [&service, kind](const User& user, const json::Value& body,
                                                const Request&, Response& res) {
                                 putItem(service, kind, user, body, res);
                               }));
}

}  // namespace

void AddSkillRoutes(Router& router, Service& service) {
  addRoutes(router, service, ItemKind::kSkill, "/api/skills");
  addRoutes(router, service, ItemKind::kAgent, "/api/agents");
}

}  // namespace wendry::server
