// Token use of session logs summed per period and model, read with the summary's own counting
// (ReplyUsage), so that its totals are always those that `sync` registers. The period is the
// caller's: a local day for the command line, a UTC day for the service.
#pragma once

#include "base/error.h"
#include "base/function_ref.h"
#include "base/saturating.h"
#include "base/time.h"
#include "session/jsonl.h"
#include "session/scan_line.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace wendry {

// The four token counts summed over replies: exact, read held at the int64 limits.
struct TokenSums {
  SaturatingSum input;
  SaturatingSum output;
  SaturatingSum cache_creation;
  SaturatingSum cache_read;

  void Add(const ScanTokens& t);
  TokenSums& operator+=(const TokenSums& other);
  // The sums, each held at the int64 limits.
  ScanTokens Value() const;
};

// The token use of the replies of one period and one model.
struct UsageRow {
  int64_t period = 0;  // what the caller's period function gave for the replies' time
  std::string model;   // as written in the log; empty when the replies name none
  TokenSums tokens;
};

// Token use summed per (period, model) as replies come, in any order: ReadLogUsage's sums,
// for a reader that reads the log for more than its usage (ParseJSONLFile with `on_reply`).
class UsageTally {
 public:
  // Add `reply` to the row of `period` and its model; one whose four counts are all zero adds
  // no row.
  void Add(int64_t period, const ReplyUsage& reply);
  // Return the rows in order of period, then model by bytes, and start again empty.
  std::vector<UsageRow> Take();

 private:
  std::vector<UsageRow> rows_;
  size_t last_ = 0;  // the row the previous reply went to
};

// Usage is cached (summary_cache.h) per quarter hour of UTC, the slot: every time zone in use
// is offset from UTC by a whole number of quarter hours and changes its offset on a quarter
// hour, so the local day, week or month of a reply follows from its slot in any zone.
inline constexpr int64_t kUsageSlotSeconds = 900;
// The slot of a reply without a time.
inline constexpr int64_t kNoUsageSlot = std::numeric_limits<int64_t>::min();
// Return the slot of `t`: the quarter hours since 1970-01-01T00:00Z, rounded down.
int64_t UsageSlotOf(const Time& t);
// Return the first second of `slot`, in UTC (the zero time for kNoUsageSlot).
Time UsageSlotStart(int64_t slot);

// Return the token use of the log at `path` summed per (period_of(reply time), model), in
// order of period, then model by bytes. A reply without a time is given the zero time
// (Time{}); a reply whose four counts are all zero (Claude Code's "<synthetic>" stand-ins for
// failed requests have none) adds no row. Fails as ParseJSONLFile does.
Result<std::vector<UsageRow>> ReadLogUsage(const std::string& path,
                                           FunctionRef<int64_t(const Time&)> period_of);

}  // namespace wendry
