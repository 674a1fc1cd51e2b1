/*
 * Pins down time parsing, formatting and arithmetic with fixed instants, so that results do not
 * depend on the machine's clock or zone. Most checks go through ParseRFC3339, whose result carries
 * Unix seconds, nanoseconds and a zone offset, and then hand that value to a formatter or to
 * SubNanos. Day numbers are tested as a separate pair of conversions counted from 1970-01-01. Only
 * the last test reads the real clock, and it sets TZ first to know which offset to expect.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "support/env.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace wendry {
namespace {

TEST(RFC3339, ParsesAndKeepsZone) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
    const char* formatted;  // how it is written back
  };
  // The offset is subtracted to get Unix seconds: 12:30 at +02:00 is 10:30 UTC, so both rows give
  // 1736937000 and differ only in the stored offset. Fractions are cut after nine digits, not
  // rounded, so .1234567899 gives 123456789 nanoseconds. Writing back drops trailing zeros and
  // turns a zero offset of either sign into Z. Year 0 is a leap year, hence the 366 days before
  // kZeroUnix.
  const Case cases[] = {
      {"2025-01-15T10:30:00Z", 1736937000, 0, 0, "2025-01-15T10:30:00Z"},
      {"2025-01-15T12:30:00+02:00", 1736937000, 0, 7200, "2025-01-15T12:30:00+02:00"},
      {"2025-01-15T03:00:00-07:30", 1736937000, 0, -27000, "2025-01-15T03:00:00-07:30"},
      {"2025-01-15T10:30:00+00:00", 1736937000, 0, 0, "2025-01-15T10:30:00Z"},
      {"2025-01-15T10:30:00-00:00", 1736937000, 0, 0, "2025-01-15T10:30:00Z"},
      {"2025-01-15T10:30:00.5Z", 1736937000, 500000000, 0, "2025-01-15T10:30:00.5Z"},
      {"2025-01-15T10:30:00.120+01:00", 1736933400, 120000000, 3600,
       "2025-01-15T10:30:00.12+01:00"},
      {"2025-01-15T10:30:00.000000001Z", 1736937000, 1, 0, "2025-01-15T10:30:00.000000001Z"},
      {"2025-01-15T10:30:00.000Z", 1736937000, 0, 0, "2025-01-15T10:30:00Z"},
      {"2025-01-15T10:30:00.1234567899Z", 1736937000, 123456789, 0,
       "2025-01-15T10:30:00.123456789Z"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"2025-12-31T23:30:00-01:00", 1767227400, 0, -3600, "2025-12-31T23:30:00-01:00"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", Time::kZeroUnix - 366 * 86400, 0, 0, "0000-01-01T00:00:00Z"},
      // Looser forms the lenient parser takes.
      {"2025-01-15T1:30:00Z", 1736904600, 0, 0, "2025-01-15T01:30:00Z"},
      {"2025-01-15T10:30:00,25Z", 1736937000, 250000000, 0, "2025-01-15T10:30:00.25Z"},
      {"2025-01-15T10:30:00+24:00", 1736850600, 0, 86400, "2025-01-15T10:30:00+24:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = ParseRFC3339(c.in);
    // Stops here on a failed parse, since the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(FormatRFC3339(*t), c.formatted);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(RFC3339, RejectsOtherForms) {
  // Covers missing parts, wrong separators and letter case, surrounding spaces, wrong digit counts
  // and values outside the calendar. 1900 is no leap year because centuries need to divide by 400,
  // and second 60 is refused, so leap seconds cannot be read.
  const char* cases[] = {
      "",
      "2025-01-15",
      "2025-01-15T10:30:00",
      "2025-01-15 10:30:00Z",
      "2025-01-15t10:30:00Z",
      "2025-01-15T10:30:00z",
      "2025-01-15T10:30Z",
      " 2025-01-15T10:30:00Z",
      "2025-01-15T10:30:00Z ",
      "2025-01-15T10:30:00.Z",
      "2025-01-15T10:30:00+0200",
      "2025-01-15T10:30:00+02",
      "2025-01-15T10:30:00+25:00",
      "2025-01-15T10:30:00+02:61",
      "25-01-15T10:30:00Z",
      "2025-1-15T10:30:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-01-15T24:00:00Z",
      "2025-01-15T10:60:00Z",
      "2025-01-15T10:30:60Z",
      "2025-01-15T123:30:00Z",
      "+025-01-15T10:30:00Z",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Result<Time> t = ParseRFC3339(c);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, ErrorKind::kBadInput);
  }
  EXPECT_TRUE(ParseRFC3339Strict("2025-01-15T10:30:00.5+23:59").has_value());
  // The strict parser refuses the one-digit hour, the comma fraction and the 24-hour offset, forms
  // that ParseRFC3339 takes in the table above. An offset of +23:59 is still fine for it.
  for (const char* loose : {"2025-01-15T1:30:00Z", "2025-01-15T10:30:00,5Z",
                            "2025-01-15T10:30:00+24:00", "2025-01-15T10:30:00+02:60"}) {
    SCOPED_TRACE(loose);
    EXPECT_FALSE(ParseRFC3339Strict(loose).has_value());
  }
}

TEST(RFC3339, FormatsZeroTimeAndWholeSeconds) {
  // A default Time is the start of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  Time t = *ParseRFC3339("2025-01-15T10:30:00.987654321+05:30");
  // Passing true leaves the fraction out without rounding: .987654321 still gives second 00.
  EXPECT_EQ(FormatRFC3339(t, true), "2025-01-15T10:30:00+05:30");
  EXPECT_EQ(FormatRFC3339(t), "2025-01-15T10:30:00.987654321+05:30");
}

TEST(TimeLayouts, UseTheTimesOwnZone) {
  struct Case {
    std::optional<const char*> in;  // nullopt: the zero time
    const char* hhmmss;
    const char* hhmm;
    const char* date_hhmm;
    const char* yyyymmdd;
  };
  // The first two rows sit next to a day boundary. In UTC they would fall on 2026-01-01 and
  // 2024-12-31, so a layout that ignored the offset would print the wrong date.
  const Case cases[] = {
      {"2025-12-31T23:30:05-01:00", "23:30:05", "23:30", "2025-12-31 23:30", "20251231"},
      {"2025-01-01T00:30:05+05:30", "00:30:05", "00:30", "2025-01-01 00:30", "20250101"},
      {"2025-03-09T07:08:09.999Z", "07:08:09", "07:08", "2025-03-09 07:08", "20250309"},
      {std::nullopt, "00:00:00", "00:00", "0001-01-01 00:00", "00010101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.value_or("zero"));
    Time t;
    if (c.in) {
      t = *ParseRFC3339(*c.in);
    }
    EXPECT_EQ(FormatHHMMSS(t), c.hhmmss);
    EXPECT_EQ(FormatHHMM(t), c.hhmm);
    EXPECT_EQ(FormatDateHHMM(t), c.date_hhmm);
    EXPECT_EQ(FormatYYYYMMDD(t), c.yyyymmdd);
  }
}

TEST(Days, ReadAndWrittenAsYYYYMMDD) {
  struct Case {
    const char* text;
    std::optional<int64_t> days;  // nullopt: not a day
  };
  // Example: 2024-01-01 is day 19723, and 29 February comes 31 + 28 days later, which gives 19782.
  // Days before the epoch are negative.
  const Case cases[] = {
      {"1970-01-01", 0},          {"2024-02-29", 19782},       {"1969-12-31", -1},
      {"2000-03-01", 11017},      {"2023-02-29", std::nullopt}, {"2024-13-01", std::nullopt},
      {"2024-1-01", std::nullopt}, {"2024-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DayNumber(c.text), c.days);
    if (c.days) {
      EXPECT_EQ(FormatDay(*c.days), c.text);
      EXPECT_EQ(ParseDay(c.text)->unix_seconds, *c.days * 86400);
      // Reads the parts without the library's own parser, so DaysFromCivil is checked
      // independently of DayNumber.
      int y = 0, m = 0, d = 0;
      ASSERT_EQ(std::sscanf(c.text, "%d-%d-%d", &y, &m, &d), 3);
      EXPECT_EQ(DaysFromCivil(y, m, d), *c.days);
    }
  }
}

TEST(SubNanos, ExactOrHeldAtLimits) {
  Time a = *ParseRFC3339("2025-01-15T10:30:00.25Z");
  Time b = *ParseRFC3339("2025-01-15T12:31:30.5+02:00");
  // In UTC b is 10:31:30.5 and a is 10:30:00.25, so the gap is 90.25 seconds whatever the offsets
  // are.
  EXPECT_EQ(SubNanos(b, a), 90'250'000'000);
  EXPECT_EQ(SubNanos(a, b), -90'250'000'000);
  Time zero;
  // An int64_t holds about 292 years of nanoseconds. Year 1 to 2025 is far more, so the result
  // stays at the limit instead of wrapping.
  EXPECT_EQ(SubNanos(a, zero), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SubNanos(zero, a), std::numeric_limits<int64_t>::min());
  // Just inside the range although whole seconds alone would not fit.
  Time lo{.unix_seconds = 0, .nanos = 999'999'999};
  // The seconds alone make 9'223'372'037'000'000'000, which is above the int64_t maximum of
  // 9'223'372'036'854'775'807. Taking off lo's 999'999'999 nanoseconds brings the result back into
  // range, so clamping must not happen before the nanoseconds are counted.
  Time hi{.unix_seconds = 9'223'372'037, .nanos = 0};
  EXPECT_EQ(SubNanos(hi, lo), 9'223'372'036'000'000'001);
}

TEST(Now, CarriesTheLocalOffset) {
  Time now;
  {
    // POSIX TZ strings count west as positive, so -5:30 means 5.5 hours east of UTC, or 19800
    // seconds.
    testing::ScopedEnv tz("TZ", "XYZ-5:30");
    tzset();
    now = Now();
  }
  // Runs after the inner scope has ended, so the C library drops the test zone and reads TZ as it
  // then stands.
  tzset();
  EXPECT_EQ(now.offset_seconds, 19800);
  EXPECT_GT(now.unix_seconds, 1'700'000'000);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
}

}  // namespace
}  // namespace wendry
