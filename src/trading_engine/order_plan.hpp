#pragma once
// The price and size of a new bot order: the target price from the order calculator, held
// away from the last realized trade (P_last guard), from the trade guard's bounds (firewall)
// and from the user's manual orders ('M' guard); the quantity from the dynamic volume limit;
// the position side in hedge mode; and the portfolio risk guard's leave. A new bot order is
// always built with the peak strategy values (S1..S5 = 60, 70, 80, 9, 6; 22, 25, 28, 3, 2.2
// for an order that reduces an exposure of at least 2.5 × the balance).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "order_calculator.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"
#include "trading_engine/missing_order.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

// The engine's strategy record for one order.
struct OrderPriceParams {
  double s1_hybrid_margin_per_mille = 60;
  double s2_all_trades_weight_percent = 70;
  double s3_min_profit_rate_per_mille = 80;
  double s4_position_weight_scale = 9;
  double s5_bull_bear_scale = 6.0;
  double freshness = 1.0;
  double sl_timing_scale = 5.0;
  double sl_power_scale = 5.0;
};

// The engine's market record for one order.
struct OrderPriceContext {
  std::optional<double> reference_buy_price;
  std::optional<double> reference_sell_price;
  std::optional<double> average_buy_price;
  std::optional<double> average_sell_price;
  double base_price = 0;
  double price_change_percent_24h = 0;
  double btc_rsi_1h = 50;
  double eth_rsi_1h = 50;
  double symbol_net_qty = 0;
  double total_net_position = 0;
  double total_balance = 0;
  double freshness_factor = 1.0;
  double qty_damping = 0;
  double tick_size = 0;
  double step_size = 0;
  double sl_shield_extra_margin = 0;
  double side_volume_limit = 0;
  bool qty_damping_enabled = false;
};

// The one place where the engine's records become the order calculator's:
//   S1..S5                   -> S1..S5
//   freshness × freshness_factor -> context freshness (the calculator's only freshness)
//   sl_timing_scale          -> reduce_speed_scale (a later shield reacts faster; a higher
//                               reduce speed shrinks a reducing order's margin sooner)
//   sl_power_scale           -> market_scale (a stronger shield trims more and widens the
//                               margins; the market scale does both in the calculator)
//   min_distance_per_mille   =  4 (0.4 %, the calculator's own floor; never binds below the
//                               0.4 % inventory margin)
//   base_price               -> market_price
//   reference/average prices -> buy/sell reference and average
//   price_change_percent_24h -> change_percent_24h, symbol_net_qty -> net_quantity,
//   total_net_position -> net_notional, total_balance -> balance, qty_damping(_enabled) ->
//   damping(_enabled), tick/step sizes, sl_shield_extra_margin -> extra_margin,
//   side_volume_limit -> side_volume_limit
//   btc_rsi_1h, eth_rsi_1h   -> not read by the calculator
inline constexpr double kCalculatorMinDistancePerMille = 4.0;
order_calculator::OrderPriceParams to_calculator_params(const OrderPriceParams& params,
                                                        const OrderPriceContext& context);
order_calculator::OrderPriceContext to_calculator_context(const OrderPriceParams& params,
                                                          const OrderPriceContext& context);

// The market's part of a price context, read in the order the callers need it:
// BTC and ETH RSI (1 h) and the trade guard's reference prices of both sides;
runtime::Task<void> read_rsi_and_references(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                            OrderPriceContext& context);
// the recent average prices of both sides (the reference price where a side has none);
runtime::Task<void> read_average_prices(std::string symbol, OrderPriceContext& context);
// the SL shield's extra margin and the 24-hour change of the normalized symbol `key`.
runtime::Task<void> read_shield_and_change(std::shared_ptr<TradingEngine> engine, std::string key,
                                           OrderPriceContext& context);

// The order calculator's target for the engine's records, with the records it was given.
struct CalculatedPrice {
  order_calculator::OrderPriceParams params;
  order_calculator::OrderPriceContext context;
  std::optional<double> price;
};
runtime::Task<CalculatedPrice> calculate_target_price(std::string symbol, std::string side,
                                                      const OrderPriceParams& params,
                                                      const OrderPriceContext& context);

// A price rounded to `decimals` (the tick's): up is ceil(x · 10^d − 1e-12) / 10^d, down is
// floor(x · 10^d + 1e-12) / 10^d, so a price already on the tick stays where it is.
double round_price_up(double value, int decimals);
double round_price_down(double value, int decimals);

// The 'M' guard: a bot order keeps at least 1 % from the user's manual orders of its side. A
// SELL stays at or above the lowest manual SELL × 1.01 (rounded up), a BUY at or below the
// highest manual BUY × 0.99 (rounded down). The price to take and the manual order's price,
// or none when the target already keeps the distance (or there is no manual order).
struct ManualGuardClamp {
  double price = 0;
  double manual_price = 0;
};
std::optional<ManualGuardClamp> manual_order_guard(std::string_view side, double target,
                                                   const std::vector<records::FuturesOrder>& open_orders,
                                                   int decimals);

// base_price: P_last folded with the market (the lower of the two for a BUY, the higher for a
// SELL); the market price without a P_last above 0 or for another side text.
double missing_order_base_price(std::optional<double> p_last, std::string_view side, double current_price);
// The order reduces the account's exposure (TNP beyond ±5, else the symbol's own position).
bool is_reducing_order(std::string_view side, double total_net_position, double symbol_net_qty);

struct MissingOrderPlan {
  double target_price = 0;
  double quantity = 0;
  std::optional<std::string> position_side;
  double dynamic_volume_limit = 0;
  bool paper_mode = false;
};

struct PlanInputs {
  const MissingOrderRequest* request = nullptr;
  std::optional<double> p_last;
  std::optional<std::string> last_realized_side;
  double side_volume_limit = 0;
};

runtime::Task<Result<MissingOrderPlan>> plan_missing_order(std::shared_ptr<TradingEngine> engine, PlanInputs inputs);

}  // namespace quorvel::trading_engine
