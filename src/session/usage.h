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

// The replies of one log summed per (period, model) as they are read: ReadLogUsage's sums, for
// a reader that reads the log for more than its usage (ParseJSONLFile with `on_reply`).
class UsageTally {
 public:
  // Add `reply` to the row of (period_of(reply.time), reply.model); a reply whose four counts
  // are all zero adds none.
  void Add(const ReplyUsage& reply, FunctionRef<int64_t(const Time&)> period_of);

  // Return the rows in order of period, then model by bytes, leaving the tally empty.
  std::vector<UsageRow> Take();

 private:
  std::vector<UsageRow> rows_;
  size_t last_ = 0;  // the row the previous reply went to
};

// Return the token use of the log at `path` summed per (period_of(reply time), model), in
// order of period, then model by bytes. A reply without a time is given the zero time
// (Time{}); a reply whose four counts are all zero (Claude Code's "<synthetic>" stand-ins for
// failed requests have none) adds no row. Fails as ParseJSONLFile does.
Result<std::vector<UsageRow>> ReadLogUsage(const std::string& path,
                                           FunctionRef<int64_t(const Time&)> period_of);

}  // namespace wendry
