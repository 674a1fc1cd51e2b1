// The caller's token use and its estimated cost, summed per day, week, month, project or
// model from what the service read in their uploads, costed at the service's price table.
#include "base/json.h"
#include "base/time.h"
#include "server/routes.h"
#include "server/usage_report.h"

#include <string>

namespace wendry::server {
namespace {

// Read the day `name` of the query into `out`: "" when absent; answers 400 and returns false
// when it is not a date as YYYY-MM-DD.
bool queryDay(const Request& req, const std::string& name, std::string& out, Response& res) {
  std::optional<Time> day;
  if (!QueryDate(req, name, day, res)) {
    return false;
  }
  out = day ? req.Query(name) : "";
  return true;
}

// The four counts, their total and the cost, for an object begun by the caller.
void writeCounts(json::Writer& w, const TokenSums& tokens, const Cost& cost) {
  const ScanTokens t = tokens.Value();
  w.Key("input_tokens").Int(t.input);
  w.Key("output_tokens").Int(t.output);
  w.Key("cache_creation_tokens").Int(t.cache_creation);
  w.Key("cache_read_tokens").Int(t.cache_read);
  w.Key("total_tokens").Int(TotalTokens(tokens));
  w.Key("cost_usd").Raw(JSONDollars(cost));
}

void sumUsage(Service& service, const User& user, const Request& req, Response& res) {
  UsageQuery query;
  const std::string group = req.Query("group");
  if (!group.empty()) {
    auto parsed = ParseUsageGroup(group);
    if (!parsed) {
      return SendError(res, 400, "group: expected day, week, month, project or model");
    }
    query.Group = *parsed;
  }
  if (!queryDay(req, "since", query.Since, res) || !queryDay(req, "until", query.Until, res)) {
    return;
  }
  auto sums = service.store.SumUsage(user.ID, query);
  if (!sums) {
    return SendInternalError(service, res, "sum usage", sums.error());
  }
  const PriceTable& prices = service.config.prices;
  const UsageReport report = BuildUsageReport(*sums, prices);

  json::Writer w;
  w.BeginObject();
  w.Key("group").String(UsageGroupWord(query.Group));
  if (!query.Since.empty()) {
    w.Key("since").String(query.Since);
  }
  if (!query.Until.empty()) {
    w.Key("until").String(query.Until);
  }
  w.Key("prices_date").String(prices.Date());
  w.Key("rows").BeginArray();
  for (const GroupUsage& g : report.Groups) {
    w.BeginObject();
    w.Key("key").String(g.Key);
    writeCounts(w, g.Tokens, g.EstimatedCost);
    w.Key("models").BeginArray();
    for (const ModelUsage& m : g.Models) {
      w.BeginObject();
      w.Key("model").String(m.Model);
      w.Key("sessions").Int(m.Sessions);
      writeCounts(w, m.Tokens, m.EstimatedCost);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("totals").BeginObject();
  writeCounts(w, report.Tokens, report.EstimatedCost);
  w.EndObject();
  w.Key("unknown_models").BeginArray();
  for (const std::string& m : report.UnknownModels) {
    w.String(m);
  }
  w.EndArray();
  w.EndObject();
  SendJSON(res, 200, w.Take());
}

}  // namespace

void AddUsageRoutes(Router& router, Service& service) {
  router.Get("/api/usage",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               sumUsage(service, user, req, res);
             }));
}

}  // namespace wendry::server
