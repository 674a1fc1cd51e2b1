// Points in time that keep the zone offset they were written with, RFC 3339 parsing and
// formatting, and the clock layouts used in transcripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendry {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the zero time (0001-01-01T00:00:00Z) is kZeroUnix.
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;           // 0..999,999,999
  int32_t offset_seconds = 0;  // zone offset east of UTC; 0 is written "Z"

  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Parse RFC 3339 ("2025-01-15T10:30:00Z", "...T10:30:00.123+02:00"); fails (kBadInput) on
// anything else.
Result<Time> ParseRFC3339(std::string_view text);

// Parse like ParseRFC3339, but refuse the looser forms it lets through: a one-digit hour, a
// comma before the fractional seconds, a zone offset of 24 hours or more or with 60 minutes.
// Used for timestamps inside JSON records.
Result<Time> ParseRFC3339Strict(std::string_view text);

// Return the number of days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1..12, day 1..31), negative before it.
int64_t DaysFromCivil(int64_t year, int month, int day);

// Return the day `days` after 1970-01-01 as "YYYY-MM-DD".
std::string FormatDay(int64_t days);

// Return the first moment (UTC) of the day written "YYYY-MM-DD", a real date; nothing for
// any other text.
std::optional<Time> ParseDay(std::string_view text);

// Return the days from 1970-01-01 to the day written "YYYY-MM-DD" (as ParseDay reads it).
std::optional<int64_t> DayNumber(std::string_view text);

// Format as RFC 3339: fractional seconds only as far as non-zero (up to nine digits) unless
// `whole_seconds`, zone as "Z" or "+hh:mm".
std::string FormatRFC3339(const Time& t, bool whole_seconds = false);

// Clock layouts in the time's own zone: "15:04:05", "15:04", "2006-01-02 15:04", "20060102".
std::string FormatHHMMSS(const Time& t);
std::string FormatHHMM(const Time& t);
std::string FormatDateHHMM(const Time& t);
std::string FormatYYYYMMDD(const Time& t);

// Return `b` minus `a` in nanoseconds, held at the int64 limits when it does not fit.
int64_t SubNanos(const Time& b, const Time& a);

// Return the whole minutes of a span of `nanos` nanoseconds, truncated toward zero as a
// fractional minute count is: computed in double, so that a span a hair under a whole minute
// rounds the way that count does.
int64_t WholeMinutes(int64_t nanos);

// Return the current time in the local zone (nanosecond precision).
Time Now();

}  // namespace wendry
