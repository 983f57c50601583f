#include "bin/core/snapshot/active_panel.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quorvel::core {

bool panel_active(const std::optional<MonotonicInstant>& last_seen, MonotonicInstant now) {
  if (!last_seen) return false;
  if (*last_seen >= now) return true;
  return now - *last_seen < kPanelActiveWindow;
}

runtime::Task<std::string> detect_active_panel(std::shared_ptr<CoreState> state) {
  const MonotonicInstant now = state->clock->monotonic();
  bool pwa = false;
  {
    auto seen = co_await state->pwa_last_seen->lock();
    pwa = panel_active(*seen, now);
  }
  bool desktop = false;
  {
    auto seen = co_await state->desktop_last_seen->lock();
    desktop = panel_active(*seen, now);
  }
  std::string result = pwa ? "PWA" : desktop ? "DESKTOP" : "";
  auto stored = co_await state->active_panel->lock();
  if (*stored != result) {
    log::status(fmt::format(
        "🎯 [Core Panel Detector] Active panel state change: '{}' -> '{}' (pwa_active={}, desktop_active={})",
        *stored, result, pwa, desktop));
    *stored = result;
  }
  co_return result;
}

}  // namespace quorvel::core
