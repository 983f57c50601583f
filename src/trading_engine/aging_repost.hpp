#pragma once
// The renewal of an aged bot order: the old order is cancelled and its replacement posted,
// in the paper account or on the exchange.
//
// On the exchange both requests run under the in-flight lock of the symbol and side (10 s),
// taken here with a token of its own, so that the order gate turns away other automatic orders
// of that side (counter orders excepted) in between. The replacement is posted only once the
// exchange has confirmed the cancel with status CANCELED: any other answer (FILLED above all)
// leaves the side to the fill's own follow-ups, the counter order and the missing-order check,
// and posts nothing. Every path that took the lock releases it, and only while it is still the
// one it took. Nothing is retried: after a refused repost the side has no bot order until the
// missing-order check or the next cycle creates one.
//
// In paper mode the paper account takes both steps; without a paper account nothing happens
// (paper mode never touches a real order).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

inline constexpr std::chrono::seconds kAgingLockWindow{10};
inline constexpr std::chrono::milliseconds kAgingRepostDelay{250};
inline constexpr std::chrono::milliseconds kPaperAgingRepostDelay{100};

struct AgingRenewal {
  records::FuturesOrder order;  // the order to cancel (symbol, orderId)
  std::string side;             // BUY / SELL
  double price = 0;
  double quantity = 0;
  std::optional<std::string> position_side;
  double dynamic_volume_limit = 0;
  double tick_size = 0;
  double step_size = 0;
  double total_balance = 0;
  double total_net_position = 0;
  bool paper_mode = false;
};

// True when the replacement was posted.
runtime::Task<bool> renew_aged_order(std::shared_ptr<TradingEngine> engine, AgingRenewal renewal);

}  // namespace quorvel::trading_engine
