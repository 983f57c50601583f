#pragma once
// Volume limit scaling: the engine caps each automatic order by a sell and a buy limit (USDT
// per order). The user's settings hold base values for them that apply at a base maximum;
// the balance gives a ceiling (a tenth of the balance rounded down to hundreds, at least 10),
// and both limits move by the ceiling's distance from the base maximum, clamped between a
// floor (base minimum moved the same way, at least 5) and the ceiling. The scaled limits go
// into the in-memory settings and the engine's configuration; nothing is saved or pushed.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// What one run computed from the settings and the balance.
struct VolumeScaling {
  double current_sell = 0;
  double current_buy = 0;
  double base_sell = 0;
  double base_buy = 0;
  double base_max = 0;
  double base_min = 0;
  double tb_round = 0;
  double ceiling = 0;
  double delta = 0;
  double new_sell = 0;
  double new_buy = 0;
  // False when the new limits equal the current ones: nothing to write.
  bool changed() const { return new_sell != current_sell || new_buy != current_buy; }
};

// A trimmed text that is wholly one finite decimal number; none otherwise.
std::optional<double> parse_volume_number(std::string_view text);

// The run's figures for the settings object and the balance (paper: the sell limit's default
// is 80, else 50). A base minimum above the base maximum would put the floor above the
// ceiling: the limits then stop at the ceiling, never above it.
VolumeScaling compute_volume_scaling(const nlohmann::json& settings, double balance, bool paper);

// Writes the seven volume members in their order (a value that is not finite as null).
void write_volume_settings(nlohmann::json& settings, const VolumeScaling& scaling);

// The console line of a run that changed the limits.
std::string volume_scaled_line(double balance, const VolumeScaling& scaling);

// One run under the settings lock: when the scaled limits differ from the settings' current
// ones, the settings members and the engine's two limits are set and one line is printed.
// `paper` is the caller's mode of the pass. A settings value that is not an object, or a
// balance that is not a finite number above 0, changes nothing.
runtime::Task<void> scale_volume_limits(std::shared_ptr<CoreState> state, double balance, bool paper);

}  // namespace quorvel::core
