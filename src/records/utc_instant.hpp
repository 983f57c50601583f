#pragma once
// An instant in UTC as an RFC 3339 text names it, for records whose dates come from outside
// (the sign-in token's expiry). std::chrono::system_clock counts nanoseconds in 64 bits and
// so only reaches the years 1678 to 2261; a "never expires" date such as 9999-12-31 or a
// leap second ("23:59:60") must still read, keep and write back unchanged.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::records {

struct UtcInstant {
  // Whole seconds since 1970-01-01T00:00:00Z, leap seconds not counted (as in Unix time).
  std::int64_t seconds = 0;
  // Into that second: 0 to 999'999'999. During a leap second the count runs on from
  // 1'000'000'000 to 1'999'999'999 on the minute's 59th second, so the instant sorts after
  // hh:mm:59 and before the next minute, and is written back as hh:mm:60.
  std::uint32_t nanoseconds = 0;

  auto operator<=>(const UtcInstant&) const = default;
};

UtcInstant utc_instant_from(std::chrono::system_clock::time_point time);

// The same instant on the system clock, held to the clock's range at either end; a leap
// second becomes the first second of the next minute.
std::chrono::system_clock::time_point to_system_time(UtcInstant instant);

// An RFC 3339 date-time ("2025-01-31T08:15:02Z", "2025-01-31T11:15:02.5+03:00"; a 't' or a
// blank between date and time and a 'z' are accepted too; second 60 is a leap second; a
// year may be written with a sign and 4 to 6 digits, "+10000" or "-0001", the form the
// writer uses outside 0000-9999) as an instant, or the reason it is not one:
// "premature end of input", "input contains invalid characters", "input is out of range",
// "trailing input". Digits of a fraction past the ninth are ignored.
Result<UtcInstant> parse_rfc3339(std::string_view text);

// In UTC with the suffix "Z" and a fraction only when it is not zero (3, 6 or 9 digits):
// "2025-01-31T08:15:02.250Z", "9999-12-31T23:59:59Z", "2016-12-31T23:59:60Z".
std::string format_rfc3339(UtcInstant instant);

}  // namespace quorvel::records
