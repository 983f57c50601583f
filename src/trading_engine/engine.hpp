#pragma once
// The trading engine: the one shared record through which the core keeps a BUY and a SELL
// bot order alive for every tracked symbol (at most 6). It owns the strategy settings, the
// tracked symbols, the per-symbol freshness and fill times, the market barometer's readings,
// the balance history, the tracker of manual orders and the flags of its four loops:
//
//   freshness (60 s)  market barometer (300 s)  order update cycle  missing-order scan (30 s)
//
// Every slot has its own asynchronous lock; an engine operation takes one slot at a time,
// only around a copy or an update, and never across an exchange request, so no lock order
// exists. Duplicate postings of one symbol and side are held off by the order gate's
// cooldown and in-flight lock (live) and by the engine's creator guard (both modes).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binance/transport/client.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "paper_trading/account.hpp"
#include "records/engine_settings.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "safe_order/registry.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::trading_engine {

inline constexpr std::string_view kLogTarget = "quorvel_lib::trading_engine";
inline constexpr std::size_t kMaxTrackedSymbols = 6;

// A manual order placed through the remote order jobs, one per base asset and side.
struct ManualOrderEntry {
  std::string symbol;  // base asset
  std::string side;    // BUY / SELL
  std::uint64_t order_id = 0;
  double price = 0;
  double market_price = 0;
  double distance = 0;
  double quantity = 0;
  double current_price = 0;
  double current_market_price = 0;
  std::int64_t registered_at_ms = 0;
};

struct SlShieldState {
  std::int64_t sl_shield_expires_at_ms = 0;
  double sl_shield_extra_margin = 0;
};

struct TradingEngine {
  TradingEngine(binance::BinanceClient client_in, records::TradingEngineConfig config_in);
  TradingEngine(const TradingEngine&) = delete;
  TradingEngine& operator=(const TradingEngine&) = delete;

  binance::BinanceClient client;
  runtime::AsyncLocked<std::set<std::string>> tracked_symbols;
  runtime::AsyncLocked<std::map<std::string, double>> symbol_freshness;
  runtime::AsyncLocked<std::map<std::string, std::int64_t>> last_fill_times;
  runtime::AsyncLocked<double> btc_rsi{50.0};
  runtime::AsyncLocked<double> eth_rsi{50.0};
  runtime::AsyncLocked<double> decay_speed{1.0};
  std::atomic<bool> running{false};
  // The in-progress flag of the order update cycle, carrying the owner's token (0: no cycle
  // runs): only the cycle that set it clears it, so a cycle that the watchdog took over finds
  // its token gone and leaves its successor's flag alone. Read with is_cycle_in_progress().
  std::atomic<std::uint64_t> cycle_owner{0};
  std::atomic<std::int64_t> cycle_started_at_ms{0};
  std::atomic<bool> is_hydrated{false};
  runtime::AsyncLocked<std::int64_t> last_cycle_completed_at_ms{0};
  runtime::AsyncLocked<paper_trading::PaperAccount> paper_engine;  // null: none attached
  // Marked with the mode of the start configuration; put in anew by each mode switch.
  runtime::AsyncLocked<ModeBalanceHistory> balance_history;
  std::atomic<std::int64_t> last_fill_time;
  runtime::AsyncLocked<std::map<std::string, ManualOrderEntry>> manual_order_tracker;
  runtime::AsyncLocked<std::shared_ptr<core_seams::LastKnownOrders>> last_known_orders;
  // The core's stream-kept account, which the live order cycle takes instead of three reads
  // of the exchange while it is in step (empty: no such source).
  runtime::AsyncLocked<core_seams::KeptAccountSource> kept_account;
  runtime::AsyncLocked<SlShieldState> sl_shield_state;
  std::atomic<std::int64_t> last_sl_shield_at{0};  // Unix seconds
  runtime::AsyncLocked<records::TradingEngineConfig> config;

  // ---- Beyond the record ----
  // The order gate's registry (the process-wide one unless a test gives its own).
  std::shared_ptr<safe_order::OrderCooldownRegistry> order_registry;
  // Each start begins a new generation; a loop of an older one ends at its next turn, so a
  // stop and a quick start never leave two instances of a loop running.
  std::atomic<std::uint64_t> loop_generation{0};
  // One pass of each loop at a time, even across an old loop and its successor.
  runtime::AsyncMutex freshness_pass;
  runtime::AsyncMutex barometer_pass;
  runtime::AsyncMutex order_loop_pass;
  runtime::AsyncMutex scan_pass;
  // Balance history file writes, one at a time so the newest copy is written last.
  runtime::AsyncMutex balance_history_file;
  std::atomic<std::uint64_t> next_cycle_token{1};
  // The watchdog's look at the flag and a cycle's admission with its start time, one caller
  // at a time: a watchdog must never pair a just-admitted cycle's token with its
  // predecessor's start time and take the new cycle for a hung one.
  std::mutex cycle_admission;
  // Creator guard: symbol:side keys whose missing order is being created right now.
  std::mutex creating_mutex;
  std::set<std::string> creating;
  // When a trade history walk of a symbol last found no trades (UTC ms), so that one cycle
  // does not walk the same empty history once per step.
  std::mutex empty_history_mutex;
  std::map<std::string, std::int64_t> empty_history_at;
};
using Engine = std::shared_ptr<TradingEngine>;

inline bool is_cycle_in_progress(const TradingEngine& engine) { return engine.cycle_owner.load() != 0; }

// The engine's clock (the exchange client's): every time, sleep and time-out of the engine.
runtime::Clock& engine_clock(const TradingEngine& engine);
std::int64_t engine_now_ms(const TradingEngine& engine);

Engine new_trading_engine(binance::BinanceClient client, records::TradingEngineConfig config);
runtime::Task<void> set_paper_engine(Engine engine, paper_trading::PaperAccount account);
runtime::Task<void> set_last_known_orders(Engine engine, std::shared_ptr<core_seams::LastKnownOrders> orders);
runtime::Task<void> set_kept_account_source(Engine engine, core_seams::KeptAccountSource source);

// Starts the four loops on `executor` once; a second start while running only warns.
void start_trading_engine(const Engine& engine, const runtime::Executor& executor);
// Clears the running flag: each loop ends at its next turn (a pass under way finishes).
void stop_trading_engine(TradingEngine& engine);

runtime::Task<bool> is_symbol_tracked(Engine engine, std::string symbol);
runtime::Task<std::vector<std::string>> get_tracked_symbols(Engine engine);
// Replaces the set with the first 6 entries, normalized. An entry that does not name a
// symbol is logged and dropped; it still takes one of the 6 places.
runtime::Task<void> set_tracked_symbols(Engine engine, std::vector<std::string> symbols);

// Fill bookkeeping: fill time, freshness back to initial_freshness, the trade guard's
// realized trade, the time of the last fill, and S1..S5 back to their peaks.
runtime::Task<void> record_fill(Engine engine, std::string symbol, std::string side, double price, double quantity,
                                std::int64_t fill_time_ms);

// The stop-loss shield's extra margin while it is armed and positive, else 0.
runtime::Task<double> get_sl_shield_extra_margin(Engine engine);
// Arms the shield: a larger margin, or any margin once the stored one expired, is stored
// with an expiry 180 s from now.
runtime::Task<void> arm_sl_shield(Engine engine, double extra_margin);

runtime::Task<void> register_manual_order(Engine engine, std::string symbol, std::string side, std::uint64_t order_id,
                                          double price, double quantity, double market_price);
runtime::Task<void> remove_manual_order(Engine engine, std::string symbol, std::string side);
// The tracker key: trade_guard_key of the symbol ":" side upper-cased ("BTC:SELL").
std::string manual_order_key(std::string_view symbol, std::string_view side);
// |market − price| / market, at least 0.004; 0.01 without a market price above 0.
double manual_order_distance(double price, double market_price);

// ---- Settings ------------------------------------------------------------------------------

runtime::Task<records::TradingEngineConfig> get_trading_engine_config(Engine engine);
// Takes a new configuration field by field: a value out of range (an interval of 0 or over a
// day, a negative or non-finite amount, a scale outside 1..9, an initial freshness outside
// 1..10) is logged and the previous value kept. Returns the configuration now in force.
runtime::Task<records::TradingEngineConfig> set_trading_engine_config(Engine engine,
                                                                      records::TradingEngineConfig incoming);
// The same check on plain values (for the call above and its tests): the merged
// configuration and the names of the fields that were refused.
struct ConfigMerge {
  records::TradingEngineConfig config;
  std::vector<std::string> refused;
};
ConfigMerge merge_trading_engine_config(const records::TradingEngineConfig& current,
                                        const records::TradingEngineConfig& incoming);

// ---- The interface the order guards, the paper account and reconciliation see ---------

std::shared_ptr<core_seams::TradingEngineSeam> make_trading_engine_seam(Engine engine);

}  // namespace quorvel::trading_engine
