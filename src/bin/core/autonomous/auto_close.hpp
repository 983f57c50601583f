#pragma once
// The automatic close by profit: closes a nonchecked position whose price moved the user's percentage in its favour.
// One pass, run by the supervisor after its symbol lists and every 2 s by a task of its own; it decides by itself
// whether to act. Checked symbols are never touched: the engine and the harvest manage their profit.
//
// A close is taken as done only when the exchange (or the paper account) confirmed it: the cached orders and
// positions, the symbol lists and the "closed" line follow a confirmed close only. The two callers can meet on one
// symbol; a pass claims the symbol first and reads its position again under the claim, so a symbol is closed once.
// A close order whose outcome stays unknown after the order road's own read is never sent again: later passes only
// read it back by its client order id until the exchange tells whether it holds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kAutoCloseTickInterval{2};
inline constexpr double kDefaultAutoCloseTarget = 15.0;
// A side at or below this quantity is empty.
inline constexpr double kAutoCloseMinQty = 1e-6;

// "positionAutoClose": a JSON true, or a text of four characters reading "true" in any letter case. Anything
// else, a missing key or settings that are not an object: off.
bool auto_close_enabled(const nlohmann::json& settings);

// "pnlPercentage": a JSON number, or a text that is a floating-point number as a whole (no trimming); otherwise
// 15.0.
double auto_close_target(const nlohmann::json& settings);

// The text entries of the array at `pointer` ("/nonchecked/futures"), each upper-cased and trimmed, in document
// order; empty when the pointer is missing or not an array.
std::vector<std::string> auto_close_symbol_list(const nlohmann::json& assets, const std::string& pointer);

// Which sides of a position reached the target at the last price, and the percentage reported (the long side's,
// the short side's when the short side triggers).
struct AutoCloseTrigger {
  bool close_long = false;
  bool close_short = false;
  double pnl_percent = 0;
  bool any() const { return close_long || close_short; }
};
AutoCloseTrigger auto_close_trigger(const records::FuturesSymbolPosition& position, double last_price,
                                    double target);

// "A_TP_<base>_<stamp>_L" / "_S"; the stamp is the epoch seconds modulo 1,000,000.
std::string auto_close_order_id(const std::string& base, std::int64_t epoch_secs, bool long_side);

// One pass: every nonchecked futures symbol with a position that reached the target is closed.
runtime::Task<void> run_position_auto_close(std::shared_ptr<CoreState> state);

// Every 2 s of the state's clock (the first pass at once, missed ticks back to back) until `running` is found
// cleared: one complete pass.
runtime::Task<void> run_auto_close_tick(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
