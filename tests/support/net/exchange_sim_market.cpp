// The exchange simulator's market state: symbols, the price path with its history, and
// the public documents built from it (tickers, klines, exchange information, premium
// index, aggregate trades) in the exchange's field names and number forms.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing {

// Keeps each simulated symbol's price as a time-ordered path of points and derives the public
// market documents from that path when they are asked for. init_books must run first, since it
// creates the books and gives each one starting point. After that move_price and random_walk_step
// round a new price to the tick, append it through record_point, then match orders and publish.
// Tickers and klines get their figures from stats_between, which searches the path by binary
// search, so anything that edits a history must leave it sorted by time. None of these functions
// takes the state's mutex itself.
std::vector<SimSymbol> default_futures_symbols() {
  return {
      {"BTCUSDT", "BTC", "USDT", "0.10", "0.001", "5", 65000.0},
      {"ETHUSDT", "ETH", "USDT", "0.01", "0.001", "5", 3500.0},
      {"BNBUSDT", "BNB", "USDT", "0.010", "0.01", "5", 600.0},
      {"SOLUSDT", "SOL", "USDT", "0.0100", "1", "5", 150.0},
      {"XRPUSDT", "XRP", "USDT", "0.0001", "0.1", "5", 0.6},
      {"DOGEUSDT", "DOGE", "USDT", "0.00001", "1", "5", 0.15},
  };
}

// The five symbols that the futures list also holds start at the same price there, and
// random_walk_step moves both books by one factor, so the two markets stay close together. USDTTRY
// is the only pair not quoted in USDT, which makes spot_symbol_info report it as not open to
// margin trading.
std::vector<SimSymbol> default_spot_symbols() {
  return {
      {"BTCUSDT", "BTC", "USDT", "0.01", "0.00001", "5", 65000.0},
      {"ETHUSDT", "ETH", "USDT", "0.01", "0.0001", "5", 3500.0},
      {"BNBUSDT", "BNB", "USDT", "0.01", "0.001", "5", 600.0},
      {"SOLUSDT", "SOL", "USDT", "0.01", "0.001", "5", 150.0},
      {"XRPUSDT", "XRP", "USDT", "0.0001", "0.1", "5", 0.6},
      {"USDTTRY", "USDT", "TRY", "0.01", "0.1", "10", 34.0},
  };
}

}  // namespace quorvel::testing

namespace quorvel::testing::sim {

namespace {

constexpr std::int64_t kMinute = 60000;
// Eight days cover the 24-hour window of the tickers and a whole weekly candle. Candles older than
// the kept path come out flat at the earliest price still held.
constexpr std::int64_t kHistoryKeep = 8 * kDayMs;
// Limits the number of points even when all of them are younger than kHistoryKeep, so frequent
// steps cannot grow the path without end.
constexpr std::size_t kHistoryCap = 400000;

// Counts the price in whole ticks and converts back; tick.units is in steps of 1e-8. With a tick
// of 0.10 (10,000,000 units) a price of 65000.04 is 650000.4 ticks, which rounds to 650000 and
// gives 65000.0. A tick of zero or less leaves the price as it is. A price under half a tick
// becomes 0, which callers must handle.
double round_to_tick(const Book& b, double price) {
  if (b.tick.units <= 0) return price;
  double ticks = std::llround(price * 1e8 / static_cast<double>(b.tick.units));
  return ticks * static_cast<double>(b.tick.units) / 1e8;
}

// Price in effect just before time t, or the earliest known price.
double price_before(const Book& b, std::int64_t t) {
  // Finds the first point at or after t, so a point exactly at t does not count as before it. A
  // candle therefore opens at the price that held before its first point.
  auto it = std::lower_bound(b.history.begin(), b.history.end(), t,
                             [](const PricePoint& p, std::int64_t v) { return p.time < v; });
  // Nothing lies before t: the oldest point's price stands in for the unknown past, and a book
  // without history answers its current price.
  if (it == b.history.begin()) return b.history.empty() ? b.price : b.history.front().price;
  return std::prev(it)->price;
}

// The ids stay -1 when the range holds no points, and the documents pass that -1 on. The count is
// of price points, including those without volume.
struct Stats {
  double open = 0, high = 0, low = 0, close = 0, volume = 0, quote = 0;
  std::int64_t count = 0, first_id = -1, last_id = -1;
};

// Statistics of the points with from <= time <= to.
Stats stats_between(const Book& b, std::int64_t from, std::int64_t to) {
  Stats st;
  st.open = price_before(b, from);
  // Starting all prices from the open makes a range without points a flat candle at the previous
  // price, and lets a gap between the old price and the first point count in the high or low.
  st.high = st.low = st.close = st.open;
  auto it = std::lower_bound(b.history.begin(), b.history.end(), from,
                             [](const PricePoint& p, std::int64_t v) { return p.time < v; });
  for (; it != b.history.end() && it->time <= to; ++it) {
    st.high = std::max(st.high, it->price);
    st.low = std::min(st.low, it->price);
    st.close = it->price;
    st.volume += it->volume;
    // Quote volume is summed point by point at each point's own price, so quote divided by volume
    // is the volume-weighted average price the tickers report.
    st.quote += it->volume * it->price;
    ++st.count;
    if (st.first_id < 0) st.first_id = it->id;
    st.last_id = it->id;
  }
  return st;
}

std::string qty_text(const Book& b, double v) { return fixed(v, b.qty_decimals); }
std::string price_text(const Book& b, double v) { return fixed(v, b.price_decimals); }
std::string quote_text(double v) { return fixed(v, 8); }
// Spot writes every amount with 8 decimals; futures with the symbol's precision.
std::string px(const Book& b, double v) { return is_spot(b) ? fixed(v, 8) : price_text(b, v); }
// Same rule as px, for quantities.
std::string qx(const Book& b, double v) { return is_spot(b) ? fixed(v, 8) : qty_text(b, v); }

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end of a year and needs no special case. 1970-01-01 becomes year 1969,
// era 4, day 135080 of that era, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For months after February the -3 is converted to unsigned and wraps, but the sum wraps back to
  // m - 3, so March is month 0 and February month 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, through the same March-based years and 400-year eras of 146097
// days. Day 0 gives era 4, year 369 of it, month index 10 and day 1, which the last lines turn
// into 1970-01-01.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one to get the
  // calendar year.
  y = static_cast<int>(yoe) + static_cast<int>(era) * 400 + (m <= 2);
}

// C++ division truncates toward zero, which would put times before 1970 in the wrong candle: -1 /
// 60000 is 0, while this returns -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Books and the price path

void init_books(State& s) {
  std::int64_t now = s.now();
  auto add = [&](SimMarket market, const SimSymbol& spec) {
    Book b;
    b.market = market;
    b.spec = spec;
    b.price_decimals = decimals_of(spec.tick_size);
    b.qty_decimals = decimals_of(spec.step_size);
    // An unreadable tick falls back to 0.01 and an unreadable step to 0.001, as 1000000 and 100000
    // units of 1e-8.
    b.tick = parse_decimal(spec.tick_size).value_or(Decimal{1000000, 2});
    b.step = parse_decimal(spec.step_size).value_or(Decimal{100000, 3});
    b.min_notional = parse_decimal(spec.min_notional).value_or(Decimal{}).value();
    b.leverage = s.options.default_leverage;
    b.price = round_to_tick(b, spec.price);
    // A day of flat history, so the 24-hour statistics and the klines have a past.
    b.history.push_back(PricePoint{now - kDayMs, b.price, 0, b.next_point_id++, std::nullopt});
    // The key is taken from spec because b is moved from in the same call.
    s.books(market).emplace(spec.symbol, std::move(b));
  };
  for (const auto& spec : s.options.futures_symbols) add(SimMarket::futures, spec);
  for (const auto& spec : s.options.spot_symbols) add(SimMarket::spot, spec);
}

// Appends one point at the current time and is the way prices enter the path while the simulator
// runs. Points with volume are trades and are published as such; a point with volume 0 only moves
// the price, and agg_trades_json skips it.
void record_point(State& s, Book& b, double price, double volume, std::optional<bool> buyer_maker) {
  std::int64_t now = s.now();
  // A manual clock may be set back: keep the history ordered.
  if (!b.history.empty() && b.history.back().time > now) now = b.history.back().time;
  b.history.push_back(PricePoint{now, price, volume, b.next_point_id++, buyer_maker});
  std::int64_t cutoff = now - kHistoryKeep;
  // The oldest point goes only once the second one is also past the cutoff, because until then it
  // still gives the price in effect at the cutoff. Two points always remain.
  while (b.history.size() > 2 &&
         (b.history[1].time < cutoff || b.history.size() > kHistoryCap)) {
    b.history.pop_front();
  }
  if (volume > 0) publish_trades(s, b);
}

void move_price(State& s, Book& b, double price) {
  b.price = round_to_tick(b, price);
  // A price that rounds to zero is raised to one tick: with a tick of 0.00001, a price of 0.000004
  // becomes 0.00001.
  if (b.price <= 0) b.price = static_cast<double>(b.tick.units) / 1e8;
  record_point(s, b, b.price, 0);
  // The price and its point are in place before orders are matched and the market is published, so
  // both work from the new state. Keep this order.
  match_book(s, b);
  publish_market(s, b);
}

void random_walk_step(State& s) {
  std::uniform_real_distribution<double> move(-s.options.random_walk_step, s.options.random_walk_step);
  std::uniform_int_distribution<int> lots(1, 50);
  // Shared by both markets: the first book of a name draws the factor and the other market's book
  // reuses it, each rounding to its own tick. A draw of 0.001 takes 65000 to 65065 in both.
  std::map<std::string, double> factor;
  for (auto* books : {&s.futures_books, &s.spot_books}) {
    for (auto& [name, b] : *books) {
      auto [it, fresh] = factor.emplace(name, 0.0);
      if (fresh) it->second = 1.0 + move(s.rng);
      double next = round_to_tick(b, b.price * it->second);
      if (next <= 0) next = static_cast<double>(b.tick.units) / 1e8;
      b.price = next;
      // Between 1 and 50 quantity steps, drawn for each book separately. The draws follow the
      // order of the books, so reordering them changes the walk a given generator state produces.
      double volume = lots(s.rng) * static_cast<double>(b.step.units) / 1e8;
      record_point(s, b, next, volume);
      match_book(s, b);
      publish_market(s, b);
    }
  }
}

// The last futures price doubles as the mark price. An unknown symbol gives 0.0, which callers
// cannot tell from a real price except by its value.
double mark_price(State& s, std::string_view symbol) {
  Book* b = s.book(SimMarket::futures, symbol);
  return b ? b->price : 0.0;
}

// ---------------------------------------------------------------------------------------
// Intervals

std::optional<std::int64_t> interval_ms(std::string_view interval) {
  static const std::pair<const char*, std::int64_t> table[] = {
      {"1s", 1000},           {"1m", kMinute},         {"3m", 3 * kMinute},   {"5m", 5 * kMinute},
      {"15m", 15 * kMinute},  {"30m", 30 * kMinute},   {"1h", 60 * kMinute},  {"2h", 120 * kMinute},
      {"4h", 240 * kMinute},  {"6h", 360 * kMinute},   {"8h", 480 * kMinute}, {"12h", 720 * kMinute},
      {"1d", kDayMs},         {"3d", 3 * kDayMs},      {"1w", 7 * kDayMs},    {"1M", 30 * kDayMs},
  };
  for (const auto& [name, ms] : table) {
    if (interval == name) return ms;
  }
  return std::nullopt;
}

// Start of the candle that holds t. Fixed lengths count from the epoch, months start on day 1 UTC,
// and an unknown interval is treated as one minute.
std::int64_t interval_open(std::string_view interval, std::int64_t t) {
  if (interval == "1M") {
    int y;
    unsigned m, d;
    civil_from_days(floor_div(t, kDayMs), y, m, d);
    return days_from_civil(y, m, 1) * kDayMs;
  }
  // Day 4 is the first Monday, so the time is shifted by four days before the division and back
  // after it. Day 3, a Sunday, becomes -1, floors to week -1 and opens on day -3, Monday
  // 1969-12-29.
  if (interval == "1w") {
    // Weekly candles open on Monday 00:00 UTC; 1970-01-01 was a Thursday.
    return floor_div(t - 4 * kDayMs, 7 * kDayMs) * 7 * kDayMs + 4 * kDayMs;
  }
  std::int64_t len = interval_ms(interval).value_or(kMinute);
  return floor_div(t, len) * len;
}

// The last millisecond inside the candle, so a minute opening at 0 closes at 59999 and adding 1
// gives the next open. The open must be a candle's start for fixed lengths, since the length is
// simply added to it.
std::int64_t interval_close(std::string_view interval, std::int64_t open) {
  if (interval == "1M") {
    int y;
    unsigned m, d;
    civil_from_days(floor_div(open, kDayMs), y, m, d);
    if (++m > 12) {
      m = 1;
      ++y;
    }
    return days_from_civil(y, m, 1) * kDayMs - 1;
  }
  return open + interval_ms(interval).value_or(kMinute) - 1;
}

// ---------------------------------------------------------------------------------------
// Klines

Json kline_row(const Book& b, std::string_view interval, std::int64_t open, std::int64_t now) {
  std::int64_t close_time = interval_close(interval, open);
  // A running candle covers only the points up to now, though its reported close time is still the
  // full one.
  Stats st = stats_between(b, open, std::min(close_time, now));
  Json row = Json::array();
  row.push_back(open);
  row.push_back(px(b, st.open));
  row.push_back(px(b, st.high));
  row.push_back(px(b, st.low));
  row.push_back(px(b, st.close));
  row.push_back(qx(b, st.volume));
  row.push_back(close_time);
  row.push_back(quote_text(st.quote));
  row.push_back(st.count);
  // The path does not say which part takers bought, so half of the volume and of the quote amount
  // is reported for them.
  row.push_back(qx(b, st.volume / 2));
  row.push_back(quote_text(st.quote / 2));
  row.push_back("0");
  return row;
}

Json klines_json(const Book& b, std::string_view interval, std::optional<std::int64_t> start,
                 std::optional<std::int64_t> end, int limit, std::int64_t now) {
  std::int64_t current = interval_open(interval, now);
  auto next_open = [&](std::int64_t open) { return interval_close(interval, open) + 1; };
  std::vector<std::int64_t> opens;
  if (start) {
    std::int64_t first = interval_open(interval, *start);
    // Only candles that open at or after the start are listed: a 1m request from 90000 skips the
    // candle opened at 60000 and begins at 120000.
    if (first < *start) first = next_open(first);
    // An end in the future is cut to the candle now running, so no candle is listed before it has
    // opened.
    std::int64_t last = end ? std::min(interval_open(interval, *end), current) : current;
    for (std::int64_t o = first; o <= last && static_cast<int>(opens.size()) < limit; o = next_open(o)) {
      opens.push_back(o);
    }
  } else {
    std::int64_t last = end ? std::min(interval_open(interval, *end), current) : current;
    // Without a start the newest candles count, so the walk goes backward. Stepping to o - 1 lands
    // in the previous candle even for months of different lengths. The walk stops at the epoch,
    // and the result is reversed to oldest first.
    for (std::int64_t o = last; static_cast<int>(opens.size()) < limit; o = interval_open(interval, o - 1)) {
      opens.push_back(o);
      if (o <= 0) break;
    }
    std::reverse(opens.begin(), opens.end());
  }
  Json out = Json::array();
  for (std::int64_t o : opens) out.push_back(kline_row(b, interval, o, now));
  return out;
}

// ---------------------------------------------------------------------------------------
// Tickers

Json ticker_24hr_json(const Book& b, std::int64_t now) {
  Stats st = stats_between(b, now - kDayMs, now);
  // Measured against the price in effect just before the 24-hour window: 66000 against an open of
  // 65000 is a change of 1000 and 1.538 percent.
  double change = b.price - st.open;
  double percent = st.open > 0 ? change / st.open * 100.0 : 0.0;
  // With no volume in the window there is nothing to weight, and the current price avoids a
  // division by zero.
  double weighted = st.volume > 0 ? st.quote / st.volume : b.price;
  Json j;
  j["symbol"] = b.spec.symbol;
  j["priceChange"] = px(b, change);
  j["priceChangePercent"] = fixed(percent, 3);
  j["weightedAvgPrice"] = px(b, weighted);
  if (is_spot(b)) j["prevClosePrice"] = px(b, st.open);
  j["lastPrice"] = px(b, b.price);
  // Volume of the newest point, so it reads zero after a move_price.
  j["lastQty"] = qx(b, b.history.empty() ? 0.0 : b.history.back().volume);
  if (is_spot(b)) {
    double tick = static_cast<double>(b.tick.units) / 1e8;
    // There is no order book depth behind these: the best bid and ask are set one tick either side
    // of the price, with a quantity of 1.
    j["bidPrice"] = px(b, b.price - tick);
    j["bidQty"] = qx(b, 1.0);
    j["askPrice"] = px(b, b.price + tick);
    j["askQty"] = qx(b, 1.0);
  }
  j["openPrice"] = px(b, st.open);
  j["highPrice"] = px(b, st.high);
  j["lowPrice"] = px(b, st.low);
  j["volume"] = qx(b, st.volume);
  j["quoteVolume"] = quote_text(st.quote);
  j["openTime"] = now - kDayMs;
  j["closeTime"] = now;
  j["firstId"] = st.first_id;
  j["lastId"] = st.last_id;
  j["count"] = st.count;
  return j;
}

Json ticker_price_json(const Book& b, std::int64_t now) {
  Json j;
  j["symbol"] = b.spec.symbol;
  j["price"] = px(b, b.price);
  if (!is_spot(b)) j["time"] = now;
  return j;
}

// The stream form of ticker_24hr_json, with the same figures under one-letter keys. A change to a
// formula in one is needed in the other, or the stream and the REST answer disagree.
Json ticker_event(const Book& b, std::int64_t now) {
  Stats st = stats_between(b, now - kDayMs, now);
  double change = b.price - st.open;
  double percent = st.open > 0 ? change / st.open * 100.0 : 0.0;
  double weighted = st.volume > 0 ? st.quote / st.volume : b.price;
  double tick = static_cast<double>(b.tick.units) / 1e8;
  Json j;
  j["e"] = "24hrTicker";
  j["E"] = now;
  j["s"] = b.spec.symbol;
  j["p"] = px(b, change);
  j["P"] = fixed(percent, 3);
  j["w"] = px(b, weighted);
  if (is_spot(b)) j["x"] = px(b, st.open);
  j["c"] = px(b, b.price);
  j["Q"] = qx(b, b.history.empty() ? 0.0 : b.history.back().volume);
  if (is_spot(b)) {
    j["b"] = px(b, b.price - tick);
    j["B"] = qx(b, 1.0);
    j["a"] = px(b, b.price + tick);
    j["A"] = qx(b, 1.0);
  }
  j["o"] = px(b, st.open);
  j["h"] = px(b, st.high);
  j["l"] = px(b, st.low);
  j["v"] = qx(b, st.volume);
  j["q"] = quote_text(st.quote);
  j["O"] = now - kDayMs;
  j["C"] = now;
  j["F"] = st.first_id;
  j["L"] = st.last_id;
  j["n"] = st.count;
  return j;
}

Json mini_ticker_event(const Book& b, std::int64_t now) {
  Stats st = stats_between(b, now - kDayMs, now);
  Json j;
  j["e"] = "24hrMiniTicker";
  j["E"] = now;
  j["s"] = b.spec.symbol;
  j["c"] = px(b, b.price);
  j["o"] = px(b, st.open);
  j["h"] = px(b, st.high);
  j["l"] = px(b, st.low);
  j["v"] = qx(b, st.volume);
  j["q"] = quote_text(st.quote);
  return j;
}

// Whether the candle is final comes from the caller and is not checked against now. The figures
// are built as in kline_row, so both give the same candle for the same time.
Json kline_event(const Book& b, std::string_view interval, std::int64_t open, bool closed,
                 std::int64_t now) {
  std::int64_t close_time = interval_close(interval, open);
  Stats st = stats_between(b, open, std::min(close_time, now));
  Json k;
  k["t"] = open;
  k["T"] = close_time;
  k["s"] = b.spec.symbol;
  k["i"] = std::string(interval);
  k["f"] = st.first_id;
  k["L"] = st.last_id;
  k["o"] = px(b, st.open);
  k["c"] = px(b, st.close);
  k["h"] = px(b, st.high);
  k["l"] = px(b, st.low);
  k["v"] = qx(b, st.volume);
  k["n"] = st.count;
  k["x"] = closed;
  k["q"] = quote_text(st.quote);
  k["V"] = qx(b, st.volume / 2);
  k["Q"] = quote_text(st.quote / 2);
  k["B"] = "0";
  Json j;
  j["e"] = "kline";
  j["E"] = now;
  j["s"] = b.spec.symbol;
  j["k"] = std::move(k);
  return j;
}

std::int64_t next_funding_time(std::int64_t now) {
  constexpr std::int64_t period = 8 * 60 * kMinute;
  // Strictly after now: exactly at 08:00 UTC the answer is already 16:00.
  return (floor_div(now, period) + 1) * period;
}

Json mark_price_event(const Book& b, std::int64_t now) {
  Json j;
  j["e"] = "markPriceUpdate";
  j["E"] = now;
  j["s"] = b.spec.symbol;
  // Mark, index and settlement price are all the book's price, so the simulated premium is zero.
  j["p"] = fixed(b.price, 8);
  j["i"] = fixed(b.price, 8);
  j["P"] = fixed(b.price, 8);
  j["r"] = fixed(b.funding_rate, 8);
  j["T"] = next_funding_time(now);
  return j;
}

Json premium_index_json(const Book& b, std::int64_t now) {
  Json j;
  j["symbol"] = b.spec.symbol;
  j["markPrice"] = fixed(b.price, 8);
  j["indexPrice"] = fixed(b.price, 8);
  j["estimatedSettlePrice"] = fixed(b.price, 8);
  j["lastFundingRate"] = fixed(b.funding_rate, 8);
  j["interestRate"] = "0.00010000";
  j["nextFundingTime"] = next_funding_time(now);
  j["time"] = now;
  return j;
}

// Each point with volume is one aggregate trade of a single trade, so its first and last ids equal
// its own. Points without volume also use up ids, which leaves gaps in the list. All given filters
// apply together, and both time bounds are inclusive.
Json agg_trades_json(const Book& b, std::optional<std::int64_t> from_id,
                     std::optional<std::int64_t> start, std::optional<std::int64_t> end, int limit) {
  std::vector<const PricePoint*> picked;
  for (const auto& p : b.history) {
    if (p.volume <= 0) continue;
    if (from_id && p.id < *from_id) continue;
    if (start && p.time < *start) continue;
    if (end && p.time > *end) continue;
    picked.push_back(&p);
  }
  std::size_t n = static_cast<std::size_t>(std::max(limit, 0));
  std::size_t first = 0;
  // With a starting id or time the oldest matches are kept, so a client can page forward;
  // otherwise the newest are. Of five matches with a limit of 2, that is the first two or the last
  // two, in time order either way.
  if (from_id || start) {
    if (picked.size() > n) picked.resize(n);
  } else if (picked.size() > n) {
    first = picked.size() - n;
  }
  Json out = Json::array();
  for (std::size_t i = first; i < picked.size(); ++i) {
    const PricePoint& p = *picked[i];
    Json j;
    j["a"] = p.id;
    j["p"] = px(b, p.price);
    j["q"] = qx(b, p.volume);
    j["f"] = p.id;
    j["l"] = p.id;
    j["T"] = p.time;
    j["m"] = buyer_is_maker(p);
    out.push_back(std::move(j));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Exchange information

namespace {

Json futures_symbol_info(const Book& b) {
  const SimSymbol& sp = b.spec;
  Json filters = Json::array();
  // Futures filters repeat the tick and step text exactly as the symbol was configured, while
  // spot_symbol_info rewrites them with 8 decimals.
  filters.push_back({{"minPrice", sp.tick_size}, {"maxPrice", "4529764"}, {"filterType", "PRICE_FILTER"},
                     {"tickSize", sp.tick_size}});
  filters.push_back({{"stepSize", sp.step_size}, {"filterType", "LOT_SIZE"}, {"maxQty", "1000000"},
                     {"minQty", sp.step_size}});
  filters.push_back({{"stepSize", sp.step_size}, {"filterType", "MARKET_LOT_SIZE"}, {"maxQty", "100000"},
                     {"minQty", sp.step_size}});
  filters.push_back({{"limit", 200}, {"filterType", "MAX_NUM_ORDERS"}});
  filters.push_back({{"limit", 10}, {"filterType", "MAX_NUM_ALGO_ORDERS"}});
  filters.push_back({{"notional", sp.min_notional}, {"filterType", "MIN_NOTIONAL"}});
  Json j;
  j["symbol"] = sp.symbol;
  j["pair"] = sp.symbol;
  j["contractType"] = "PERPETUAL";
  j["deliveryDate"] = 4133404800000;
  j["onboardDate"] = 1569398400000;
  j["status"] = sp.status;
  j["maintMarginPercent"] = "2.5000";
  j["requiredMarginPercent"] = "5.0000";
  j["baseAsset"] = sp.base_asset;
  j["quoteAsset"] = sp.quote_asset;
  j["marginAsset"] = sp.quote_asset;
  j["pricePrecision"] = b.price_decimals;
  j["quantityPrecision"] = b.qty_decimals;
  j["baseAssetPrecision"] = 8;
  j["quotePrecision"] = 8;
  j["underlyingType"] = "COIN";
  j["underlyingSubType"] = Json::array();
  j["settlePlan"] = 0;
  j["triggerProtect"] = "0.0500";
  j["liquidationFee"] = "0.012500";
  j["marketTakeBound"] = "0.05";
  j["maxMoveOrderLimit"] = 10000;
  j["filters"] = std::move(filters);
  j["orderTypes"] = {"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT", "TAKE_PROFIT_MARKET",
                     "TRAILING_STOP_MARKET"};
  j["timeInForce"] = {"GTC", "IOC", "FOK", "GTX", "GTD"};
  return j;
}

Json spot_symbol_info(const Book& b) {
  const SimSymbol& sp = b.spec;
  // Built from the parsed values, so "0.01" is listed as "0.01000000" and a tick that could not be
  // parsed shows the fallback init_books chose.
  std::string tick = fixed(b.tick.value(), 8);
  std::string step = fixed(b.step.value(), 8);
  Json filters = Json::array();
  filters.push_back({{"filterType", "PRICE_FILTER"}, {"minPrice", tick}, {"maxPrice", "1000000.00000000"},
                     {"tickSize", tick}});
  filters.push_back({{"filterType", "LOT_SIZE"}, {"minQty", step}, {"maxQty", "9000.00000000"},
                     {"stepSize", step}});
  filters.push_back({{"filterType", "MARKET_LOT_SIZE"}, {"minQty", "0.00000000"},
                     {"maxQty", "100.00000000"}, {"stepSize", "0.00000000"}});
  filters.push_back({{"filterType", "NOTIONAL"}, {"minNotional", fixed(b.min_notional, 8)},
                     {"applyMinToMarket", true}, {"maxNotional", "9000000.00000000"},
                     {"applyMaxToMarket", false}, {"avgPriceMins", 5}});
  filters.push_back({{"filterType", "MAX_NUM_ORDERS"}, {"maxNumOrders", 200}});
  Json j;
  j["symbol"] = sp.symbol;
  j["status"] = sp.status;
  j["baseAsset"] = sp.base_asset;
  j["baseAssetPrecision"] = 8;
  j["quoteAsset"] = sp.quote_asset;
  j["quotePrecision"] = 8;
  j["quoteAssetPrecision"] = 8;
  j["baseCommissionPrecision"] = 8;
  j["quoteCommissionPrecision"] = 8;
  j["orderTypes"] = {"LIMIT", "LIMIT_MAKER", "MARKET", "STOP_LOSS", "STOP_LOSS_LIMIT", "TAKE_PROFIT",
                     "TAKE_PROFIT_LIMIT"};
  j["icebergAllowed"] = true;
  j["ocoAllowed"] = true;
  j["otoAllowed"] = true;
  j["quoteOrderQtyMarketAllowed"] = true;
  j["allowTrailingStop"] = true;
  j["cancelReplaceAllowed"] = true;
  j["isSpotTradingAllowed"] = true;
  j["isMarginTradingAllowed"] = sp.quote_asset == "USDT";  // the pairs /sapi/v1/margin/allPairs lists
  j["filters"] = std::move(filters);
  j["permissions"] = Json::array();
  j["permissionSets"] = Json::array({Json::array({"SPOT"})});
  j["defaultSelfTradePreventionMode"] = "EXPIRE_MAKER";
  j["allowedSelfTradePreventionModes"] = {"EXPIRE_TAKER", "EXPIRE_MAKER", "EXPIRE_BOTH"};
  return j;
}

}  // namespace

// An empty list of names means every symbol of the market; names without a book are left out
// silently.
Json exchange_info_json(State& s, SimMarket market, const std::vector<std::string>& only) {
  std::int64_t now = s.now();
  Json j;
  j["timezone"] = "UTC";
  j["serverTime"] = now;
  Json limits = Json::array();
  if (market == SimMarket::futures) {
    j["futuresType"] = "U_MARGINED";
    // Taken from the same options that charge_weight enforces, so a client that adapts to the
    // announced limit meets that limit.
    limits.push_back({{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"}, {"intervalNum", 1},
                      {"limit", s.options.futures_weight_limit}});
    limits.push_back({{"rateLimitType", "ORDERS"}, {"interval", "MINUTE"}, {"intervalNum", 1}, {"limit", 1200}});
    limits.push_back({{"rateLimitType", "ORDERS"}, {"interval", "SECOND"}, {"intervalNum", 10}, {"limit", 300}});
  } else {
    limits.push_back({{"rateLimitType", "REQUEST_WEIGHT"}, {"interval", "MINUTE"}, {"intervalNum", 1},
                      {"limit", s.options.spot_weight_limit}});
    limits.push_back({{"rateLimitType", "ORDERS"}, {"interval", "SECOND"}, {"intervalNum", 10}, {"limit", 100}});
    limits.push_back({{"rateLimitType", "ORDERS"}, {"interval", "DAY"}, {"intervalNum", 1}, {"limit", 200000}});
  }
  j["rateLimits"] = std::move(limits);
  j["exchangeFilters"] = Json::array();
  if (market == SimMarket::futures) {
    Json assets = Json::array();
    std::set<std::string> seen;
    for (const auto& [name, b] : s.futures_books) {
      // One entry for each distinct quote asset, whatever symbols were asked for: insert reports
      // false for an asset already listed.
      if (seen.insert(b.spec.quote_asset).second) {
        assets.push_back({{"asset", b.spec.quote_asset}, {"marginAvailable", true},
                          {"autoAssetExchange", "-10000"}});
      }
    }
    j["assets"] = std::move(assets);
  }
  Json symbols = Json::array();
  for (const auto& [name, b] : s.books(market)) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    symbols.push_back(market == SimMarket::futures ? futures_symbol_info(b) : spot_symbol_info(b));
  }
  j["symbols"] = std::move(symbols);
  return j;
}

}  // namespace quorvel::testing::sim
