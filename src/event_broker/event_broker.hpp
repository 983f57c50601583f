#pragma once
// The event broker: a long-running task of the core that listens to the core's event
// channel and reacts to order fills and cancellations. A fill is booked in the trading
// engine's fill bookkeeping and, for a symbol the engine tracks, a fast check for a missing
// bot order of that symbol starts half a second later, so that the bot's BUY and SELL orders
// are replenished as soon as one of them fills. A cancellation is only acknowledged in the
// log. Every fill (order updates of execution type TRADE, partial ones too) is also told to
// the exchange client, which then reads that symbol's trade history again. The broker sends
// no events itself and places no order itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::event_broker {

inline constexpr std::string_view kLogTarget = "quorvel_lib::event_broker";
inline constexpr std::string_view kOrderFilled = "backend-order-filled";
inline constexpr std::string_view kOrderCanceled = "backend-order-canceled";
inline constexpr std::string_view kOrderUpdate = "order-update";
// The wait between a fill and its missing-order check.
inline constexpr std::chrono::milliseconds kReplenishDelay{500};

// What the broker needs of the trading engine.
class FillEngine {
 public:
  virtual ~FillEngine() = default;
  // Books the fill: last fill time, freshness, trade guard, the engine's strategy scores.
  virtual runtime::Task<void> record_fill(std::string symbol, std::string side, double price,
                                          double quantity, std::int64_t time_ms) = 0;
  virtual runtime::Task<bool> is_symbol_tracked(std::string symbol) = 0;
  // The engine's fast missing-order check for one symbol.
  virtual runtime::Task<Status> check_missing_orders(std::string symbol,
                                                     std::optional<double> filled_price) = 0;
};

struct EventBroker {
  binance::BinanceClient client;
  std::shared_ptr<FillEngine> engine;
  std::shared_ptr<runtime::Clock> clock;  // the replenishment's wait, event times; null: system
};

// The values of a fill event's payload (see read_fill for the keys and rules).
struct FillValues {
  std::string symbol;  // normalised
  std::string side;    // upper-cased; "BUY" when unusable
  double price = 0;
  double quantity = 0;
  std::int64_t time_ms = 0;
};

// Reads a fill payload. symbol: "s", else "symbol" (a text, normalised); side: "S", else
// "side" (a text, upper-cased; otherwise "BUY"); price: "L", "lastFilledPrice", "avgPrice",
// "p", "price"; quantity: "l", "lastFilledQty", "z", "cumulativeFilledQty", "q", "quantity";
// time: "T", "transactionTime", "orderTradeTime". For the numbers and the time only the first
// key present counts: a number is its value, a text its decimal value (0 when it is not
// one), anything else 0; a time that is not a JSON integer within the signed 64-bit range is
// `now_ms`. Error: "Missing symbol in filled order payload".
Result<FillValues> read_fill(const nlohmann::json& payload, std::int64_t now_ms);

// The normalised symbol of a cancel payload ("s", else "symbol", a text).
// Error: "Missing symbol in canceled order payload".
Result<std::string> read_cancel_symbol(const nlohmann::json& payload);

// Starts run_event_broker on the executor and returns at once; nobody waits for the task.
void init_event_broker(const runtime::Executor& executor, std::shared_ptr<EventBroker> broker,
                       runtime::BroadcastReceiver<records::CoreEvent> receiver);

// The task body: handles the events one at a time, in channel order, until the channel ends.
// Events lost because the broker fell behind are skipped with a warning naming how many.
runtime::Task<void> run_event_broker(std::shared_ptr<EventBroker> broker,
                                     runtime::BroadcastReceiver<records::CoreEvent> receiver);

// One fill event (booking and, when tracked, the replenishment task), as run_event_broker
// handles it.
runtime::Task<void> handle_order_filled(std::shared_ptr<EventBroker> broker,
                                        const nlohmann::json& payload);

// The detached task of a fill of a tracked symbol: waits 500 ms, then runs the engine's
// missing-order check for the symbol; an error is logged as a warning.
runtime::Task<void> replenish_after_fill(std::shared_ptr<FillEngine> engine, std::string symbol,
                                         std::optional<double> filled_price,
                                         std::shared_ptr<runtime::Clock> clock);

}  // namespace quorvel::event_broker
