#pragma once
// The stop-loss shield: trims the losing legs in a drawdown wave.
// One pass, run by the supervisor after its symbol lists; it decides by itself whether to act.
//
// A pass that sees a drawdown wave in the engine's balance history (a quick fall of the
// total balance against the growth of the net position) arms the engine's extra guard
// margin for 180 s, cancels the engine's counter orders on the heavy side, and, outside the
// wave's cooldown, trims every losing leg on the heavy side with a reduce-only market order
// ("A_SL_<base>_<n>"). Live mode works against the exchange, paper mode against the paper
// account; the engine's configuration names the mode.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

runtime::Task<void> run_stop_loss_shield(std::shared_ptr<CoreState> state);

// The wave's name by its index: "ULTRA_SHARP", "EXTRA_SHARP", "SHARP", "MEDIUM", "SMOOTH"
// (another index: "UNKNOWN").
std::string_view drawdown_wave_name(std::size_t index);

// The quantity to trim off a leg of `qty` at `price`: the wave's share rounded up to the
// step, at most 35 % of the leg, raised to the smallest order worth 5.15 USDT when the share
// is worth less than 5.1 USDT; none when that minimum does not fit under the 35 %.
std::optional<double> shield_trim_quantity(double qty, double price, double trim_ratio, double step);

// True for the engine's counter orders: the client order id, trimmed and lower-cased,
// begins with "a_c_" or "quor_cnt_".
bool is_counter_order_id(const std::optional<std::string>& client_order_id);

}  // namespace quorvel::core
