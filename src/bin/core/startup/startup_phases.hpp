#pragma once
// The core's start-up from the trading mode to the hydrated state, as run_core calls it
// after the port guard and the service assembly:
//
//   credentials and trading mode   settle_credentials_and_mode     (startup_credentials.*)
//   tracked assets                 load_tracked_assets             (startup_assets.*)
//   registration, heartbeat,       register_at_startup             (startup_assets.*)
//     version report
//   first market stream            start_first_market_stream       (startup_assets.*)
//   settings, kept files, state    settle_settings_and_state       (startup_settings.*)
//   local API on the bound port    start_local_api_listener        (startup_settings.*)
//   hydration                      hydrate_state                   (hydration.*)
//
// run_startup_phases runs them all in that order. No phase ends the process: each failure
// is reported as its phase says and the start-up goes on. A stop asked for meanwhile
// (StartupServices::stop_requested) ends the start-up at the next boundary between phases.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/startup/config.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/local_api/listener.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "event_broker/event_broker.hpp"
#include "net/http_server.hpp"
#include "paper_trading/account.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {

// What the service assembly made and the later phases use. Every member is a handle shared
// with whoever else holds it; the phases never copy the objects behind them.
struct StartupServices {
  explicit StartupServices(binance::BinanceClient client_) : client(std::move(client_)) {}

  runtime::Executor executor;              // where the phases spawn their tasks
  std::shared_ptr<runtime::Clock> clock;   // null: the system clock
  binance::BinanceClient client;
  std::shared_ptr<sync_gateway::SyncGateway> sync_gateway;  // null: no cloud steps
  trading_engine::Engine engine;           // the engine itself (balance history, order list)
  std::shared_ptr<CoreEngine> core_engine; // the same engine as CoreState holds it
  std::shared_ptr<PaperAccount> paper_account;  // the paper account as CoreState holds it
  std::shared_ptr<event_broker::EventBroker> event_broker;
  std::shared_ptr<runtime::Broadcast<records::CoreEvent>> event_sender;
  SharedLocked<std::optional<DatabaseConfig>> database_config;  // null: a new empty slot
  SharedLocked<std::vector<std::string>> tracked_symbols;       // null: a new empty list
  SharedLocked<nlohmann::json> assets;     // null: a new empty assets document
  SharedFlag running;                      // null: a new flag, set
  records::VersionStatus version_info;
  SharedLocked<records::VersionStatus> shared_version_info;  // the updater's status; null: none
  std::shared_ptr<CoreUpdater> updater;
  std::shared_ptr<CoreTray> tray;          // null: no tray (not in local mode)
  std::shared_ptr<CommandDispatcher> dispatcher;  // null: the remote dispatcher with the arms below
  std::shared_ptr<remote::CommandArms> command_arms;  // null: the table's arms over the core's jobs
  SharedFlag stop_requested;               // set: a stop was asked for (null: never)
};

// Folders the phases read and write. Unset: the core's own (the QUORVEL folder of the local
// application data, the folder of the running program). Tests point them at temp folders.
struct StartupFolders {
  std::optional<std::filesystem::path> data_dir;     // assets mirror, settings, on-chain files
  std::optional<std::filesystem::path> program_dir;  // opportunity_signals.json, on-chain file
};

// Makes every null handle of `services` that has a "null: a new ..." default. Each phase
// calls it first; calling it again changes nothing.
void fill_missing_handles(StartupServices& services);

// What the credentials phase settled.
struct CredentialsOutcome {
  bool credentials_found = false;  // a usable key pair was found
  bool live_credentials = false;   // it was handed to the exchange client: real trading
};

// Exchange credentials and trading mode (only with a user code; without one nothing is
// tried and the mode stays as configured). Changes config.paper and the engine's mode.
runtime::Task<CredentialsOutcome> settle_credentials_and_mode(CoreConfig& config,
                                                              StartupServices& services);

// Tracked assets: the cloud's document, else the paper account's, else the local mirror;
// at most 6 tracked futures symbols go to the engine (only with a user code).
runtime::Task<void> load_tracked_assets(const CoreConfig& config, StartupServices& services,
                                        const StartupFolders& folders);

// Device registration, then the first heartbeat and the version report as tasks of their own.
runtime::Task<void> register_at_startup(const CoreConfig& config, StartupServices& services);

// Spawns the first market stream for the tracked and watch-list futures symbols, and
// returns the open-order list (empty) that the engine and CoreState share.
runtime::Task<SharedLocked<std::vector<records::FuturesOrder>>> start_first_market_stream(
    StartupServices& services);

// Settings and kept files: hands the open-order list to the engine, starts the first account
// stream with live credentials, fetches the user's settings over the defaults (may turn real
// trading into paper trading: config.paper), reads the kept opportunity and on-chain files
// and assembles CoreState.
runtime::Task<std::shared_ptr<CoreState>> settle_settings_and_state(
    CoreConfig& config, StartupServices& services, const CredentialsOutcome& credentials,
    SharedLocked<std::vector<records::FuturesOrder>> open_orders, const StartupFolders& folders);

// The listener the port guard bound (bound, not yet serving).
using BoundListener = std::unique_ptr<net::HttpServer>;

// Starts the local API on the bound listener; the handle keeps it serving.
Result<std::unique_ptr<local_api::LocalApi>> start_local_api_listener(
    BoundListener listener, std::shared_ptr<CoreState> state, runtime::Executor executor,
    local_api::LocalApiOptions options = {});

// Hydration: fills precision rules, open orders, positions, balance and last trade prices
// from the exchange (live credentials) or the paper account (paper mode); nothing without
// either. Returns when every fetch has finished and been applied.
// `engine`, when given, takes the first balance-history point (its own append rule).
runtime::Task<void> hydrate_state(std::shared_ptr<CoreState> state, bool live_credentials,
                                  trading_engine::Engine engine = nullptr);

// Everything above in order. `api` keeps the local API serving for the life of the process.
// Once a stop has been asked for, the phases still to come are left out and `stopped` is set.
struct StartupOutcome {
  std::shared_ptr<CoreState> state;          // null when stopped before the state was made
  std::unique_ptr<local_api::LocalApi> api;  // null when the listener could not start
  CredentialsOutcome credentials;
  bool registered = false;  // the device's registration was sent to the cloud
  bool stopped = false;
};
runtime::Task<StartupOutcome> run_startup_phases(CoreConfig& config, StartupServices& services,
                                                 BoundListener listener,
                                                 local_api::LocalApiOptions api_options = {},
                                                 StartupFolders folders = {});
// The same, filling `out` as the phases go: a start-up cut short (its task cancelled at the
// core's stop) leaves in `out` what it had made by then.
runtime::Task<void> run_startup_phases_into(StartupOutcome& out, CoreConfig& config, StartupServices& services,
                                            BoundListener listener, local_api::LocalApiOptions api_options = {},
                                            StartupFolders folders = {});

}  // namespace quorvel::core
