#pragma once
// The gate of every automatic live order of the trading engine (the missing bot order, the
// repriced aging order, the counter order after a fill):
//
//   bad input refused -> cooldown (3 s after a post) -> in-flight lock (5 s) -> cap guard (one
//   bot order per side open on the exchange) -> weight gate -> price firewall (trade guard) ->
//   step rounding -> notional cap -> still live trading -> place_checked_limit_order
//
// Sources: "aging_order_updater" skips the cooldown and passes a busy lock; "counter_order"
// (and any source containing "counter") also skips the cap guard; every other source (such as
// "missing_order_creator") passes all guards. Paper orders never come here: in paper mode the
// gate refuses with "Paper account not loaded".

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"
#include "safe_order/registry.hpp"

namespace quorvel::safe_order {

inline constexpr std::string_view kLogTarget = "quorvel_lib::safe_order";
inline constexpr std::string_view kMissingOrderSource = "missing_order_creator";
inline constexpr std::string_view kAgingOrderSource = "aging_order_updater";
inline constexpr std::string_view kCounterOrderSource = "counter_order";

// The error text's beginning when the checked limit road answered with its duplicate answer
// (a matching order went out less than 3 s ago, so nothing was sent): never a placed order.
inline constexpr std::string_view kDuplicateNotSent = "Duplicate order not sent";

// The refusal when the trading mode turned to paper while the gate's guards read the exchange.
inline constexpr std::string_view kModeChangedDuringSubmission = "Trading mode changed during the order submission";

inline constexpr std::chrono::seconds kPostCooldown{3};
inline constexpr std::chrono::seconds kInFlightWindow{5};

struct SafeOrderRequest {
  std::string symbol;
  std::string side;  // BUY / SELL (ALIŞ / SATIŞ), any letter case
  double price = 0;
  double quantity = 0;
  double step_size = 0;
  double tick_size = 0;
  std::optional<double> upper_volume_limit;  // USDT notional cap of the side
  std::string source;
  std::optional<std::string> position_side;
  double balance = 0;   // USDT
  double position = 0;  // signed net position notional in USDT
  // The engine's own order. When the cap guard cannot read the open orders, an automatic
  // order is refused (an outage must not let duplicate bot orders through); a user's explicit
  // order goes on without the guard.
  bool automatic = true;
};

// The placed order, or the refusal's or the exchange client's error text.
runtime::Task<Result<records::FuturesOrder>> submit_safe_order(binance::BinanceClient client,
                                                               SafeOrderRequest request);
runtime::Task<Result<records::FuturesOrder>> submit_safe_order(binance::BinanceClient client, SafeOrderRequest request,
                                                               std::shared_ptr<OrderCooldownRegistry> registry);

// Whether an open exchange order blocks a bot order of `side` ("BUY"/"SELL") and the
// requested position side: open status, same side, and position sides equal or one of them
// BOTH (absent counts as BOTH). Orders with the manual badge never block.
bool blocks_bot_order(const records::FuturesOrder& order, std::string_view side,
                      const std::optional<std::string>& position_side);

}  // namespace quorvel::safe_order
