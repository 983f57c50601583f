#pragma once
// The fast state snapshot (MiniState): the JSON document that the core pushes to the cloud
// right after something changed, so the mobile panel need not wait for the supervisor's
// next cycle. An outer document carries the same state again under "miniState" (the inner
// document: the outer one without deviceId, deviceInfo, harvestBaselineBalance,
// isHarvestReplenished, lastHarvestTime, miniState and timestamp).
//
// Every object's members go out in ascending byte order of their keys; a float that is not
// finite is written as null. The document is written straight to text from copies taken out
// of the shared state (collect_snapshot_inputs in fast_push.hpp), each large member once and
// placed in both documents, so it holds no lock and costs little however many orders the
// core keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/balance.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"

namespace quorvel::core {

// A filled order a snapshot reports: the symbol as the caller names it, its trade and the
// fill time (ms since the Unix epoch; 0 adds nothing).
struct SnapshotFill {
  std::string symbol;
  records::MergedTrade trade;
  std::uint64_t time_ms = 0;

  bool operator==(const SnapshotFill&) const = default;
};

// The exchange client's process-wide ban and IP-restriction state, read once per build.
struct BanView {
  bool banned = false;
  std::int64_t ban_end = 0;  // as stored: seconds or milliseconds
  bool ip_restricted = false;
  std::optional<std::string> ip_restriction_message;
  std::optional<nlohmann::json> ip_info;
};

struct HarvestView {
  std::int64_t last_harvest_time = 0;
  std::optional<double> baseline_balance;
  bool replenished = false;  // a pending harvest record with its replenished flag set
};

// Everything one snapshot is built from, copied out of the shared state.
struct SnapshotInputs {
  std::string mode;  // as configured
  std::string device_id;
  std::string user_code;
  bool paper = false;
  std::string active_panel;
  std::string language;
  nlohmann::json trading_params;
  nlohmann::json assets;
  std::map<std::string, nlohmann::json> precision_rules;
  std::vector<records::FuturesOrder> orders;
  std::vector<records::FuturesSymbolPosition> positions;
  records::FuturesAccountBalanceSummary figures;  // the paper account's totals in paper mode
  bool bot_active = false;
  bool auto_order_enabled = false;
  // Live prices by normalised symbol (the tickers' `price`).
  std::map<std::string, double> live_prices;
  double reported_balance = 0;  // the balance guard's R
  BanView ban;
  HarvestView harvest;
  std::int64_t timestamp_ms = 0;
  // The fills the document reports: one from its caller, more when snapshots coalesced.
  std::vector<SnapshotFill> fills;
};

// The ban end as milliseconds: a stored value from 1 to 99,999,999,999 is seconds.
std::int64_t ban_end_as_ms(std::int64_t stored);

// total_margin_balance when above 0 and at least 0.3 of the reported balance R, else R.
double margin_balance_as_reported(double total_margin_balance, double reported_balance);

// The live price of a position's symbol (normalised), 0 when none is known.
double live_price_of(const std::map<std::string, double>& prices, const std::string& symbol);

// Sum over the positions of (long - short) x the live price (else the larger side's entry
// price, else 0).
double net_position_notional(const std::vector<records::FuturesSymbolPosition>& positions,
                             const std::map<std::string, double>& prices);

// The exchange's liquidation prices of a real position (overall, long, short): a side
// without a price of its own takes the position's one price where that side is open
// (isolated: where the net position is on that side).
LiquidationPrices exchange_liquidation_prices(const records::FuturesSymbolPosition& p);

// One element of portfolioHoldings.
struct HoldingEntry {
  double amount = 0;
  double entry_price = 0;
  std::int32_t leverage = 0;
  bool paper = false;  // liqSource "paper_cross_v2", else "binance_v2"
  double liquidation_price = 0;
  double live_price = 0;
  double long_liquidation_price = 0;
  std::string margin_type;
  double mark_price = 0;
  double net_position = 0;
  double short_liquidation_price = 0;
  std::string symbol;  // without its USDT
  bool long_side = true;
};

// The entries: for each position a long entry when long_qty > 0, then a short entry when
// short_qty > 0. Paper mode estimates the liquidation prices through the paper account's
// arithmetic (none without one: 0); real mode takes the exchange's.
std::vector<HoldingEntry> holding_entries(const SnapshotInputs& in, const PaperAccount* paper);

// The outer document as compact JSON text.
std::string serialize_fast_snapshot(const SnapshotInputs& in, const PaperAccount* paper);

}  // namespace quorvel::core
