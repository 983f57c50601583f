// The exchange simulator's price past, written by tests: points added to a symbol's price
// path, and candles made of such points (the market barometer reads 1 h candles, the
// opportunity scanner 4 h ones with their volumes).

#include <algorithm>
#include <limits>

#include "support/net/exchange_sim_state.hpp"

namespace quorvel::testing {

namespace {

// Merges the points into the path in time order, after dropping the path's own points in
// [clear_from, clear_to).
void merge_points(sim::Book& b, const std::vector<sim::PricePoint>& points, std::int64_t clear_from, std::int64_t clear_to) {
  std::erase_if(b.history, [&](const sim::PricePoint& p) { return p.time >= clear_from && p.time < clear_to; });
  for (const sim::PricePoint& p : points) b.history.push_back(p);
  std::stable_sort(b.history.begin(), b.history.end(),
                   [](const sim::PricePoint& x, const sim::PricePoint& y) { return x.time < y.time; });
  // Trade ids follow the time order of the path.
  std::int64_t id = 1;
  for (auto& p : b.history) p.id = id++;
  b.next_point_id = id;
}

}  // namespace

bool ExchangeSim::add_price_points(SimMarket market, const std::string& symbol,
                                   const std::vector<std::pair<std::int64_t, double>>& points) {
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(market, symbol);
  if (!b) return false;
  std::vector<sim::PricePoint> path;
  for (const auto& [time, price] : points) path.push_back(sim::PricePoint{time, price, 0, 0, std::nullopt});
  merge_points(*b, path, 0, 0);
  return true;
}

bool ExchangeSim::seed_hourly_candles(const std::string& symbol, const std::vector<SimCandle>& candles) {
  return seed_candles(symbol, std::chrono::hours(1), candles);
}

bool ExchangeSim::seed_candles(const std::string& symbol, std::chrono::milliseconds interval,
                               const std::vector<SimCandle>& candles) {
  const std::int64_t length = interval.count();
  if (length <= 3000) return false;  // three points a candle
  std::lock_guard lk(state_->mu);
  sim::Book* b = state_->book(SimMarket::futures, symbol);
  if (!b) return false;
  const std::int64_t current_open = state_->now() / length * length;
  const std::int64_t first_open = current_open - static_cast<std::int64_t>(candles.size()) * length;
  std::vector<sim::PricePoint> points;
  for (std::size_t i = 0; i < candles.size(); ++i) {
    const std::int64_t open = first_open + static_cast<std::int64_t>(i) * length;
    points.push_back(sim::PricePoint{open + 1000, candles[i].high, 0, 0, std::nullopt});
    points.push_back(sim::PricePoint{open + 2000, candles[i].low, 0, 0, std::nullopt});
    points.push_back(sim::PricePoint{open + 3000, candles[i].close, candles[i].volume, 0, std::nullopt});
  }
  // The seeded candles replace whatever the path held in them and after them, so the current
  // candle is flat at the last close.
  merge_points(*b, points, first_open, std::numeric_limits<std::int64_t>::max());
  return true;
}

}  // namespace quorvel::testing
