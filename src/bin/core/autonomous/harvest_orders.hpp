#pragma once
// What the profit harvest and its replenishment share when they talk to the account: the
// balances they measure, the positions and prices they read, the order's step and position
// mode, the paper fills they keep, the event they announce, and the claim that keeps two
// closes of one symbol from running at once. Each helper holds no lock across a request and
// takes one lock at a time, but for the stores that check the trading mode (the configuration's
// lock, then the slot's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/core_state.hpp"
#include "records/balance.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::harvest {


// The bot is paused while the engine's algo switch is off (or there is no engine): the
// shield's gate, which the harvest and the replenishment keep too.
runtime::Task<bool> bot_paused(std::shared_ptr<CoreState> state);

// The paper account's summary at the tickers' prices; an error when the core has no paper
// account.
runtime::Task<Result<records::FuturesAccountBalanceSummary>> paper_summary(std::shared_ptr<CoreState> state,
                                                                           Tickers tickers);
// The summary the exchange (live) or the paper account at fresh prices (paper) reports.
runtime::Task<Result<records::FuturesAccountBalanceSummary>> authoritative_summary(std::shared_ptr<CoreState> state,
                                                                                   bool paper);

// The paper account's positions (paper) or a copy of the core's positions (live).
runtime::Task<std::vector<records::FuturesSymbolPosition>> current_positions(std::shared_ptr<CoreState> state,
                                                                             bool paper);
// The market's tickers with the price of every position held, read for those the market
// stream does not follow.
runtime::Task<Tickers> position_tickers(std::shared_ptr<CoreState> state, bool paper);

// The price an order goes at: in live mode a fresh ticker read; in paper mode, or when that
// read fails, the ticker map's; `fallback` when the map has no price either.
runtime::Task<double> order_price(std::shared_ptr<CoreState> state, std::string symbol, const Tickers& tickers,
                                  double fallback, bool paper);

// The symbol's step size; 0.001 when the filters cannot be read.
runtime::Task<double> order_step(std::shared_ptr<CoreState> state, std::string symbol);

// Hedge (two-sided) position mode: always on paper; live the exchange's answer, hedge when
// it cannot tell.
runtime::Task<bool> is_hedge_mode(std::shared_ptr<CoreState> state, bool paper);

// True, with `line` printed, when the core's trading mode is no longer `paper`, the one a pass
// judged its account in: its next write would go to the account the user just left.
runtime::Task<bool> trading_mode_changed(std::shared_ptr<CoreState> state, bool paper, std::string line);

// The last valid balance and the harvest's baseline, stored only while the core still trades in
// the mode (`paper`) the balance was read in: the mode is checked under its own lock, which a
// switch sets it under, so no switch comes between the check and the store. False, with
// nothing stored, after a switch: one account's balance would stand for the other's.
runtime::Task<bool> store_last_balance_in_mode(std::shared_ptr<CoreState> state, bool paper, double balance);
runtime::Task<bool> store_baseline_in_mode(std::shared_ptr<CoreState> state, bool paper, double balance);

// Puts the paper fills of an order in front of the symbol's executed trades, one after the
// other (the last one ends first), and keeps the newest 1,000. `generation` is the slots'
// generation (account_slots_generation) read before the pass read its mode: when a switch to
// live trading has emptied the slots since, the fills would land among the live account's
// executed orders, and they are dropped.
runtime::Task<void> store_paper_fills(std::shared_ptr<CoreState> state, std::string symbol,
                                      std::vector<records::MergedTrade> fills, std::uint64_t generation);

// Sends the event on the core's channel, stamped `now_ms`; dropped when nobody listens.
void publish_event(const CoreState& state, std::string_view event_type, nlohmann::json payload, std::int64_t now_ms);

}  // namespace quorvel::core::harvest
