/*
 * Folds the store's rows into groups, each with its models, and adds up tokens and cost per group
 * and for the whole report in one pass. A single table translates groupings to their API words and
 * back.
 */
#include "server/usage_report.h"

#include <array>
#include <utility>

namespace wendry::server {
namespace {

// A grouping missing here is shown as "day" by UsageGroupWord, and its word is refused by
// ParseUsageGroup.
constexpr std::array<std::pair<UsageGroup, std::string_view>, 5> kGroupWords = {{
    {UsageGroup::kDay, "day"},
    {UsageGroup::kWeek, "week"},
    {UsageGroup::kMonth, "month"},
    {UsageGroup::kProject, "project"},
    {UsageGroup::kModel, "model"},
}};

}  // namespace

std::string_view UsageGroupWord(UsageGroup group) {
  for (const auto& [g, word] : kGroupWords) {
    if (g == group) {
      return word;
    }
  }
  return "day";
}

std::optional<UsageGroup> ParseUsageGroup(std::string_view word) {
  for (const auto& [g, w] : kGroupWords) {
    if (w == word) {
      return g;
    }
  }
  return std::nullopt;
}

int64_t TotalTokens(const TokenSums& tokens) {
  SaturatingSum total = tokens.input;
  total += tokens.output;
  total += tokens.cache_creation;
  total += tokens.cache_read;
  return total.Value();
}

UsageReport BuildUsageReport(const std::vector<UsageSum>& sums, const PriceTable& prices) {
  UsageReport report;
  for (const UsageSum& s : sums) {
    // Only the last group is compared, so rows of one key must be adjacent: keys A, A, B give two
    // groups, but A, B, A would give three.
    if (report.Groups.empty() || report.Groups.back().Key != s.Key) {
      report.Groups.push_back({.Key = s.Key, .Tokens = {}, .EstimatedCost = {}, .Models = {}});
    }
    GroupUsage& group = report.Groups.back();
    ModelUsage m{.Model = s.Model, .Sessions = s.Sessions, .Tokens = {}, .EstimatedCost = {}};
    const ScanTokens tokens{s.InputTokens, s.OutputTokens, s.CacheCreationTokens,
                            s.CacheReadTokens};
    m.Tokens.Add(tokens);
    // Without a price the cost stays zero while the tokens still count; the synthetic model isn't
    // reported as unknown.
    if (const ModelPrice* price = prices.Find(s.Model)) {
      m.EstimatedCost = CostOf(*price, tokens);
    } else if (s.Model != kSyntheticModel) {
      report.UnknownModels.insert(s.Model);
    }
    group.Tokens += m.Tokens;
    group.EstimatedCost += m.EstimatedCost;
    report.Tokens += m.Tokens;
    report.EstimatedCost += m.EstimatedCost;
    group.Models.push_back(std::move(m));
  }
  return report;
}

}  // namespace wendry::server
