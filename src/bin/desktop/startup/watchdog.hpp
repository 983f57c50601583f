#pragma once
// The interface watchdog: notices when the pages of the main window stop reporting that
// they are alive and escalates (reload, navigate to the main page, end the process).
//
// Silence is measured on the monotonic clock: the page's stamp (wall milliseconds) is
// placed on the monotonic line when the watchdog first sees it, so a wall clock set back
// or forward later neither fakes nor hides silence. A stamp later than the wall clock when
// first seen counts as fresh.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;

inline constexpr std::chrono::seconds kWatchdogGrace{60};
inline constexpr std::chrono::seconds kWatchdogInterval{15};
inline constexpr std::uint64_t kWatchdogSilenceMs = 180'000;

enum class WatchdogAction { none, startup_warning, recovered, reload, navigate, exit };

struct WatchdogStep {
  WatchdogAction action = WatchdogAction::none;
  std::uint64_t silence_s = 0;
  std::uint32_t attempt = 0;
};

struct WatchdogState {
  runtime::Clock::time_point started{};
  std::uint32_t attempts = 0;
  std::uint64_t seen_stamp = 0;                       // the stamp last seen in the cell
  std::optional<runtime::Clock::time_point> seen_at;  // that stamp on the monotonic line
};

// One check against the cell's value `stamp_ms`, at wall time `now_ms` and monotonic `now`.
WatchdogStep watchdog_check(WatchdogState& state, std::uint64_t stamp_ms, std::int64_t now_ms,
                            runtime::Clock::time_point now);

inline constexpr std::string_view kReloadScript = "window.location.reload();";
inline constexpr std::string_view kNavigateScript =
    "window.location.href = window.location.origin + '/index.html';";

// The task: 60 s grace, then a check every 15 s for ever. `exit_process` ends the process
// (code 1) at the last stage; it does not return in the program.
runtime::Task<void> run_frontend_watchdog(std::shared_ptr<ShellHost> app,
                                          std::shared_ptr<std::atomic<std::uint64_t>> heartbeat,
                                          std::shared_ptr<runtime::Clock> clock,
                                          std::function<void(int)> exit_process);

}  // namespace quorvel::desktop
