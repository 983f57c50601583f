#include "records/token_data.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/market_data.hpp"  // format_rfc3339_utc

namespace quorvel::records {

namespace {

using json::Presence;
using TimePoint = std::chrono::system_clock::time_point;

// The token file is read with one level less nesting than the exchange records.
constexpr int kTokenMaxDepth = 127;

constexpr json::Field kFields[] = {
    {"access_token"},
    {"refresh_token"},
    {"expires_at"},
    {"user_code"},
    {"user_name"},
    {"email"},
    {"binance_trx", Presence::optional},
    {"user_mode", Presence::optional},
    {"api_saved_at", Presence::optional},
    {"created_at", Presence::optional},
    {"is_allowed"},
    {"is_api_key", Presence::defaulted, "isApiKey", "IsApiKey"},
};
constexpr json::RecordSpec kSpec{"struct TokenData", "struct TokenData with 12 elements", kFields};

bool read_expiry(json::TextReader& in, TimePoint& out) {
  std::string text;
  if (!in.read_string(text, "an RFC 3339 date and time string")) return false;
  auto t = parse_rfc3339(text);
  if (!t.ok()) return in.fail_custom(t.error());
  out = *t;
  return true;
}

bool read_field(json::TextReader& in, TokenData& t, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, t.access_token);
    case 1: return json::read_value(in, t.refresh_token);
    case 2: return read_expiry(in, t.expires_at);
    case 3: return json::read_value(in, t.user_code);
    case 4: return json::read_value(in, t.user_name);
    case 5: return json::read_value(in, t.email);
    case 6: return json::read_value(in, t.binance_trx);
    case 7: return json::read_value(in, t.user_mode);
    case 8: return json::read_value(in, t.api_saved_at);
    case 9: return json::read_value(in, t.created_at);
    case 10: return json::read_value(in, t.is_allowed);
    case 11: return json::read_value(in, t.is_api_key);
  }
  return false;
}

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  std::string error;

  bool fail(std::string_view why) {
    if (error.empty()) error = std::string(why);
    return false;
  }
  bool digits(std::size_t count, int& out) {
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i >= s.size()) return fail("premature end of input");
      char c = s[i];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool expect(char c) {
    if (i >= s.size()) return fail("premature end of input");
    if (s[i] != c) return fail("input contains invalid characters");
    ++i;
    return true;
  }
};

}  // namespace

Result<TimePoint> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text, 0, {}};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  bool ok = c.digits(4, year) && c.expect('-') && c.digits(2, month) && c.expect('-') &&
            c.digits(2, day);
  if (ok) {
    if (c.i >= text.size()) {
      ok = c.fail("premature end of input");
    } else if (text[c.i] == 'T' || text[c.i] == 't' || text[c.i] == ' ') {
      ++c.i;
    } else {
      ok = c.fail("input contains invalid characters");
    }
  }
  ok = ok && c.digits(2, hour) && c.expect(':') && c.digits(2, minute) && c.expect(':') &&
       c.digits(2, second);
  if (ok && c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    std::size_t start = c.i;
    long long scale = 100'000'000;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      nanos += (text[c.i] - '0') * scale;  // digits past the ninth are ignored
      scale /= 10;
      ++c.i;
    }
    if (c.i == start) ok = c.fail(c.i >= text.size() ? "premature end of input"
                                                     : "input contains invalid characters");
  }
  int offset_minutes = 0;
  if (ok) {
    if (c.i >= text.size()) {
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
  if (ok && c.i != text.size()) ok = c.fail("trailing input");
  if (!ok) return fail(c.error);

  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail("input is out of range");
  const long long days_since_epoch = sys_days(ymd).time_since_epoch().count();
  const long long secs = days_since_epoch * 86400 + hour * 3600 + minute * 60 + second -
                         static_cast<long long>(offset_minutes) * 60;
  // The instant is kept in nanoseconds: about 292 years either side of 1970.
  constexpr long long kMaxSeconds = 9'223'372'035LL;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return fail("input is out of range");
  const auto since_epoch = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return TimePoint(duration_cast<system_clock::duration>(since_epoch));
}

Result<TokenData> parse_token_data(std::string_view bytes) {
  return json::parse_text_with<TokenData>(
      bytes,
      [](json::TextReader& in, TokenData& t) { return json::read_record(in, kSpec, t, read_field); },
      kTokenMaxDepth);
}

std::string serialize_token_data(const TokenData& t) {
  json::TextWriter w;
  w.begin_object();
  w.member("access_token", t.access_token);
  w.member("refresh_token", t.refresh_token);
  w.member("expires_at", format_rfc3339_utc(t.expires_at));
  w.member("user_code", t.user_code);
  w.member("user_name", t.user_name);
  w.member("email", t.email);
  w.member("binance_trx", t.binance_trx);
  w.member("user_mode", t.user_mode);
  w.member("api_saved_at", t.api_saved_at);
  w.member("created_at", t.created_at);
  w.member("is_allowed", t.is_allowed);
  w.member("is_api_key", t.is_api_key);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
