#pragma once
// The arithmetic the position managers share: the quantity rounding of the shield, the
// harvest and the replenishment, and the account's two headline figures, TB (total balance,
// USDT) and TNP (total net position, USD).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "records/balance.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// The smallest multiple of `step` that is not below `value` (a value already on a multiple,
// up to floating-point noise, stays), written with the step's decimals and read back. A value
// that is not a positive finite number, or a step not above 0, comes back unchanged.
//   ceil_to_step(0.0123, 0.001) == 0.013; ceil_to_step(0.1 + 0.2, 0.1) == 0.3
double ceil_to_step(double value, double step);

// TB: the margin balance when above 0, else the wallet balance.
double total_balance_of(const records::FuturesAccountBalanceSummary& summary);

// The balance the core accepted: the last valid balance when above 0, else the account
// figures' total balance.
runtime::Task<double> accepted_balance(std::shared_ptr<CoreState> state);

// TNP: over the positions, last price x (long - short); the ticker is looked up under the
// normalized symbol, and a position without one or with a price not above 0 adds nothing.
double total_net_position(const std::vector<records::FuturesSymbolPosition>& positions,
                          const std::map<std::string, records::TickerSnapshot>& tickers);

// The last price of the normalized symbol's ticker; 0 when there is none.
double last_price_of(const std::map<std::string, records::TickerSnapshot>& tickers, const std::string& normalized);

// One close at a time per symbol across the position managers: the automatic close's own
// task and the supervisor's pass may reach the same symbol together, and a second close
// of a leg already closed would open the other way (one-way) or be refused at best. The
// claim is released when the value goes away.
class SymbolClaim {
 public:
  SymbolClaim() = default;
  SymbolClaim(SymbolClaim&& other) noexcept : symbol_(std::move(other.symbol_)) { other.symbol_.clear(); }
  SymbolClaim& operator=(SymbolClaim&& other) noexcept;
  SymbolClaim(const SymbolClaim&) = delete;
  SymbolClaim& operator=(const SymbolClaim&) = delete;
  ~SymbolClaim();

 private:
  friend std::optional<SymbolClaim> claim_symbol(const std::string& normalized);
  explicit SymbolClaim(std::string symbol) : symbol_(std::move(symbol)) {}
  std::string symbol_;  // empty: holds nothing
};

// The symbol's claim (normalized form), or none while another pass holds it.
std::optional<SymbolClaim> claim_symbol(const std::string& normalized);

}  // namespace quorvel::core
