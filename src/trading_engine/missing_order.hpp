#pragma once
// The missing order creator: the bot order of one side of a symbol that has none. It finds
// the symbol's last realized trade price (P_last), hydrating it from the trade history when
// the trade guard has none, has the order priced and sized (order_plan.hpp), and posts it
// through the order gate (live) or the paper account (paper). After a fill it restarts the
// symbol's fill time and freshness. It never retries; its caller's next turn does.
//
// One creator per symbol and side at a time: a creation that finds the key busy is refused
// ("Missing order creation already running for BTCUSDT:BUY"). In paper mode, where no order
// gate stands between the engine and the account, the creator refuses a second bot order of
// a side that already has one open (counter orders excepted), as the gate's cap guard does
// on the exchange; and without a paper account the order fails with "Paper account not
// loaded": paper mode never posts a real order.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "paper_trading/account.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

inline constexpr std::string_view kMissingOrderSource = "missing_order_creator";
inline constexpr std::string_view kCounterOrderSource = "counter_order";

// What the missing order creator and the aging updater are told of one side of a symbol: the
// market price, the symbol's filters, its position and the account's totals.
struct SideRequest {
  std::string side;  // BUY / SELL
  double current_price = 0;
  double tick_size = 0;
  double step_size = 0;
  std::optional<records::FuturesSymbolPosition> position;
  double total_balance = 0;
  double total_net_position = 0;
};

struct MissingOrderRequest : SideRequest {
  std::string symbol;
  PositionsBySymbol positions_by_symbol;
  std::string source{kMissingOrderSource};
  std::optional<double> filled_price;  // present: a fill caused the creation
  // The trading mode the caller read its account in (orders, positions, balance); absent: the
  // mode when the creation starts. The order is sized on that account, so once the engine's
  // mode is another the creation sends nothing to either account and fails with
  // kModeChangedDuringCreation.
  std::optional<bool> paper;
};

inline constexpr std::string_view kModeChangedDuringCreation =
    "Trading mode changed during the missing order creation";

runtime::Task<Result<records::FuturesOrder>> create_missing_order(std::shared_ptr<TradingEngine> engine,
                                                                  MissingOrderRequest request);

// The creator guard's key: normalized symbol ":" BUY or SELL.
std::string creator_key(std::string_view symbol, std::string_view side);

// The symbol's recent trades from the exchange (the trade history walk, at most 10, merged
// per order); an error when not one page of the walk could be read. A walk that found nothing
// is not repeated for the same symbol within 60 s: the sweep and the creators of one cycle
// would otherwise walk the same empty history in turn.
inline constexpr std::int64_t kEmptyHistoryMemoMs = 60'000;
runtime::Task<Result<std::vector<records::MergedTrade>>> read_recent_trades(std::shared_ptr<TradingEngine> engine,
                                                                            std::string symbol);

// A symbol's last realized trade: its price (P_last) and side, where known.
struct PLast {
  std::optional<double> price;
  std::optional<std::string> side;
};

// P_last as the trade guard holds it (none when it has no realized trade of the symbol).
runtime::Task<PLast> known_p_last(std::string symbol);

// The trades to take P_last from: the paper account's, with its slot left locked in
// `paper_slot` so that the account stays locked while the caller writes the guard, or the
// exchange's recent ones (read_recent_trades). None without a paper account, or when the
// exchange's could not be read.
using PaperSlot = runtime::AsyncLocked<paper_trading::PaperAccount>::Guard;
runtime::Task<std::optional<std::vector<records::MergedTrade>>> read_p_last_trades(
    std::shared_ptr<TradingEngine> engine, std::string symbol, bool paper, PaperSlot& paper_slot);

// The latest of the trades (of equal times, the later in the list); none for no trades.
const records::MergedTrade* latest_trade(const std::vector<records::MergedTrade>& trades);

// P_last hydrated from the symbol's latest trade: recorded with the trade guard as the
// realized trade (quantity 1 where the trade has none) and logged under `tag`.
runtime::Task<PLast> hydrate_p_last(std::string symbol, records::MergedTrade latest, bool paper, std::string tag);

}  // namespace quorvel::trading_engine
