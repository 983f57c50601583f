#include "records/market_data.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace quorvel::records {

namespace {

char* put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

// Written by hand: every ticker of the market stream is stamped with it.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_total = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns_total);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns_total - day};
  // The clock's nanoseconds reach the years 1677 to 2262: always four digits.
  const auto year = static_cast<unsigned>(int(ymd.year()));
  const auto sub = static_cast<unsigned>(hms.subseconds().count());  // 0 .. 999'999'999
  char text[32];
  char* p = put_digits(text, year, 4);
  *p++ = '-';
  p = put_digits(p, unsigned(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, unsigned(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  if (sub != 0) {
    *p++ = '.';
    if (sub % 1'000'000 == 0) {
      p = put_digits(p, sub / 1'000'000, 3);
    } else if (sub % 1'000 == 0) {
      p = put_digits(p, sub / 1'000, 6);
    } else {
      p = put_digits(p, sub, 9);
    }
  }
  *p++ = 'Z';
  return std::string(text, p);
}

// Every ticker of the market stream builds one. The ten members are made once and copied (a
// map's copy needs no key comparisons and no rebalancing), then the values are set in the
// map's own order, which is the byte order of the keys.
nlohmann::json ticker_snapshot_to_value(const TickerSnapshot& t) {
  static const nlohmann::json kShape = [] {
    nlohmann::json shape = nlohmann::json::object();
    for (const char* key : {"change", "changePercent", "high", "low", "price", "priceChange",
                            "priceChangePercent", "symbol", "timestamp", "volume"})
      shape[key] = nullptr;
    return shape;
  }();
  nlohmann::json v = kShape;
  auto member = v.get_ref<nlohmann::json::object_t&>().begin();
  (member++)->second = json::float_value(t.change);
  (member++)->second = json::float_value(t.changePercent);
  (member++)->second = json::float_value(t.high);
  (member++)->second = json::float_value(t.low);
  (member++)->second = json::float_value(t.price);
  (member++)->second = json::float_value(t.priceChange);
  (member++)->second = json::float_value(t.priceChangePercent);
  (member++)->second = t.symbol;
  (member++)->second = format_rfc3339_utc(t.timestamp);
  member->second = json::float_value(t.volume);
  return v;
}

nlohmann::json tickers_to_value(const std::vector<TickerSnapshot>& tickers) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& t : tickers) v.push_back(ticker_snapshot_to_value(t));
  return v;
}

nlohmann::json kline_to_value(const Kline& k) {
  nlohmann::json v = nlohmann::json::object();
  v["symbol"] = k.symbol;
  v["openTime"] = k.openTime;
  v["closeTime"] = k.closeTime;
  v["open"] = json::float_value(k.open);
  v["high"] = json::float_value(k.high);
  v["low"] = json::float_value(k.low);
  v["close"] = json::float_value(k.close);
  v["volume"] = json::float_value(k.volume);
  v["isClosed"] = k.isClosed;
  return v;
}

nlohmann::json klines_to_value(const std::vector<Kline>& klines) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& k : klines) v.push_back(kline_to_value(k));
  return v;
}

void serialize_ticker_snapshot(json::TextWriter& w, const TickerSnapshot& t) {
  w.begin_object();
  w.member("symbol", t.symbol);
  w.member("price", t.price);
  w.member("priceChange", t.priceChange);
  w.member("priceChangePercent", t.priceChangePercent);
  w.member("volume", t.volume);
  w.member("timestamp", format_rfc3339_utc(t.timestamp));
  w.member("change", t.change);
  w.member("changePercent", t.changePercent);
  w.member("high", t.high);
  w.member("low", t.low);
  w.end_object();
}

void serialize_kline(json::TextWriter& w, const Kline& k) {
  w.begin_object();
  w.member("symbol", k.symbol);
  w.member("openTime", k.openTime);
  w.member("closeTime", k.closeTime);
  w.member("open", k.open);
  w.member("high", k.high);
  w.member("low", k.low);
  w.member("close", k.close);
  w.member("volume", k.volume);
  w.member("isClosed", k.isClosed);
  w.end_object();
}

}  // namespace quorvel::records
