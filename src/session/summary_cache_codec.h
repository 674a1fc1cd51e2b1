// The encoding of the cache of log summaries (summary_cache.h): variable-length integers and
// strings, the summary and the usage rows of a log, and the file's checksum.
#pragma once

#include "session/jsonl.h"
#include "session/usage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::summary_cache {

// Variable-length integers (7 bits a byte, low first), signed ones zigzagged, and strings
// as their length then their bytes.
class Encoder {
 public:
  void U(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void S(std::string_view s) {
    U(s.size());
    out_ += s;
  }
  void Raw(std::string_view s) { out_ += s; }
  std::string& Text() { return out_; }

 private:
  std::string out_;
};

// Reads what Encoder wrote; any read past the end or malformed value sets `ok` false for
// good, and the caller drops everything read.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool ok = true;

  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) {
        break;
      }
      auto byte = static_cast<unsigned char>(in_[at_++]);
      v |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        return v;
      }
    }
    ok = false;
    return 0;
  }
  int64_t I() {
    uint64_t v = U();
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  std::string S() { return std::string(View()); }
  // A string as S reads it, without a copy.
  std::string_view View() {
    uint64_t n = U();
    if (!ok || n > in_.size() - at_) {
      ok = false;
      return {};
    }
    std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool Literal(std::string_view s) {
    if (!in_.substr(at_).starts_with(s)) {
      ok = false;
      return false;
    }
    at_ += s.size();
    return true;
  }
  bool AtEnd() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// Return the checksum of `data`: FNV-1a over 64-bit words in four interleaved lanes, then the
// last bytes one by one. It catches a file cut short or damaged, not a forgery (the file is
// the user's own), at several bytes a cycle. Words are read in the machine's byte order: the
// file never leaves it.
uint64_t Checksum(std::string_view data);

// Write `m`, every field, to `e`; DecodeSummary reads it back.
void EncodeSummary(Encoder& e, const SessionMetadata& m);
SessionMetadata DecodeSummary(Decoder& d);

// Write `rows` (sorted by period, as UsageTally gives them), their sums exactly, to `e`;
// DecodeUsage reads them back.
void EncodeUsage(Encoder& e, const std::vector<UsageRow>& rows);
std::vector<UsageRow> DecodeUsage(Decoder& d);

// Return the summary encoded in `part`; none when it is empty or does not decode whole.
std::optional<SessionMetadata> SummaryIn(std::string_view part);
// Return the usage rows encoded in `part`; none when it is empty or does not decode whole.
std::optional<std::vector<UsageRow>> UsageIn(std::string_view part);

}  // namespace wendry::summary_cache
