#include "bin/core/startup/startup_settings.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "bin/core/startup/initial_tasks.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/folders.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

std::optional<std::int64_t> parse_autonomous_warmup_ms(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > 3600) return std::nullopt;
  return seconds * 1000;
}

std::int64_t autonomous_warmup_from_settings() {
  const std::string text = settings::autonomous_warmup_seconds();
  const std::optional<std::int64_t> parsed = parse_autonomous_warmup_ms(text);
  if (!parsed) {
    log::status_err(fmt::format(
        "⚠️ [Core] QUORVEL_AUTONOMOUS_WARMUP_SECONDS is not a whole number of seconds from 1 to 3600 ({}): the "
        "position managers wait the built-in {}s",
        log::escape_for_log(text), kAutonomousWarmupMs / 1000));
    return kAutonomousWarmupMs;
  }
  if (*parsed != kAutonomousWarmupMs)
    log::status(fmt::format("⚙️ [Core] Position managers' start-up warm-up: {}s (QUORVEL_AUTONOMOUS_WARMUP_SECONDS)",
                            *parsed / 1000));
  return *parsed;
}

nlohmann::json default_trading_params(bool paper) {
  const int volume = paper ? 80 : 50;
  nlohmann::json p = nlohmann::json::object();  // members kept in key order
  p["freshnessDuration"] = 3;
  p["assetFreshnessDuration"] = 1;
  p["freshnessCountdownInitial"] = 1;
  p["tpTimingScale"] = 5;
  p["tpPowerScale"] = 5;
  p["slTimingScale"] = 5;
  p["slPowerScale"] = 5;
  p["hybridPriceMargin"] = 60;
  p["last1000TradesWeightInPrice"] = 70;
  p["safetyMarginMinProfitRate"] = 80;
  p["assetPositionWeightScale"] = 9;
  p["bullBearMarketScale"] = 6.0;
  p["upperVolumeLimitPerBuyOrder"] = volume;
  p["upperVolumeLimitPerOrder"] = volume;
  p["volumeBaseSell"] = volume;
  p["volumeBaseBuy"] = volume;
  p["volumeBaseTier"] = 0;
  p["volumeBaseMax"] = 100;
  p["volumeRefBalance"] = 1000.0;
  p["volumeStepTier"] = 0;
  p["pnlPercentage"] = 15;
  p["settingsMarket"] = "futures";
  return p;
}

std::vector<records::OpportunitySignal> load_kept_opportunities(const std::optional<fs::path>& dir) {
  if (!dir) return {};
  auto text = files::read_all(*dir / kOpportunityFile);
  if (!text) return {};
  auto signals = records::parse_opportunity_signals(*text);
  if (!signals) return {};
  return std::move(*signals);
}

namespace {

std::optional<fs::path> settings_data_dir_of(const StartupFolders& folders) {
  if (folders.data_dir) return folders.data_dir;
  auto dir = ipc_auth::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<fs::path> program_dir_of(const StartupFolders& folders) {
  if (folders.program_dir) return folders.program_dir;
  return platform::program_dir();
}

}  // namespace

runtime::Task<std::shared_ptr<CoreState>> settle_settings_and_state(
    CoreConfig& config, StartupServices& services, const CredentialsOutcome& credentials,
    SharedLocked<std::vector<records::FuturesOrder>> open_orders, const StartupFolders& folders) {
  fill_missing_handles(services);
  auto clock = services.clock ? services.clock : runtime::system_clock();
  if (!open_orders) open_orders = make_shared_locked<std::vector<records::FuturesOrder>>();

  // 1. The engine sees the one open-order list the state holds.
  if (services.engine) co_await trading_engine::set_last_known_orders(services.engine, open_orders);

  // 2. The first account stream, with live credentials only.
  if (credentials.live_credentials) {
    runtime::spawn(services.executor, start_initial_account_stream(services.client), "initial account stream");
  }

  // 3. The first slots, the trading parameters at their defaults.
  auto precision_rules = make_shared_locked<std::map<std::string, nlohmann::json>>();
  auto trades_by_symbol = make_shared_locked<std::map<std::string, std::vector<records::MergedTrade>>>();
  auto bot_active = std::make_shared<std::atomic<bool>>(false);
  auto auto_order_enabled = std::make_shared<std::atomic<bool>>(false);
  auto trading_params = make_shared_locked<nlohmann::json>(default_trading_params(config.paper));

  // 4-6. The user's settings from the cloud, merged over the defaults.
  const bool prior_paper = config.paper;
  sync_gateway::SettingsSyncInputs inputs;
  inputs.base_url = config.api_url;
  inputs.user_code = config.user_code;
  if (!config.device_id.empty()) inputs.device_id = config.device_id;
  inputs.token = ipc_auth::resolve_auth_token();
  inputs.settings_document = trading_params;
  inputs.engine = services.core_engine;
  inputs.bot_active = bot_active;
  inputs.auto_order_enabled = auto_order_enabled;
  inputs.data_dir = folders.data_dir;
  inputs.clock = services.clock;
  std::optional<bool> mode;
  if (services.core_engine) mode = co_await sync_gateway::sync_user_settings(std::move(inputs));

  // 7. Mode sync: paper asked for before is never switched to real here.
  if (mode) {
    const bool paper = prior_paper || *mode;
    config.paper = paper;
    {
      auto engine_config = co_await services.core_engine->engine_config().lock();
      engine_config->is_paper_trading = paper;
    }
    co_await services.core_engine->set_paper_trading_mode(paper, config.user_code);
    log::status(fmt::format("📝 [Core] User mode synchronized from DB Settings: {}", paper ? "PAPER" : "REAL"));
  }

  // 8-13. The remaining slots and the kept files.
  const std::int64_t settings_done_ms = clock->now_ms();
  const auto data_dir = settings_data_dir_of(folders);
  const auto program_dir = program_dir_of(folders);
  std::vector<records::OpportunitySignal> opportunities = load_kept_opportunities(program_dir);
  const std::int64_t opportunities_read_ms = clock->now_ms();
  OnChainState onchain;
  auto data = load_onchain_data(data_dir, program_dir);
  onchain.data = data ? std::move(*data) : records::neutral_onchain_data(clock->now_ms(), compute_trend_outlook(50, 0.0, 0.0));
  auto alarms = load_onchain_alarm_settings(data_dir);
  onchain.settings = alarms ? std::move(*alarms) : records::default_onchain_alarm_settings();

  // 14. The shared state.
  CoreStateParts parts(services.client);
  parts.config = config;
  parts.sync_gateway = services.sync_gateway;
  parts.engine = services.core_engine;
  parts.paper_account = services.paper_account;
  parts.event_broker = services.event_broker;
  parts.event_sender = services.event_sender;
  parts.running = services.running;
  parts.open_orders = open_orders;
  parts.opportunities = std::move(opportunities);
  parts.onchain = std::move(onchain);
  parts.version_info = services.version_info;
  parts.shared_version_info = services.shared_version_info;
  parts.clock = services.clock;
  parts.dispatcher = services.dispatcher;
  parts.updater = services.updater;
  parts.tray = services.tray;
  parts.shared_database_config = services.database_config;
  parts.shared_tracked_symbols = services.tracked_symbols;
  parts.shared_assets = services.assets;
  parts.shared_precision_rules = precision_rules;
  parts.shared_trades_by_symbol = trades_by_symbol;
  parts.shared_bot_active = bot_active;
  parts.shared_auto_order_enabled = auto_order_enabled;
  parts.shared_trading_params = trading_params;
  parts.started_at_ms = settings_done_ms;
  parts.started_at = opportunities_read_ms;
  parts.autonomous_warmup_ms = autonomous_warmup_from_settings();
  std::shared_ptr<CoreState> state = make_core_state(std::move(parts));
  // The engine's order cycle takes the account as the stream keeps it, while it is in step.
  if (services.engine) co_await trading_engine::set_kept_account_source(services.engine, kept_account_source(state));
  co_return state;
}

Result<std::unique_ptr<local_api::LocalApi>> start_local_api_listener(BoundListener listener,
                                                                      std::shared_ptr<CoreState> state,
                                                                      runtime::Executor executor,
                                                                      local_api::LocalApiOptions options) {
  using Out = Result<std::unique_ptr<local_api::LocalApi>>;
  Out out = listener ? Out(local_api::start_local_api(std::move(state), std::move(executor), std::move(listener),
                                                      std::move(options)))
                     : Out(fail("Local API: no bound listener"));
  log::status("🚀 [Core] Starting Authoritative Ground Truth Hydration...");
  return out;
}

}  // namespace quorvel::core
