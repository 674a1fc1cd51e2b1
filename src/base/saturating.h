// Sums of counts read from outside input (token counts in logs), which may be as large as
// any int64: kept exactly and read held at the int64 limits, never wrapped around.
#pragma once

#include <cstdint>
#include <limits>

namespace wendry {

class SaturatingSum {
 public:
  SaturatingSum& operator+=(int64_t v) {
    // 2^64 additions of int64 values would be needed to overflow the wider sum.
    sum_ += v;
    return *this;
  }
  SaturatingSum& operator+=(const SaturatingSum& other) {
    sum_ += other.sum_;
    return *this;
  }

  // Return the sum, or the int64 limit it lies beyond.
  int64_t Value() const {
    if (sum_ > std::numeric_limits<int64_t>::max()) {
      return std::numeric_limits<int64_t>::max();
    }
    if (sum_ < std::numeric_limits<int64_t>::min()) {
      return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(sum_);
  }

 private:
  __extension__ __int128 sum_ = 0;
};

}  // namespace wendry
