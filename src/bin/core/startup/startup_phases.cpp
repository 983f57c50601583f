#include "bin/core/startup/startup_phases.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/scanner/core_scanner.hpp"

namespace quorvel::core {

void fill_missing_handles(StartupServices& services) {
  if (!services.clock) services.clock = runtime::system_clock();
  if (!services.database_config) services.database_config = make_shared_locked<std::optional<DatabaseConfig>>();
  if (!services.tracked_symbols) services.tracked_symbols = make_shared_locked<std::vector<std::string>>();
  if (!services.assets) services.assets = make_shared_locked<nlohmann::json>(empty_assets_document());
  if (!services.running) services.running = std::make_shared<std::atomic<bool>>(true);
}

runtime::Task<void> run_startup_phases_into(StartupOutcome& out, CoreConfig& config, StartupServices& services,
                                            BoundListener listener, local_api::LocalApiOptions api_options,
                                            StartupFolders folders) {
  fill_missing_handles(services);
  auto stop_asked = [&services, &out] {
    out.stopped = services.stop_requested && services.stop_requested->load();
    return out.stopped;
  };
  if (stop_asked()) co_return;
  out.credentials = co_await settle_credentials_and_mode(config, services);
  if (stop_asked()) co_return;
  co_await load_tracked_assets(config, services, folders);
  if (stop_asked()) co_return;
  co_await register_at_startup(config, services);
  out.registered = !config.device_id.empty() && services.sync_gateway != nullptr;
  if (stop_asked()) co_return;
  auto open_orders = co_await start_first_market_stream(services);
  if (stop_asked()) co_return;
  out.state = co_await settle_settings_and_state(config, services, out.credentials, open_orders, folders);
  install_opportunity_scanner(out.state);
  // Before the local API serves: its command route runs the same frame as the cloud's queue.
  remote::install_remote_dispatcher(out.state, services.command_arms, services.executor);
  if (stop_asked()) co_return;
  auto api = start_local_api_listener(std::move(listener), out.state, services.executor, std::move(api_options));
  if (api) {
    out.api = std::move(*api);
  } else {
    log::status_err(fmt::format("⚠️ [Core] {}", log::escape_for_log(api.error())));
  }
  co_await hydrate_state(out.state, out.credentials.live_credentials, services.engine);
  stop_asked();
}

runtime::Task<StartupOutcome> run_startup_phases(CoreConfig& config, StartupServices& services, BoundListener listener,
                                                 local_api::LocalApiOptions api_options, StartupFolders folders) {
  StartupOutcome out;
  co_await run_startup_phases_into(out, config, services, std::move(listener), std::move(api_options),
                                   std::move(folders));
  co_return out;
}

}  // namespace quorvel::core
