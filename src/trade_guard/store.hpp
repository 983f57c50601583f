#pragma once
// The trade guard's memory: per symbol key (the symbol without its USDT quote, so btcusdt,
// BTC and BTCUSDT share BTC) the latest realised buy and sell fills with the last five of
// each side. Two process-wide stores, live and paper; a process-wide paper flag picks the
// current one. Each store is also kept in a cache file per user (cache.hpp).
//
// Every read or update holds the store's lock for the whole operation and never holds two
// locks at once; a save runs after the store's lock is released.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/trade.hpp"
#include "records/trade_price.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "trade_guard/sides.hpp"

namespace quorvel::trade_guard {

inline constexpr std::string_view kLogTarget = "quorvel_lib::trade_guard";
inline constexpr std::size_t kRecentPoints = 5;

using records::RealizedTradePrice;
using records::TradePoint;
using GuardRecords = std::map<std::string, RealizedTradePrice>;

struct TradeGuardStore {
  explicit TradeGuardStore(bool paper_store) : paper(paper_store) {}
  TradeGuardStore(const TradeGuardStore&) = delete;
  TradeGuardStore& operator=(const TradeGuardStore&) = delete;

  const bool paper;
  runtime::AsyncLocked<GuardRecords> records;
  // Saves and deletions of this store's file one at a time, so the file always ends with the
  // newest copy. Taken before `records`, never after.
  runtime::AsyncMutex file_mutex;
  // The cache file could be neither read nor moved aside: it is kept as it is and never
  // written over in this process.
  std::atomic<bool> file_kept{false};
};

TradeGuardStore& live_trade_guard_store();
TradeGuardStore& paper_trade_guard_store();
// The store the process-wide paper flag picks.
TradeGuardStore& current_trade_guard_store();
bool is_trade_guard_paper_mode();
// Swaps the flag; when it changed and the cache user id is set, loads the new mode's cache.
runtime::Task<void> set_trade_guard_paper_mode(bool paper);

// strip_usdt_quote of the symbol; may be empty.
std::string trade_guard_key(std::string_view symbol);

// The user id that names the cache files (set by the core at start-up). Held under a short
// plain lock: a reader waits for a writer and never sees an empty text because of it.
void set_cache_user_id(std::string user_id);
std::string get_cache_user_id();

// Adds a fill to the current store and then saves that store's cache for the cache user id.
// A price that is not a positive finite number or an empty key records nothing; a quantity
// not above 0 counts as 1.0; no time means now. A side that is neither a buy nor a sell word
// changes only the last trade fields.
runtime::Task<void> record_realized_trade(std::string symbol, std::string side, double price, double quantity,
                                          std::optional<std::int64_t> time_ms);

// Merges the user's exchange trades (oldest first by time) into the symbol's record of the
// current store. No cache save.
runtime::Task<void> seed_trade_guard(std::string symbol, std::vector<records::MergedTrade> trades);

// With a price above 0: the three last prices become it and the last trade time now; with a
// price of 0 or below nothing changes; without a price the key's record is removed. Then
// saves the cache.
runtime::Task<void> reset_trade_guard_price(std::string symbol, std::optional<double> price);

// The side's last price (buy or sell word), else the first positive of the last trade, last
// buy and last sell price.
runtime::Task<std::optional<double>> get_reference_price(std::string symbol, std::optional<std::string> side);

struct RealizedReference {
  std::optional<double> price;     // first positive of last trade, last buy, last sell
  std::optional<std::string> side; // last realised side as stored
};
runtime::Task<RealizedReference> get_realized_trade_price(std::string symbol);

// Quantity-weighted mean of the side's recent points (buy word: buys; anything else: sells).
runtime::Task<std::optional<double>> get_recent_average_price(std::string symbol, std::string side);

// Empties the paper store and deletes the cache user's paper cache file (errors ignored).
runtime::Task<void> clear_paper_trade_guard();

// ---- The record arithmetic, on one record (for the store operations and tests) ----------
void apply_fill(RealizedTradePrice& record, const std::string& side, double price, double quantity,
                std::int64_t time_ms);
void apply_seed(RealizedTradePrice& record, std::vector<records::MergedTrade> trades);
std::optional<double> reference_price_of(const RealizedTradePrice& record, std::optional<Side> side);
RealizedReference realized_reference_of(const RealizedTradePrice& record);
std::optional<double> recent_average_of(const RealizedTradePrice& record, bool buy_side);
// Keeps the newest kRecentPoints of each history (the cache file sets no bound).
void trim_histories(RealizedTradePrice& record);

}  // namespace quorvel::trade_guard
