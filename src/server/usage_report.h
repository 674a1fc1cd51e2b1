// Token use as the service shows it: the store's sums per group and model, costed with the
// service's price table, for GET /api/usage and the dashboard's overview.
#pragma once

#include "pricing/prices.h"
#include "server/store.h"
#include "session/usage.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// The token use of one model within a group.
struct ModelUsage {
  std::string Model;
  int64_t Sessions = 0;  // sessions with replies of this model in the group
  TokenSums Tokens;
  Cost EstimatedCost;  // zero for a model without a price
};

// The token use of one group (a day, a week, a month, a project or a model): the sum of its
// models'.
struct GroupUsage {
  std::string Key;
  TokenSums Tokens;
  Cost EstimatedCost;
  std::vector<ModelUsage> Models;  // by name, in bytes
};

struct UsageReport {
  std::vector<GroupUsage> Groups;  // in the store's order of keys
  TokenSums Tokens;
  Cost EstimatedCost;
  std::set<std::string> UnknownModels;  // named in the logs, not in the price table
};

// Return `sums` (ordered by key, then model, as SumUsage gives them) gathered per key and
// costed at `prices`.
UsageReport BuildUsageReport(const std::vector<UsageSum>& sums, const PriceTable& prices);

// The word of `group` in the API ("day", "week", "month", "project", "model").
std::string_view UsageGroupWord(UsageGroup group);

// The grouping named `word`, if it is one.
std::optional<UsageGroup> ParseUsageGroup(std::string_view word);

// The sum of the four counts of `tokens`, held at the int64 limits.
int64_t TotalTokens(const TokenSums& tokens);

}  // namespace wendry::server
