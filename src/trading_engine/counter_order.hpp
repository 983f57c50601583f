#pragma once
// The counter order after a fill: when a bot order of a tracked symbol fills, the order of the
// other side goes out at once instead of waiting for the next sweep (a filled BUY is answered
// by a SELL, a filled SELL by a BUY). The account picture (positions, balance, net position),
// the symbol's steps and market price are gathered afresh and handed to the missing order
// creator as a FILLED trigger with the source "counter_order", which the order gate lets past
// its cooldown and its one-bot-order-per-side cap: one counter order per fill.
//
// It shares the creator's one-per-symbol-and-side guard with the fast missing-order check,
// the scan and the event broker's replenishment: a counter order that finds its side being
// created by another trigger logs and skips. It places nothing while the bot is stopped or
// aging or automatic orders are off, and never sizes an order on a guessed balance or guessed
// symbol steps: without them it skips with a warning.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

// The wait between a fill and its counter order.
inline constexpr std::chrono::milliseconds kCounterOrderDelay{800};

// "SELL" for a side that is "buy" in any letter case, else "BUY".
std::string counter_side_of(std::string_view filled_side);

// `paper`: the trading mode the fill came in (absent: the mode when the task starts). The
// counter order belongs to that account: when the engine's mode is another, or becomes another
// before the order goes out, nothing is sent to either account.
runtime::Task<void> handle_filled_counter_order(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                                std::string side, double fill_price,
                                                std::optional<bool> paper = std::nullopt);

// The task the account event loop spawns for a fill of a bot order (not of the autonomous
// position management, see is_bot_order_id): waits 800 ms on the engine's clock, then runs
// handle_filled_counter_order with the fill's mode.
runtime::Task<void> counter_order_after_fill(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                             std::string side, double fill_price, bool paper);

}  // namespace quorvel::trading_engine
