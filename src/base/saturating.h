// Sums of counts read from outside input (token counts in logs), which may be as large as
// any int64: kept exactly and read held at the int64 limits, never wrapped around.
#pragma once

#include <cstdint>
#include <limits>

namespace wendry {

class SaturatingSum {
  __extension__ typedef __int128 Wide;
  __extension__ typedef unsigned __int128 UnsignedWide;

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

  // The exact sum as two words, high (signed) and low, to be kept and given back to
  // FromWords without loss.
  int64_t HighWord() const { return static_cast<int64_t>(sum_ >> 64); }
  uint64_t LowWord() const { return static_cast<uint64_t>(sum_); }
  static SaturatingSum FromWords(int64_t high, uint64_t low) {
    SaturatingSum s;
    s.sum_ = static_cast<Wide>((static_cast<UnsignedWide>(high) << 64) | low);
    return s;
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
  Wide sum_ = 0;
};

}  // namespace wendry
