#include "bin/core/startup/assembly.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/links/core_engine.hpp"
#include "bin/core/links/core_tray_link.hpp"
#include "bin/core/links/core_updater.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/local_api/listener.hpp"
#include "records/engine_settings.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "trade_guard/cache.hpp"
#include "trade_guard/store.hpp"
#include "version_updater/version_check.hpp"

namespace quorvel::core {

runtime::Task<Result<BoundListener>> guard_local_port(std::uint16_t port, runtime::Executor executor,
                                                      runtime::Clock& clock, int attempts,
                                                      std::chrono::milliseconds pause) {
  const std::string address = fmt::format("127.0.0.1:{}", port);
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto bound = local_api::bind_local_api(port, executor);
    if (bound) {
      log::status(fmt::format("📡 [Core] Local HTTP & WebSocket IPC port bound successfully at http://{}", address));
      co_return std::move(*bound);
    }
    last_error = bound.error();
    if (attempt < attempts) co_await clock.sleep_for(pause);
  }
  log::status_err(fmt::format(
      "❌ [Core Fatal] Port {} is already in use by another running instance of quorvel-core: {}.", port,
      last_error));
  log::status_err("🛑 [Core Fatal] Exiting immediately to prevent dual-instance conflict and split-brain trading!");
  co_return fail(last_error);
}

runtime::Task<Result<std::unique_ptr<AssembledServices>>> assemble_services(const CoreConfig& config,
                                                                            runtime::Executor executor,
                                                                            std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = runtime::system_clock();

  // 1-4: the exchange client (its account-stream slot inside it), the optional slot, the
  // cloud sync client.
  // The address is the configuration's, already checked there: it is not judged again.
  auto cloud_client = sync_gateway::build_cloud_client(sync_gateway::gateway_client_options());
  if (!cloud_client) co_return fail("Failed to create SyncGateway HTTP client: " + cloud_client.error());
  auto out = std::make_unique<AssembledServices>(binance::create_binance_client());
  StartupServices& s = out->services;
  s.executor = executor;
  s.clock = clock;
  s.database_config = make_shared_locked<std::optional<DatabaseConfig>>();
  s.sync_gateway = std::make_shared<sync_gateway::SyncGateway>(
      sync_gateway::SyncGateway{config.api_url, std::move(cloud_client).value()});

  // 5: the trade guard's user and both of its kept caches.
  trade_guard::set_cache_user_id(config.user_code);
  co_await trade_guard::load_trade_guard_caches(config.user_code);

  // 6-8: the tracked-symbol list, the assets document, the running flag.
  s.tracked_symbols = make_shared_locked<std::vector<std::string>>();
  s.assets = make_shared_locked<nlohmann::json>(empty_assets_document());
  s.running = std::make_shared<std::atomic<bool>>(true);

  // 9: the tray, in local mode only, with the configured language.
  s.tray = start_tray_for_mode(config, s.running);
  // 10: the updater (its status is the state's version slot) and its version watch; the
  // core's own command line is kept first, for a restart after an update.
  std::vector<std::string> args = process_arguments();
  std::error_code no_path;
  version_updater::save_core_relaunch_args(std::filesystem::read_symlink("/proc/self/exe", no_path), args);
  CoreUpdaterParts updater_parts;
  updater_parts.api_url = config.api_url;
  updater_parts.running = s.running;
  updater_parts.args = std::move(args);
  updater_parts.clock = clock;
  updater_parts.executor = executor;
  std::shared_ptr<VersionCoreUpdater> updater = make_core_updater(std::move(updater_parts));
  s.updater = updater;
  s.shared_version_info = updater->updater()->status;
  version_updater::start_version_watch(updater->updater());

  // 11-12: the event channel; its first receiver waits for the account event loop, so the
  // events sent from now on are kept for it (up to the capacity).
  s.event_sender = std::make_shared<runtime::Broadcast<records::CoreEvent>>(kEventChannelCapacity);
  out->first_receiver.emplace(s.event_sender->subscribe());
  binance::set_event_sender(s.client, *s.event_sender);

  // 13-16: the paper account, the engine with its start configuration, the engine's paper
  // account and the first application of the trading mode.
  paper_trading::PaperAccount paper = paper_trading::load_paper_account(config.user_code, clock);
  price_paper_orders_from(paper, s.client);
  s.paper_account = make_paper_account_seam(paper);
  s.engine = trading_engine::new_trading_engine(s.client, records::startup_trading_engine_config(config.paper));
  s.core_engine = make_core_engine(s.engine);
  co_await trading_engine::set_paper_engine(s.engine, paper);
  co_await set_paper_trading_mode(s.engine, config.paper, config.user_code);

  // 17: the event broker on its own receiver.
  auto broker = std::make_shared<event_broker::EventBroker>(event_broker::EventBroker{s.client, s.core_engine, clock});
  s.event_broker = broker;
  event_broker::init_event_broker(executor, broker, s.event_sender->subscribe());
  co_return out;
}

}  // namespace quorvel::core
