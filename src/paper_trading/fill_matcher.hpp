#pragma once
// The paper fill matcher: once a second, while the core trades on paper, every open paper
// order whose price the market has reached is filled whole at its own limit price (a BUY when
// the last price is at or below it, a SELL at or above it), the position, balance and trade
// list follow, and each fill is announced as a real one is: trade guard bookkeeping for the
// engine-managed orders, the engine's fill bookkeeping for the others, a
// "backend-order-filled" event, and a missing-order check 300 ms later. An order placed across
// the market filled as it was placed, at the market's price (account.hpp): the next tick
// announces that fill the same way.
//
// Prices come from the exchange client's ticker cache, which the market stream keeps current.
// A symbol with open orders but no current price there is read over REST at most once per
// 5 s, so the matcher never spends the exchange's request weight every second. A tick's cost
// grows with the open orders, not with the filled history.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binance/transport/client.hpp"
#include "core_seams/core_state_seam.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "paper_trading/account.hpp"
#include "records/futures_order.hpp"
#include "records/trade.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {

inline constexpr std::string_view kOrderFilledEvent = "backend-order-filled";
// The engine's scores after a grid fill: S1..S5.
inline constexpr core_seams::StrategyScores kScoresAfterFill{60, 70, 80, 9, 6};

// Last prices by symbol, as the matcher uses them.
using FillPrices = std::map<std::string, double, std::less<>>;

// What the matcher keeps between ticks.
struct PaperFillMatcher {
  explicit PaperFillMatcher(std::shared_ptr<runtime::Clock> clock_in = runtime::system_clock())
      : clock(std::move(clock_in)) {}

  std::shared_ptr<runtime::Clock> clock;
  runtime::Clock::duration interval = std::chrono::seconds(1);
  runtime::Clock::duration check_delay = std::chrono::milliseconds(300);
  runtime::Clock::duration rest_interval = std::chrono::seconds(5);
  std::optional<runtime::Clock::time_point> last_rest_read;
  std::set<std::uint64_t> unreadable_warned;  // orders whose quantity cannot be read, warned once
  std::set<std::uint64_t> out_of_range_warned;  // orders whose fill would overflow, warned once
};

// Current prices of `symbols`: the ticker cache first; the rest over REST when the last REST
// read is at least `rest_interval` old (one ticker read per symbol for a few symbols, the
// all-symbol read for more).
runtime::Task<FillPrices> collect_fill_prices(binance::BinanceClient client, std::vector<std::string> symbols,
                                              PaperFillMatcher& matcher);

// Matches and fills on a locked book (no save, no announcement). An order whose quantity
// cannot be read, or whose fill would put a number that is not finite into the balances or
// the position, is skipped with a warning (once per order), never filled.
std::vector<PaperFill> match_paper_orders(PaperBook& book, const FillPrices& prices, std::int64_t now_ms,
                                          PaperFillMatcher& matcher);

// One tick: paper flag, prices, matching and save under the account lock, then the
// announcements: first of the fills made as orders were placed across the market, then of
// the tick's own. Returns them all.
runtime::Task<std::vector<PaperFill>> run_paper_fill_tick(PaperFillMatcher& matcher,
                                                          std::shared_ptr<core_seams::CoreStateSeam> core,
                                                          std::shared_ptr<core_seams::TradingEngineSeam> engine);

// The task: a tick every `matcher.interval` until `running` is cleared.
runtime::Task<void> run_paper_fill_loop(std::shared_ptr<core_seams::CoreStateSeam> core,
                                        std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                        std::shared_ptr<std::atomic<bool>> running,
                                        std::shared_ptr<PaperFillMatcher> matcher);

// The payload of "backend-order-filled" for a fill (its price the price filled at, its maker
// flag false for an order that was placed across the market).
nlohmann::json order_filled_payload(const PaperFill& fill);
// The trading parameter object after a grid fill at `fill_time_ms` (a non-object is left).
void apply_fill_to_trading_params(nlohmann::json& params, std::int64_t fill_time_ms);

}  // namespace quorvel::paper_trading
