/*
 * Sums the token counts of a log's replies into one row per period and model, and maps times to
 * quarter-hour slots and back. ReadLogUsage passes each reply that ReadReplyUsage reports to a
 * tally of its own, asking the caller for its period, and Take sorts the rows at the end. The
 * tally's rows and its remembered index belong together, so Take resets both.
 */
#include "session/usage.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

namespace wendry {

void TokenSums::Add(const ScanTokens& t) {
  input += t.input;
  output += t.output;
  cache_creation += t.cache_creation;
  cache_read += t.cache_read;
}

TokenSums& TokenSums::operator+=(const TokenSums& other) {
  input += other.input;
  output += other.output;
  cache_creation += other.cache_creation;
  cache_read += other.cache_read;
  return *this;
}

ScanTokens TokenSums::Value() const {
  return {input.Value(), output.Value(), cache_creation.Value(), cache_read.Value()};
}

void UsageTally::Add(int64_t period, const ReplyUsage& reply) {
  const ScanTokens& t = reply.tokens;
  if (t.input == 0 && t.output == 0 && t.cache_creation == 0 && t.cache_read == 0) {
    return;
  }
  // A log holds replies of few periods and few models: a short list, searched from the row
  // the previous reply went to, since replies come in runs of the same period and model.
  auto matches = [&](const UsageRow& row) {
    return row.period == period && row.model == reply.model;
  };
  // The bound check covers the empty list, at first use and after Take, when last_ is 0 but names
  // no row.
  if (last_ >= rows_.size() || !matches(rows_[last_])) {
    auto it = std::find_if(rows_.begin(), rows_.end(), matches);
    if (it == rows_.end()) {
      // push_back may move the rows and invalidate `it`, so it is taken again from the end.
      rows_.push_back({period, std::string(reply.model), {}});
      it = rows_.end() - 1;
    }
    last_ = static_cast<size_t>(it - rows_.begin());
  }
  rows_[last_].tokens.Add(t);
}

std::vector<UsageRow> UsageTally::Take() {
  std::vector<UsageRow> rows = std::move(rows_);
  rows_.clear();
  last_ = 0;
  std::sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) {
    return std::tie(a.period, a.model) < std::tie(b.period, b.model);
  });
  return rows;
}

int64_t UsageSlotOf(const Time& t) {
  if (t.IsZero()) {
    return kNoUsageSlot;
  }
  int64_t s = t.unix_seconds;
  // Division truncates toward zero, so a negative time is shifted first to round down: -1 gives
  // -900 / 900 = -1, and -901 gives -1800 / 900 = -2.
  return s >= 0 ? s / kUsageSlotSeconds : (s - (kUsageSlotSeconds - 1)) / kUsageSlotSeconds;
}

Time UsageSlotStart(int64_t slot) {
  if (slot == kNoUsageSlot) {
    return Time{};
  }
  Time t;
  t.unix_seconds = slot * kUsageSlotSeconds;
  return t;
}

Result<std::vector<UsageRow>> ReadLogUsage(const std::string& path,
                                           FunctionRef<int64_t(const Time&)> period_of) {
  UsageTally sums;
  auto add = [&](const ReplyUsage& reply) { sums.Add(period_of(reply.time), reply); };
  if (auto r = ReadReplyUsage(path, add); !r) {
    return std::unexpected(r.error());
  }
  return sums.Take();
}

}  // namespace wendry
