#include "records/market_data.hpp"

#include <fmt/format.h>

#include "json/value.hpp"

namespace quorvel::records {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_total = time_point_cast<nanoseconds>(time);
  const auto day = floor<days>(ns_total);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ns_total - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  const auto sub = hms.subseconds().count();  // 0 .. 999'999'999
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

nlohmann::json ticker_snapshot_to_value(const TickerSnapshot& t) {
  nlohmann::json v = nlohmann::json::object();
  v["symbol"] = t.symbol;
  v["price"] = json::float_value(t.price);
  v["priceChange"] = json::float_value(t.priceChange);
  v["priceChangePercent"] = json::float_value(t.priceChangePercent);
  v["volume"] = json::float_value(t.volume);
  v["timestamp"] = format_rfc3339_utc(t.timestamp);
  v["change"] = json::float_value(t.change);
  v["changePercent"] = json::float_value(t.changePercent);
  v["high"] = json::float_value(t.high);
  v["low"] = json::float_value(t.low);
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

}  // namespace quorvel::records
