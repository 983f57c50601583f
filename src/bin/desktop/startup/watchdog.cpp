#include "bin/desktop/startup/watchdog.hpp"

#include <string>

#include "base/log.hpp"
#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::desktop {
namespace {

constexpr std::string_view kWatchdogLogTarget = "quorvel";

}  // namespace

WatchdogStep watchdog_check(WatchdogState& state, std::uint64_t stamp_ms, std::int64_t now_ms,
                            runtime::Clock::time_point now) {
  WatchdogStep step;
  step.attempt = state.attempts;
  if (stamp_ms == 0) {
    if (now - state.started >= std::chrono::seconds(181)) step.action = WatchdogAction::startup_warning;
    return step;
  }
  if (!state.seen_at || stamp_ms != state.seen_stamp) {
    const std::int64_t age_ms =
        now_ms > static_cast<std::int64_t>(stamp_ms) ? now_ms - static_cast<std::int64_t>(stamp_ms) : 0;
    state.seen_stamp = stamp_ms;
    state.seen_at = now - std::chrono::milliseconds(age_ms);
  }
  const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.seen_at);
  const std::uint64_t silence_ms = silence.count() > 0 ? static_cast<std::uint64_t>(silence.count()) : 0;
  step.silence_s = silence_ms / 1000;
  if (silence_ms >= kWatchdogSilenceMs) {
    ++state.attempts;
    step.attempt = state.attempts;
    if (state.attempts <= 2) step.action = WatchdogAction::reload;
    else if (state.attempts <= 4) step.action = WatchdogAction::navigate;
    else step.action = WatchdogAction::exit;
    return step;
  }
  if (state.attempts != 0) {
    step.action = WatchdogAction::recovered;
    state.attempts = 0;
    step.attempt = 0;
  }
  return step;
}

runtime::Task<void> run_frontend_watchdog(std::shared_ptr<ShellHost> app,
                                          std::shared_ptr<std::atomic<std::uint64_t>> heartbeat,
                                          std::shared_ptr<runtime::Clock> clock,
                                          std::function<void(int)> exit_process) {
  WatchdogState state;
  state.started = clock->monotonic();
  co_await clock->sleep_for(kWatchdogGrace);
  state.attempts = 0;
  for (;;) {
    co_await clock->sleep_for(kWatchdogInterval);
    const WatchdogStep step =
        watchdog_check(state, heartbeat->load(), clock->now_ms(), clock->monotonic());
    switch (step.action) {
      case WatchdogAction::none:
        break;
      case WatchdogAction::startup_warning:
        log::warn(kWatchdogLogTarget,
                  "⚠️ [WATCHDOG] Başlangıç heartbeat'i henüz alınamadı, webview kontrol ediliyor...");
        break;
      case WatchdogAction::recovered:
        log::info(kWatchdogLogTarget, "✅ [WATCHDOG] Frontend canlılığı başarıyla geri geldi (Gecikme {}s idi).",
                  step.silence_s);
        break;
      case WatchdogAction::reload:
      case WatchdogAction::navigate:
      case WatchdogAction::exit:
        log::warn(kWatchdogLogTarget, "⚠️ [WATCHDOG] Frontend heartbeat eksik ({} saniyedir yanıt yok, Deneme: {})!",
                  step.silence_s, step.attempt);
        if (step.action == WatchdogAction::reload) {
          log::warn(kWatchdogLogTarget,
                    "🔄 [WATCHDOG Aşama 1] Webview arayüz yenileme (window.location.reload) tetikleniyor...");
          app->eval_script("main", std::string(kReloadScript));
        } else if (step.action == WatchdogAction::navigate) {
          log::warn(kWatchdogLogTarget,
                    "🔄 [WATCHDOG Aşama 2] Webview zorla navigasyon (origin/index.html) tetikleniyor...");
          app->eval_script("main", std::string(kNavigateScript));
        } else {
          log::error(kWatchdogLogTarget,
                     "❌ [WATCHDOG Aşama 3] WebProcess {} saniyedir kilitli/çökmüş! Temiz yeniden başlatma yapılıyor...",
                     step.silence_s);
          exit_process(1);
          co_return;
        }
        break;
    }
  }
}

}  // namespace quorvel::desktop
