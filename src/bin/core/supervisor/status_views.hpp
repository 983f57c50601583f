#pragma once
// The supervisor's views of one pass: what its status document shows, derived from the
// pass's tickers, balance, open orders and positions and from the shared state's members,
// each copied under its own lock, one at a time. Everything here lives for the pass only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/supervisor/supervisor_pass.hpp"
#include "records/opportunity_signal.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::size_t kCheckedFuturesCap = 6;
inline constexpr std::size_t kViewTradesPerSymbol = 500;
inline constexpr std::int64_t kDefaultOccasionThresholdLevel = 8;
inline constexpr double kDefaultFreshness = 2.0;

struct StatusViews {
  bool paper = false;
  double net_position_notional = 0;    // priced positions only
  double paper_maintenance_total = 0;  // paper mode only
  std::vector<nlohmann::json> position_entries;

  double btc_price = 0;
  double btc_change = 0;
  double eth_price = 0;
  double eth_change = 0;
  double btc_rsi = 50.0;
  double eth_rsi = 50.0;
  bool reported_algo_active = false;
  bool aging_enabled = false;
  bool reported_auto_order = false;
  std::int64_t occasion_threshold_level = kDefaultOccasionThresholdLevel;

  std::vector<std::string> checked_futures;
  std::vector<std::string> nonchecked_futures;
  std::vector<std::string> traded_futures;
  std::vector<std::string> active_symbols;

  std::map<std::string, std::vector<records::MergedTrade>> trades_by_symbol;  // newest first
  bool any_executed_trades = false;
  std::set<std::string> relevant_symbols;
  std::map<std::string, nlohmann::json> market_entries;

  // Copies of the shared state.
  nlohmann::json assets;
  nlohmann::json trading_params;
  nlohmann::json command_acks = nlohmann::json::object();  // command id -> acknowledgement
  std::size_t open_order_count = 0;
  nlohmann::json active_panel;  // the panel's text, null when none is active
  std::string language;
  std::vector<records::OpportunitySignal> opportunities;
  std::int64_t last_scan_time = 0;
  nlohmann::json onchain = nlohmann::json::object();
  nlohmann::json version_status = nlohmann::json::object();
};

// The settings' "occasionThresholdLevel" as a signed 64-bit whole number; 8 when it is
// missing, not a number, a fraction (5.0 included) or beyond the signed range.
std::int64_t read_occasion_threshold_level(const nlohmann::json& settings);

// The texts of the array at `pointer` of the assets document, normalised, without empty
// results or repeats, at most `cap` of them; empty when the array is missing.
std::vector<std::string> read_symbol_list(const nlohmann::json& assets, std::string_view pointer,
                                          std::optional<std::size_t> cap = std::nullopt);

// A trade counts as a buy when its buyer flag is set or its side, upper-cased, begins "BUY".
bool is_buy_trade(const records::MergedTrade& trade);

// Derives every view of the pass. `pass` must outlive the returned task.
runtime::Task<StatusViews> derive_status_views(std::shared_ptr<CoreState> state, const SupervisorPass& pass);

}  // namespace quorvel::core
