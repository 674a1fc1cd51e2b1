/*
 * Turns a log's summary and its usage rows into bytes and back, and sums bytes to detect damage.
 * The encodings carry no field names or tags: the order of the writes is the format, so a change
 * in an encoder needs the same change in its decoder. The decoders leave a failure in the
 * Decoder's `ok`; SummaryIn and UsageIn test it at the end and give a whole value or none.
 */
#include "session/summary_cache_codec.h"

#include "base/saturating.h"

#include <cstring>

namespace wendry::summary_cache {

uint64_t Checksum(std::string_view data) {
  constexpr uint64_t kPrime = 1099511628211ull;
  constexpr uint64_t kBasis = 14695981039346656037ull;
  auto mix = [](uint64_t h, uint64_t word) {
    // The low bits of a product depend only on the low bits of its factors, so the shift brings
    // high bits down for the next step to spread.
    h = (h ^ word) * kPrime;
    return h ^ (h >> 29);
  };
  // Four lanes, each taking every fourth word, so that the multiplications of one do not
  // wait for those of another: the whole file is summed on every run.
  uint64_t lanes[4] = {kBasis, kBasis + 1, kBasis + 2, kBasis + 3};
  size_t at = 0;
  // Data of 45 bytes is taken as one block of 32, one word of 8 and 5 single bytes, `at` running
  // on through the three loops.
  for (; at + 32 <= data.size(); at += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t word;
      std::memcpy(&word, data.data() + at + 8 * k, 8);
      lanes[k] = mix(lanes[k], word);
    }
  }
  uint64_t h = lanes[0];
  for (int k = 1; k < 4; ++k) {
    h = mix(h, lanes[k]);
  }
  for (; at + 8 <= data.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + at, 8);
    h = mix(h, word);
  }
  for (; at < data.size(); ++at) {
    h = (h ^ static_cast<unsigned char>(data[at])) * kPrime;
  }
  return h;
}

void EncodeSummary(Encoder& e, const SessionMetadata& m) {
  e.S(m.Title);
  e.S(m.Excerpt);
  e.S(m.Tool);
  e.S(m.Model);
  e.I(m.SessionDate.unix_seconds);
  e.I(m.SessionDate.nanos);
  e.I(m.SessionDate.offset_seconds);
  for (int64_t n : {m.DurationMinutes, m.MessageCount, m.InputTokens, m.OutputTokens, m.TotalTokens,
                    m.CacheCreationTokens, m.CacheReadTokens, m.Bytes, m.RedactedBytes}) {
    e.I(n);
  }
  // The count lets DecodeSummary reject an entry written with another number of kinds instead of
  // reading shifted fields.
  e.U(m.Secrets.ByKind.size());
  for (int64_t n : m.Secrets.ByKind) {
    e.I(n);
  }
  e.I(m.Secrets.SizeChange);
}

SessionMetadata DecodeSummary(Decoder& d) {
  SessionMetadata m;
  m.Title = d.S();
  m.Excerpt = d.S();
  m.Tool = d.S();
  m.Model = d.S();
  m.SessionDate.unix_seconds = d.I();
  m.SessionDate.nanos = static_cast<int32_t>(d.I());
  m.SessionDate.offset_seconds = static_cast<int32_t>(d.I());
  for (int64_t* n :
       {&m.DurationMinutes, &m.MessageCount, &m.InputTokens, &m.OutputTokens, &m.TotalTokens,
        &m.CacheCreationTokens, &m.CacheReadTokens, &m.Bytes, &m.RedactedBytes}) {
    *n = d.I();
  }
  if (d.U() != m.Secrets.ByKind.size()) {
    d.ok = false;
    return m;
  }
  for (int64_t& n : m.Secrets.ByKind) {
    n = d.I();
  }
  m.Secrets.SizeChange = d.I();
  return m;
}

// Rows come sorted by slot: each slot is written as its step from the previous one (modulo
// 2^64, which also carries kNoUsageSlot), and each model once per log.
void EncodeUsage(Encoder& e, const std::vector<UsageRow>& rows) {
  std::vector<std::string_view> models;
  std::vector<uint64_t> model_of(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t m = 0;
    while (m < models.size() && models[m] != rows[i].model) {
      ++m;
    }
    if (m == models.size()) {
      models.push_back(rows[i].model);
    }
    model_of[i] = m;
  }
  e.U(models.size());
  for (std::string_view m : models) {
    e.S(m);
  }
  e.U(rows.size());
  uint64_t previous = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const UsageRow& row = rows[i];
    auto slot = static_cast<uint64_t>(row.period);
    // Slots 100, 100, 103 are written as 100, 0, 3. Unsigned subtraction wraps instead of
    // overflowing: a step from 7 to 5 becomes -2, still one byte once zigzagged.
    e.I(static_cast<int64_t>(slot - previous));
    previous = slot;
    e.U(model_of[i]);
    for (const SaturatingSum* sum : {&row.tokens.input, &row.tokens.output,
                                     &row.tokens.cache_creation, &row.tokens.cache_read}) {
      e.I(sum->HighWord());
      e.U(sum->LowWord());
    }
  }
}

std::vector<UsageRow> DecodeUsage(Decoder& d) {
  std::vector<std::string> models;
  uint64_t model_count = d.U();
  // Testing `ok` ends the loop at the first failed read, so a damaged, huge count can't keep it
  // running past the input.
  for (uint64_t i = 0; d.ok && i < model_count; ++i) {
    models.push_back(d.S());
  }
  std::vector<UsageRow> rows;
  uint64_t row_count = d.U();
  uint64_t slot = 0;
  for (uint64_t i = 0; d.ok && i < row_count; ++i) {
    UsageRow row;
    slot += static_cast<uint64_t>(d.I());
    row.period = static_cast<int64_t>(slot);
    uint64_t m = d.U();
    if (m >= models.size()) {
      d.ok = false;
      break;
    }
    row.model = models[m];
    for (SaturatingSum* sum : {&row.tokens.input, &row.tokens.output, &row.tokens.cache_creation,
                               &row.tokens.cache_read}) {
      // Read on its own line because the evaluation order of function arguments is unspecified,
      // and the high word comes first in the input.
      int64_t high = d.I();
      *sum = SaturatingSum::FromWords(high, d.U());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<SessionMetadata> SummaryIn(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  Decoder d(part);
  SessionMetadata m = DecodeSummary(d);
  if (!d.ok || !d.AtEnd()) {
    return std::nullopt;
  }
  return m;
}

std::optional<std::vector<UsageRow>> UsageIn(std::string_view part) {
  // A log without usage rows encodes as two zero counts, so it is never mistaken for an empty
  // part.
  if (part.empty()) {
    return std::nullopt;
  }
  Decoder d(part);
  std::vector<UsageRow> rows = DecodeUsage(d);
  if (!d.ok || !d.AtEnd()) {
    return std::nullopt;
  }
  return rows;
}

}  // namespace wendry::summary_cache
