#include "bin/core/supervisor/volume_scaling.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "security/text.hpp"

namespace quorvel::core {
namespace {

using json = nlohmann::json;

std::optional<double> number_member(const json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::vector<std::string_view> split_slashes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

std::optional<double> parse_volume_number(std::string_view text) {
  const std::string_view t = security::trim(text);
  if (t.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

VolumeScaling compute_volume_scaling(const json& settings, double balance, bool paper) {
  VolumeScaling s;
  s.current_sell = number_member(settings, "upperVolumeLimitPerOrder").value_or(paper ? 80.0 : 50.0);
  s.current_buy = number_member(settings, "upperVolumeLimitPerBuyOrder").value_or(s.current_sell);
  s.base_sell = number_member(settings, "volumeBaseSell").value_or(s.current_sell);
  s.base_buy = number_member(settings, "volumeBaseBuy").value_or(s.current_buy);
  s.base_max = number_member(settings, "volumeBaseMax").value_or(100.0);
  if (auto spo = settings.find("SPO"); spo != settings.end() && spo->is_string()) {
    const std::vector<std::string_view> parts = split_slashes(spo->get_ref<const std::string&>());
    if (parts.size() == 2) {
      const std::optional<double> sell = parse_volume_number(parts[0]);
      const std::optional<double> max = parse_volume_number(parts[1]);
      if (sell && max) {
        s.base_sell = *sell;
        s.base_max = *max;
      }
    }
  }
  if (auto bpo = settings.find("BPO"); bpo != settings.end() && bpo->is_string()) {
    // Only the first part counts: the sell pair's maximum is the one maximum of both sides.
    const std::vector<std::string_view> parts = split_slashes(bpo->get_ref<const std::string&>());
    if (parts.size() == 2) {
      if (const std::optional<double> buy = parse_volume_number(parts[0])) s.base_buy = *buy;
    }
  }
  s.base_min = number_member(settings, "volumeBaseMin").value_or(std::floor(s.base_max * 10.0 / 60.0 / 5.0) * 5.0);

  s.tb_round = std::floor(std::max(balance, 100.0) / 100.0) * 100.0;
  s.ceiling = std::round(s.tb_round / 10.0);
  s.delta = s.ceiling - s.base_max;
  const double floor_value = std::max(s.base_min + s.delta, 5.0);
  // With a base minimum above the base maximum the floor lies above the ceiling; the ceiling
  // wins (min after max), so a limit never exceeds a tenth of the balance.
  s.new_sell = std::min(s.ceiling, std::max(floor_value, s.base_sell + s.delta));
  s.new_buy = std::min(s.ceiling, std::max(floor_value, s.base_buy + s.delta));
  return s;
}

void write_volume_settings(json& settings, const VolumeScaling& s) {
  settings["upperVolumeLimitPerOrder"] = finite_or_null(s.new_sell);
  settings["upperVolumeLimitPerBuyOrder"] = finite_or_null(s.new_buy);
  settings["volumeBaseSell"] = finite_or_null(s.base_sell);
  settings["volumeBaseBuy"] = finite_or_null(s.base_buy);
  settings["volumeBaseMax"] = finite_or_null(s.base_max);
  settings["volumeBaseMin"] = finite_or_null(s.base_min);
  settings["volumeRefBalance"] = finite_or_null(s.base_max * 10.0);
}

std::string volume_scaled_line(double balance, const VolumeScaling& s) {
  return fmt::format(
      "📈 [Core] In-Memory Volume Limit Scaled: balance={:.2f} (tbRound={:.0f}), SPO={:.2f}, BPO={:.2f} "
      "(Base: {:.0f}/{:.0f}, {:.0f}/{:.0f}, delta={:.0f})",
      balance, s.tb_round, s.new_sell, s.new_buy, s.base_sell, s.base_max, s.base_buy, s.base_max, s.delta);
}

runtime::Task<void> scale_volume_limits(std::shared_ptr<CoreState> state, double balance, bool paper) {
  // An infinite balance would hand the engine an unbounded order size.
  if (!(balance > 0) || !std::isfinite(balance)) co_return;
  auto settings = co_await lock_slot<&CoreState::trading_params>(*state);
  if (!settings->is_object()) co_return;
  const VolumeScaling scaling = compute_volume_scaling(*settings, balance, paper);
  if (!scaling.changed()) co_return;
  write_volume_settings(*settings, scaling);
  if (state->engine) {
    // The engine's configuration ranks after the settings: taken while they are held.
    auto config = co_await state->engine->engine_config().lock();
    config->upper_volume_limit_sell = scaling.new_sell;
    config->upper_volume_limit_buy = scaling.new_buy;
  }
  log::status(volume_scaled_line(balance, scaling));
}

}  // namespace quorvel::core
