/*
 * Keeps the latest fills per symbol in a live and a paper store and answers price questions from
 * them. The task functions build the key, lock the records of the store the paper flag picks, and
 * leave the arithmetic to plain functions that work on one record. Recording and resetting then
 * save the cache once the records lock is released; seeding does not. The paper flag and the cache
 * user id are process-wide, and without a user id the fills stay in memory.
 */
#include "trade_guard/store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "runtime/clock.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/cache.hpp"

namespace quorvel::trade_guard {
namespace {

std::atomic<bool> g_paper_mode{false};

std::mutex g_user_id_mutex;
std::string g_user_id;

bool positive(const std::optional<double>& v) { return v && *v > 0; }

// Appends the point unless the history already holds one of the same time and a price within
// 1e-8, then keeps the newest five.
void add_point(std::deque<TradePoint>& history, double price, double qty, std::int64_t time) {
  // A fill that arrives through both recording and seeding with the same time and price thus
  // weighs once in the average.
  for (const auto& p : history)
    if (p.time == time && std::fabs(p.price - price) <= 1e-8) return;
  history.push_back(TradePoint{price, qty, time});
  while (history.size() > kRecentPoints) history.pop_front();
}

std::int64_t now_ms() { return runtime::system_clock()->now_ms(); }

}  // namespace

TradeGuardStore& live_trade_guard_store() {
  // Built on first use and kept until the process ends, so references to it stay valid across
  // suspensions.
  static TradeGuardStore store(false);
  return store;
}

TradeGuardStore& paper_trade_guard_store() {
  static TradeGuardStore store(true);
  return store;
}

TradeGuardStore& current_trade_guard_store() {
  return g_paper_mode.load() ? paper_trade_guard_store() : live_trade_guard_store();
}

bool is_trade_guard_paper_mode() { return g_paper_mode.load(); }

runtime::Task<void> set_trade_guard_paper_mode(bool paper) {
  // Exchange sets the flag and reads the old value in one step, so of two simultaneous calls with
  // the same new value just one goes on to load.
  const bool was = g_paper_mode.exchange(paper);
  if (was == paper) co_return;
  std::string user_id = get_cache_user_id();
  if (user_id.empty()) co_return;
  co_await load_trade_guard_cache(std::move(user_id), paper);
}

std::string trade_guard_key(std::string_view symbol) { return symbol_utils::strip_usdt_quote(symbol); }

void set_cache_user_id(std::string user_id) {
  std::lock_guard<std::mutex> lock(g_user_id_mutex);
  g_user_id.swap(user_id);
}

std::string get_cache_user_id() {
  std::lock_guard<std::mutex> lock(g_user_id_mutex);
  return g_user_id;
}

// The last trade, last buy and last sell each follow their own time. With a last trade at 2000, a
// buy at 1500 leaves the last trade alone but still becomes the last buy if that was older, and it
// joins the buy history either way. On equal times the later call wins.
void apply_fill(RealizedTradePrice& r, const std::string& side, double price, double quantity, std::int64_t time) {
  if (time >= r.last_trade_time) {
    r.last_trade_price = price;
    r.last_trade_time = time;
    r.last_realized_side = side;
  }
  const std::optional<Side> s = parse_side(side);
  if (s == Side::buy) {
    if (time >= r.last_buy_time) {
      r.last_buy_price = price;
      r.last_buy_time = time;
    }
    add_point(r.recent_buys, price, quantity, time);
  } else if (s == Side::sell) {
    if (time >= r.last_sell_time) {
      r.last_sell_price = price;
      r.last_sell_time = time;
    }
    add_point(r.recent_sells, price, quantity, time);
  }
}

// Does per trade what apply_fill does, but takes the side from is_buyer instead of a text.
void apply_seed(RealizedTradePrice& r, std::vector<records::MergedTrade> trades) {
  // Histories drop points from the front, so oldest first leaves the latest trades of the batch in
  // them. The stable sort keeps the given order for equal times, where the last one wins.
  std::stable_sort(trades.begin(), trades.end(),
                   [](const records::MergedTrade& a, const records::MergedTrade& b) { return a.time < b.time; });
  for (const auto& t : trades) {
    // A quantity of 1.0 gives the point a weight in recent_average_of, which skips quantities of 0
    // or below.
    const double qty = t.quantity > 0 ? t.quantity : 1.0;
    const auto time = static_cast<std::int64_t>(t.time);
    if (t.is_buyer) {
      if (time >= r.last_buy_time) {
        r.last_buy_price = t.price;
        r.last_buy_time = time;
      }
      add_point(r.recent_buys, t.price, qty, time);
    } else {
      if (time >= r.last_sell_time) {
        r.last_sell_price = t.price;
        r.last_sell_time = time;
      }
      add_point(r.recent_sells, t.price, qty, time);
    }
    if (time >= r.last_trade_time) {
      r.last_trade_price = t.price;
      r.last_trade_time = time;
      // These exact words are what the guard's limits compare the stored side with.
      r.last_realized_side = t.is_buyer ? "BUY" : "SELL";
    }
  }
}

// A side without a positive price of its own falls through to the general order: asking for buy
// when just a sell at 95 is known gives 95.
std::optional<double> reference_price_of(const RealizedTradePrice& r, std::optional<Side> side) {
  if (side == Side::buy && positive(r.last_buy_price)) return r.last_buy_price;
  if (side == Side::sell && positive(r.last_sell_price)) return r.last_sell_price;
  for (const auto* v : {&r.last_trade_price, &r.last_buy_price, &r.last_sell_price})
    if (positive(*v)) return *v;
  return std::nullopt;
}

RealizedReference realized_reference_of(const RealizedTradePrice& r) {
  RealizedReference out;
  out.price = reference_price_of(r, std::nullopt);
  out.side = r.last_realized_side;
  return out;
}

// Tries the quantity-weighted mean, then the plain mean, then gives none. Points of 1 at 100 and 3
// at 110 give 430 / 4 = 107.5.
std::optional<double> recent_average_of(const RealizedTradePrice& r, bool buy_side) {
  const auto& history = buy_side ? r.recent_buys : r.recent_sells;
  if (history.empty()) return buy_side ? r.last_buy_price : r.last_sell_price;
  double weighted = 0;
  double qty = 0;
  for (const auto& p : history) {
    if (p.price > 0 && p.qty > 0) {
      weighted += p.price * p.qty;
      qty += p.qty;
    }
  }
  if (qty > 0) return weighted / qty;
  double sum = 0;
  for (const auto& p : history) sum += p.price;
  // Reached when no point has both a positive price and a positive quantity: prices 100 and 110
  // with quantities of 0 give 105.
  if (sum > 0) return sum / static_cast<double>(history.size());
  return std::nullopt;
}

void trim_histories(RealizedTradePrice& r) {
  while (r.recent_buys.size() > kRecentPoints) r.recent_buys.pop_front();
  while (r.recent_sells.size() > kRecentPoints) r.recent_sells.pop_front();
}

runtime::Task<void> record_realized_trade(std::string symbol, std::string side, double price, double quantity,
                                          std::optional<std::int64_t> time_ms) {
  const std::string key = trade_guard_key(symbol);
  if (key.empty() || !(price > 0) || !std::isfinite(price)) co_return;
  const std::string side_upper = side_text(side);
  const std::int64_t time = time_ms ? *time_ms : now_ms();
  const double qty = quantity > 0 ? quantity : 1.0;
  // Picked once, so the fill and the save go to the same store even if the paper flag changes
  // during a suspension.
  TradeGuardStore& store = current_trade_guard_store();
  {
    // The inner block must end before the save, which locks file_mutex and then these same
    // records; still holding them there would block forever.
    auto records = co_await store.records.lock();
    apply_fill((*records)[key], side_upper, price, qty, time);
  }
  std::string user_id = get_cache_user_id();
  if (!user_id.empty()) (void)co_await save_trade_guard_store(store, std::move(user_id));
}

runtime::Task<void> seed_trade_guard(std::string symbol, std::vector<records::MergedTrade> trades) {
  const std::string key = trade_guard_key(symbol);
  if (trades.empty() || key.empty()) co_return;
  // Held until the function returns, which is fine because no save follows.
  auto records = co_await current_trade_guard_store().records.lock();
  apply_seed((*records)[key], std::move(trades));
}

runtime::Task<void> reset_trade_guard_price(std::string symbol, std::optional<double> price) {
  const std::string key = trade_guard_key(symbol);
  if (key.empty()) co_return;
  TradeGuardStore& store = current_trade_guard_store();
  {
    auto records = co_await store.records.lock();
    if (!price) {
      records->erase(key);
    } else if (*price > 0) {
      // Creates the record if the symbol has none. The last realised side, the buy and sell times
      // and the recent histories stay as they were.
      RealizedTradePrice& r = (*records)[key];
      r.last_buy_price = *price;
      r.last_sell_price = *price;
      r.last_trade_price = *price;
      // Fills older than this moment no longer replace the last trade price.
      r.last_trade_time = now_ms();
    }
  }
  std::string user_id = get_cache_user_id();
  if (!user_id.empty()) (void)co_await save_trade_guard_store(store, std::move(user_id));
}

runtime::Task<std::optional<double>> get_reference_price(std::string symbol, std::optional<std::string> side) {
  const std::string key = trade_guard_key(symbol);
  if (key.empty()) co_return std::nullopt;
  const std::optional<Side> s = side ? parse_side(*side) : std::nullopt;
  auto records = co_await current_trade_guard_store().records.lock();
  // Uses find rather than operator[], so a question about an unknown symbol does not add an empty
  // record.
  auto it = records->find(key);
  if (it == records->end()) co_return std::nullopt;
  co_return reference_price_of(it->second, s);
}

// An empty key and an unknown symbol both give a reference without price or side, which the limits
// treat as no last fill.
runtime::Task<RealizedReference> get_realized_trade_price(std::string symbol) {
  const std::string key = trade_guard_key(symbol);
  if (key.empty()) co_return RealizedReference();
  auto records = co_await current_trade_guard_store().records.lock();
  auto it = records->find(key);
  if (it == records->end()) co_return RealizedReference();
  co_return realized_reference_of(it->second);
}

runtime::Task<std::optional<double>> get_recent_average_price(std::string symbol, std::string side) {
  const std::string key = trade_guard_key(symbol);
  if (key.empty()) co_return std::nullopt;
  const bool buy_side = parse_side(side) == Side::buy;
  auto records = co_await current_trade_guard_store().records.lock();
  auto it = records->find(key);
  if (it == records->end()) co_return std::nullopt;
  co_return recent_average_of(it->second, buy_side);
}

runtime::Task<void> clear_paper_trade_guard() {
  TradeGuardStore& store = paper_trade_guard_store();
  // Held across clearing and deleting, so a save already under way finishes first and one that
  // waits copies the emptied records. Taken before the records lock, in the same order as a save.
  auto file = co_await store.file_mutex.lock();
  {
    auto records = co_await store.records.lock();
    records->clear();
  }
  const std::string user_id = get_cache_user_id();
  if (!user_id.empty()) remove_trade_guard_cache_file(user_id, true);
  // The former paper records are given up, so later saves may write the file again.
  store.file_kept = false;
}

}  // namespace quorvel::trade_guard
