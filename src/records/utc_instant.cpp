#include "records/utc_instant.hpp"

#include <fmt/format.h>

namespace quorvel::records {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, for any year that fits (H. Hinnant's
// days_from_civil); std::chrono::year stops at +-32767.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// A leap second only ever follows the 59th second; any other carry is folded into seconds.
UtcInstant normalized(UtcInstant t) {
  const bool leap = t.nanoseconds >= kNanosPerSecond && t.nanoseconds < 2 * kNanosPerSecond &&
                    floor_div(t.seconds, 60) * 60 + 59 == t.seconds;
  if (!leap && t.nanoseconds >= kNanosPerSecond) {
    t.seconds += t.nanoseconds / kNanosPerSecond;
    t.nanoseconds %= kNanosPerSecond;
  }
  return t;
}

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  std::string error;

  bool at_end() const { return i >= s.size(); }
  bool fail(std::string_view why) {
    if (error.empty()) error = std::string(why);
    return false;
  }
  bool digits(std::size_t count, int& out) {
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (at_end()) return fail("premature end of input");
      char c = s[i];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (at_end()) return fail("premature end of input");
    if (s[i] != c) return fail("input contains invalid characters");
    ++i;
    return true;
  }
  // Four digits, or a sign and four to six digits.
  bool year(std::int64_t& out) {
    if (at_end()) return fail("premature end of input");
    if (s[i] != '+' && s[i] != '-') {
      int y = 0;
      if (!digits(4, y)) return false;
      out = y;
      return true;
    }
    const bool negative = s[i] == '-';
    ++i;
    std::size_t count = 0;
    std::int64_t y = 0;
    while (!at_end() && count < 6 && s[i] >= '0' && s[i] <= '9') {
      y = y * 10 + (s[i] - '0');
      ++i;
      ++count;
    }
    if (count < 4) return fail(at_end() ? "premature end of input" : "input contains invalid characters");
    out = negative ? -y : y;
    return true;
  }
};

}  // namespace

UtcInstant utc_instant_from(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(time.time_since_epoch());
  const auto whole = floor<seconds>(ns);
  return UtcInstant{whole.count(), static_cast<std::uint32_t>((ns - whole).count())};
}

std::chrono::system_clock::time_point to_system_time(UtcInstant instant) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  constexpr std::int64_t kLimit =
      duration_cast<seconds>(TimePoint::duration::max()).count() - 2;
  if (instant.seconds > kLimit) return TimePoint::max();
  if (instant.seconds < -kLimit) return TimePoint::min();
  return TimePoint(duration_cast<TimePoint::duration>(seconds(instant.seconds) +
                                                      nanoseconds(instant.nanoseconds)));
}

Result<UtcInstant> parse_rfc3339(std::string_view text) {
  Cursor c{text, 0, {}};
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  bool ok = c.year(year) && c.expect('-') && c.digits(2, month) && c.expect('-') &&
            c.digits(2, day);
  if (ok) {
    if (c.at_end()) {
      ok = c.fail("premature end of input");
    } else if (text[c.i] == 'T' || text[c.i] == 't' || text[c.i] == ' ') {
      ++c.i;
    } else {
      ok = c.fail("input contains invalid characters");
    }
  }
  ok = ok && c.digits(2, hour) && c.expect(':') && c.digits(2, minute) && c.expect(':') &&
       c.digits(2, second);
  if (ok && !c.at_end() && text[c.i] == '.') {
    ++c.i;
    const std::size_t start = c.i;
    std::uint32_t scale = 100'000'000;
    while (!c.at_end() && text[c.i] >= '0' && text[c.i] <= '9') {
      nanos += static_cast<std::uint32_t>(text[c.i] - '0') * scale;  // past the ninth: 0
      scale /= 10;
      ++c.i;
    }
    if (c.i == start)
      ok = c.fail(c.at_end() ? "premature end of input" : "input contains invalid characters");
  }
  int offset_minutes = 0;
  if (ok) {
    if (c.at_end()) {
      ok = c.fail("premature end of input");
    } else if (text[c.i] == 'Z' || text[c.i] == 'z') {
      ++c.i;
    } else if (text[c.i] == '+' || text[c.i] == '-') {
      const int sign = text[c.i] == '-' ? -1 : 1;
      ++c.i;
      int oh = 0, om = 0;
      ok = c.digits(2, oh) && c.expect(':') && c.digits(2, om);
      if (ok && (oh > 23 || om > 59)) ok = c.fail("input is out of range");
      offset_minutes = sign * (oh * 60 + om);
    } else {
      ok = c.fail("input contains invalid characters");
    }
  }
  if (ok && !c.at_end()) ok = c.fail("trailing input");
  if (!ok) return fail(c.error);

  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 60)
    return fail("input is out of range");

  const bool leap_second = second == 60;
  if (leap_second) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second -
                            static_cast<std::int64_t>(offset_minutes) * 60;
  return UtcInstant{secs, nanos};
}

std::string format_rfc3339(UtcInstant instant) {
  const UtcInstant t = normalized(instant);
  const bool leap = t.nanoseconds >= kNanosPerSecond;
  const std::uint32_t sub = leap ? t.nanoseconds - kNanosPerSecond : t.nanoseconds;
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t of_day = t.seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);

  std::string out;
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else {
    out = fmt::format("{}{:04}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60 + (leap ? 1 : 0));
  if (sub != 0) {
    if (sub % 1'000'000 == 0) {
      out += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      out += fmt::format(".{:06}", sub / 1'000);
    } else {
      out += fmt::format(".{:09}", sub);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace quorvel::records
