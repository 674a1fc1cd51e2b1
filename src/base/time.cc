/*
 * Converts between RFC 3339 text, the Time value and calendar fields. Parsing walks the text with
 * a Reader, checks each field's range, then DaysFromCivil turns the date into a day count from
 * which the zone offset is subtracted, so unix_seconds is UTC. Formatting goes the other way:
 * localCivil adds the offset back and civilFromSeconds splits the sum into fields. The two
 * calendar functions are inverses and must keep the same epoch shift and March-based year.
 * ParseDay and DayNumber reuse the strict parser for plain dates.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>
#include <time.h>

namespace wendry {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// SubNanos needs more than 64 bits; __extension__ keeps pedantic builds from complaining about the
// non-standard type.
__extension__ using Int128 = __int128;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// Division truncates toward zero, so a negative remainder is moved into the previous day: -1
// becomes day -1 with 86399 seconds left, which is 1969-12-31 23:59:59.
Civil civilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // Counts days from 0000-03-01, so that a leap day falls at the end of its year. An era is 400
  // years or 146097 days; subtracting 146096 from a negative z makes the division round down.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4, doe 135080
  // and yoe 369; doy is then 306 and mp 10, giving month 1, day 1 and year 369 + 1600 + 1 = 1970.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; each run of five from there has 153 days, which this fraction
  // spreads over them.
  int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

Civil localCivil(const Time& t) {
  return civilFromSeconds(t.unix_seconds + t.offset_seconds);
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The month indexes the table unchecked, so callers must have made sure that it is 1 to 12.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads the fields of "2006-01-02T15:04:05[.frac](Z|+07:00)" left to right.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Takes exactly `count` digits or none: on failure neither the position nor `out` changes.
  bool Digits(size_t count, int& out) {
    if (pos_ + count > s_.size()) {
      return false;
    }
    int v = 0;
    for (size_t k = 0; k < count; ++k) {
      char c = s_[pos_ + k];
      if (c < '0' || c > '9') {
        return false;
      }
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }
  bool IsDigit(size_t ahead) const {
    return pos_ + ahead < s_.size() && s_[pos_ + ahead] >= '0' && s_[pos_ + ahead] <= '9';
  }
  bool Literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Does not check for the end, so call it only after Peek or IsDigit has shown that a character
  // is there.
  void Skip() { ++pos_; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Result<Time> parse(std::string_view text, bool strict) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\": {}", text, why), ErrorKind::kBadInput);
  };
  Reader r(text);
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!r.Digits(4, year) || !r.Literal('-') || !r.Digits(2, month) || !r.Literal('-') ||
      !r.Digits(2, day) || !r.Literal('T')) {
    return fail("not an RFC 3339 date and time");
  }
  // A one-digit hour is accepted by the looser form only.
  size_t hour_digits = r.IsDigit(1) || strict ? 2 : 1;
  if (!r.Digits(hour_digits, hour) || !r.Literal(':') || !r.Digits(2, minute) || !r.Literal(':') ||
      !r.Digits(2, second)) {
    return fail("not an RFC 3339 date and time");
  }
  if (month < 1 || month > 12) {
    return fail("month out of range");
  }
  if (hour > 23) {
    return fail("hour out of range");
  }
  if (minute > 59) {
    return fail("minute out of range");
  }
  if (second > 59) {
    return fail("second out of range");
  }
  int32_t nanos = 0;
  char sep = r.Peek();
  // The separator is taken only when a digit follows. In "10:30:00.Z" the dot stays unread and the
  // zone step below refuses it.
  if ((sep == '.' || (sep == ',' && !strict)) && r.IsDigit(1)) {
    r.Skip();
    // The weight of the first digit in nanoseconds: ".5" gives 500000000. After nine digits
    // integer division brings it to 0, so further digits add nothing and nanos cannot overflow.
    int scale = 100000000;
    while (r.IsDigit(0)) {
      int d = 0;
      r.Digits(1, d);
      nanos += d * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
    }
  }
  int32_t offset = 0;
  if (!r.Literal('Z')) {
    char sign = r.Peek();
    int oh = 0;
    int om = 0;
    if (sign != '+' && sign != '-') {
      return fail("not an RFC 3339 date and time");
    }
    r.Skip();
    if (!r.Digits(2, oh) || !r.Literal(':') || !r.Digits(2, om)) {
      return fail("not an RFC 3339 date and time");
    }
    if (strict ? (oh > 23 || om > 59) : (oh > 24 || om > 60)) {
      return fail("time zone offset out of range");
    }
    // Seconds east of UTC: "-05:30" gives (5 * 60 + 30) * 60 = 19800, negated.
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!r.AtEnd()) {
    return fail("extra text after the time");
  }
  // Checked once the month is known to be valid, since daysIn indexes by it. Being last, it is
  // reported only when everything else in the text is right.
  if (day < 1 || day > daysIn(month, year)) {
    return fail("day out of range");
  }
  Time t;
  // The fields are local time, so the offset is subtracted: 10:30 at +02:00 is stored as 08:30
  // UTC.
  t.unix_seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                   second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// Writes the sign apart from the digits because a format width counts the sign: year -5 becomes
// "-0005", not "-005".
void appendYear(std::string& out, int64_t year) {
  if (year < 0) {
    out += '-';
    year = -year;
  }
  out += fmt::format("{:04d}", year);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  return parse(text, false);
}

Result<Time> ParseRFC3339Strict(std::string_view text) {
  return parse(text, true);
}

std::string FormatRFC3339(const Time& t, bool whole_seconds) {
  Civil c = localCivil(t);
  std::string out;
  appendYear(out, c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute,
                     c.second);
  if (!whole_seconds && t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // Ends before the string is empty, since nanos is not 0 here: 120000000 is cut to "12".
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t minutes = t.offset_seconds / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) {
      minutes = -minutes;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

std::string FormatHHMMSS(const Time& t) {
  Civil c = localCivil(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

std::string FormatHHMM(const Time& t) {
  Civil c = localCivil(t);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

std::string FormatDateHHMM(const Time& t) {
  Civil c = localCivil(t);
  std::string out;
  appendYear(out, c.year);
  out += fmt::format("-{:02d}-{:02d} {:02d}:{:02d}", c.month, c.day, c.hour, c.minute);
  return out;
}

std::string FormatYYYYMMDD(const Time& t) {
  Civil c = localCivil(t);
  std::string out;
  appendYear(out, c.year);
  out += fmt::format("{:02d}{:02d}", c.month, c.day);
  return out;
}

// Splitting off whole minutes first keeps both quotients small. One nanosecond under 2 minutes
// gives 1, but one under 1,000,000 minutes gives 1,000,000, as the sum is nearer to that than to
// the next lower double.
int64_t WholeMinutes(int64_t nanos) {
  constexpr int64_t kMinute = 60'000'000'000;
  double minutes = static_cast<double>(nanos / kMinute) +
                   static_cast<double>(nanos % kMinute) / static_cast<double>(kMinute);
  return static_cast<int64_t>(minutes);
}

// Nanoseconds in int64 cover only about 292 years, so a span from the zero time to a present-day
// date would overflow; it is computed wide and then clamped.
int64_t SubNanos(const Time& b, const Time& a) {
  Int128 d =
      static_cast<Int128>(b.unix_seconds - a.unix_seconds) * 1000000000 + (b.nanos - a.nanos);
  if (d > std::numeric_limits<int64_t>::max()) {
    return std::numeric_limits<int64_t>::max();
  }
  if (d < std::numeric_limits<int64_t>::min()) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  struct tm local {};
  time_t secs = ts.tv_sec;
  // Takes the offset in force at this very moment, daylight saving included. If the conversion
  // fails, the offset stays 0 and the time reads as UTC.
  if (localtime_r(&secs, &local) != nullptr) {
    t.offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  return t;
}

// Completing the text to a full timestamp lets the strict parser check the calendar too, so
// "2025-02-29" yields nothing.
std::optional<Time> ParseDay(std::string_view text) {
  if (text.size() != 10) {
    return std::nullopt;
  }
  auto t = ParseRFC3339Strict(std::string(text) + "T00:00:00Z");
  return t ? std::optional(*t) : std::nullopt;
}

// Does no range checks; parse validates month and day first. January and February count as months
// 10 and 11 of the year before. For 2000-03-01, era is 5 and day_of_era 0, so the result is 730485
// - 719468 = 11017.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::string FormatDay(int64_t days) {
  Civil c = civilFromSeconds(days * kSecondsPerDay);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::optional<int64_t> DayNumber(std::string_view text) {
  auto t = ParseDay(text);
  if (!t) {
    return std::nullopt;
  }
  return t->unix_seconds / kSecondsPerDay;  // exact: the day's first moment
}

}  // namespace wendry
