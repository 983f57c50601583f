#include "bin/core/startup_phases.hpp"

namespace quorvel::core {

runtime::Task<CredentialsOutcome> settle_credentials_and_mode(CoreConfig&, StartupServices&) {
  co_return CredentialsOutcome{};
}

runtime::Task<void> load_tracked_assets(const CoreConfig&, StartupServices&, const StartupFolders&) {
  co_return;
}

runtime::Task<void> register_at_startup(const CoreConfig&, StartupServices&) { co_return; }

runtime::Task<SharedLocked<std::vector<records::FuturesOrder>>> start_first_market_stream(StartupServices&) {
  co_return make_shared_locked<std::vector<records::FuturesOrder>>();
}

runtime::Task<std::shared_ptr<CoreState>> settle_settings_and_state(
    CoreConfig& config, StartupServices& services, const CredentialsOutcome&,
    SharedLocked<std::vector<records::FuturesOrder>> open_orders, const StartupFolders&) {
  CoreStateParts parts(services.client);
  parts.config = config;
  parts.open_orders = std::move(open_orders);
  co_return make_core_state(std::move(parts));
}

Result<std::unique_ptr<local_api::LocalApi>> start_local_api_listener(BoundListener, std::shared_ptr<CoreState>,
                                                                      runtime::Executor, local_api::LocalApiOptions) {
  return Error("Local API: not started");
}

runtime::Task<void> hydrate_state(std::shared_ptr<CoreState>, bool) { co_return; }

runtime::Task<StartupOutcome> run_startup_phases(CoreConfig& config, StartupServices& services, BoundListener listener,
                                                 local_api::LocalApiOptions api_options, StartupFolders folders) {
  StartupOutcome out;
  out.credentials = co_await settle_credentials_and_mode(config, services);
  co_await load_tracked_assets(config, services, folders);
  co_await register_at_startup(config, services);
  auto open_orders = co_await start_first_market_stream(services);
  out.state = co_await settle_settings_and_state(config, services, out.credentials, open_orders, folders);
  auto api = start_local_api_listener(std::move(listener), out.state, services.executor, api_options);
  if (api) out.api = std::move(*api);
  co_await hydrate_state(out.state, out.credentials.live_credentials);
  co_return out;
}

}  // namespace quorvel::core
