#include "session/usage.h"

#include "session/jsonl.h"

#include <algorithm>
#include <string_view>
#include <tuple>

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

Result<std::vector<UsageRow>> ReadLogUsage(const std::string& path,
                                           FunctionRef<int64_t(const Time&)> period_of) {
  // A log holds replies of few days and few models: a short list, searched from the row the
  // previous reply went to, since replies come in runs of the same day and model.
  std::vector<UsageRow> rows;
  size_t last = 0;
  auto add = [&](const ReplyUsage& reply) {
    const ScanTokens& t = reply.tokens;
    if (t.input == 0 && t.output == 0 && t.cache_creation == 0 && t.cache_read == 0) {
      return;
    }
    int64_t period = period_of(reply.time);
    auto matches = [&](const UsageRow& row) {
      return row.period == period && row.model == reply.model;
    };
    if (last >= rows.size() || !matches(rows[last])) {
      auto it = std::find_if(rows.begin(), rows.end(), matches);
      if (it == rows.end()) {
        rows.push_back({period, std::string(reply.model), {}});
        it = rows.end() - 1;
      }
      last = static_cast<size_t>(it - rows.begin());
    }
    rows[last].tokens.Add(t);
  };
  if (auto r = ReadReplyUsage(path, add); !r) {
    return std::unexpected(r.error());
  }
  std::sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) {
    return std::tie(a.period, a.model) < std::tie(b.period, b.model);
  });
  return rows;
}

}  // namespace wendry
