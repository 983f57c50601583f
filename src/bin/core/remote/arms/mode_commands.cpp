// Paper or real trading, the paper account's reset and the engine's switches, as the mobile
// panel sets them: each command changes the shared state in memory, tells the cloud (a state
// push, a settings post) and acknowledges as its row says. Pushes, heartbeats and posts run as
// tasks of their own: a slow or dead cloud never holds up command intake.
//
// A switch reads a named state only from a JSON boolean or the texts "true"/"false" (any
// letter case); anything else counts as not given. Paper or real money is never decided by a
// value such as "yes" or 1: where not giving a mode would flip it (the paper mode toggle), a
// text that names neither keeps the mode and is refused.

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "base/log.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/env_file.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/startup/startup.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/account/account_followups.hpp"
#include "paper_trading/account.hpp"
#include "paper_trading/orders.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxTrackedSymbols = 6;
// The engine's volume limits of a paper account (USDT per order).
constexpr double kPaperVolumeLimit = 80.0;
// A stored limit at or below this is taken for a live account's and gets the paper defaults.
constexpr double kLiveVolumeLimitCeiling = 50.0;

const char* word(bool value) { return value ? "true" : "false"; }
const char* mode_word(bool paper) { return paper ? "PAPER" : "REAL"; }

// The state a switch names: a JSON boolean, or the text "true" or "false" in any letter case,
// under the first present key; none otherwise.
std::optional<bool> named_state(const Payload& payload, std::initializer_list<std::string_view> keys) {
  return json_as_bool_explicit(first_present(payload, keys));
}

Json success_ack(const CoreState& state) {
  Json ack = Json::object();
  ack["at"] = state.clock->now_ms();
  ack["ok"] = true;
  ack["success"] = true;
  return ack;
}

// {<top>..., "miniState": mini, "timestamp": now}.
Json state_document(Json top, Json mini, std::int64_t now_ms) {
  top["miniState"] = std::move(mini);
  top["timestamp"] = now_ms;
  return top;
}

// What the commands copy from the core's configuration.
struct ModeIdentity {
  std::string cloud_base;
  std::string user_code;
  std::string device_id;
  std::string mode;
  bool paper = false;
};

runtime::Task<ModeIdentity> read_mode_identity(std::shared_ptr<CoreState> state) {
  ModeIdentity out;
  auto config = co_await state->config->lock();
  out.cloud_base = config->api_url;
  out.user_code = config->user_code;
  out.device_id = config->device_id;
  out.mode = config->mode;
  out.paper = config->paper;
  co_return out;
}

std::shared_ptr<paper_trading::PaperTradingEngine> paper_engine(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

// The bot switched on by the user lifts the stop the core starts under (as a resume does):
// while it stands, the minute's settings refresh switches the bot straight off again.
void lift_stop(const CoreState& state) {
  if (state.bot_paused) state.bot_paused->store(false);
}

// ---- Cloud -----------------------------------------------------------------------------------

// The push, then the heartbeat with the new status; both outcomes are dropped.
runtime::Task<void> push_bot_status_job(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string device_id,
                                        Json document, std::string user_code, std::string host_type,
                                        std::string status) {
  Status pushed = co_await sync_gateway::push_mini_state(gateway, device_id, std::move(document));
  (void)pushed;
  Status beat = co_await sync_gateway::send_heartbeat(gateway, std::move(user_code), std::move(host_type),
                                                      std::move(status), std::move(device_id),
                                                      std::string(core_version));
  (void)beat;
}

// The state document through the gateway's lane (bounded, paused while the cloud fails): the
// next snapshot carries the same state again.
void start_push(const ArmContext& arm_ctx, std::string device_id, Json document) {
  submit_command_acks(arm_ctx.ctx.executor, arm_ctx.ctx.state->sync_gateway, std::move(device_id),
                      std::move(document));
}

// {"settings": settings} to the user's settings document in the cloud; only for a known user.
void post_settings(const ArmContext& arm_ctx, const ModeIdentity& id, Json settings) {
  if (id.user_code.empty()) return;
  std::string address = id.cloud_base + "/api/user";
  sync_gateway::append_query(address, "op", "quorvel-settings");
  sync_gateway::append_query(address, "userCode", id.user_code);
  sync_gateway::append_query(address, "deviceId", id.device_id);
  CloudPostJob job;
  job.address = std::move(address);
  job.body = Json::object();
  job.body["settings"] = std::move(settings);
  job.user_code = id.user_code;
  job.device_id = id.device_id;
  arm_ctx.jobs->post_setting_to_cloud(std::move(job));
}

// ---- Shared steps ----------------------------------------------------------------------------

// The core's flag, the engine's configuration, then the process-wide mode. With
// `hold_config` the configuration stays locked while the engine's is written, except when
// paper trading is left: the engine turns live only once the paper account's records have
// left the slots and its positions' symbols the tracked list, or its passes would trade those
// symbols on the exchange.
runtime::Task<void> switch_mode(std::shared_ptr<CoreState> state, bool paper, bool hold_config) {
  std::string user_code;
  bool leaving_paper = false;
  {
    auto config = co_await state->config->lock();
    leaving_paper = config->paper && !paper;
    config->paper = paper;
    user_code = config->user_code;
    if (hold_config && !leaving_paper && state->engine) {
      auto engine_config = co_await state->engine->engine_config().lock();
      engine_config->is_paper_trading = paper;
    }
  }
  if (leaving_paper) co_await leave_paper_account_slots(state);
  if (state->engine) {
    if (!hold_config || leaving_paper) {
      auto engine_config = co_await state->engine->engine_config().lock();
      engine_config->is_paper_trading = paper;
    }
    co_await state->engine->set_paper_trading_mode(paper, std::move(user_code));
  }
}

void write_paper_volume_defaults(Json& settings) {
  settings["upperVolumeLimitPerOrder"] = kPaperVolumeLimit;
  settings["upperVolumeLimitPerBuyOrder"] = kPaperVolumeLimit;
  settings["volumeBaseSell"] = kPaperVolumeLimit;
  settings["volumeBaseBuy"] = kPaperVolumeLimit;
  settings["volumeBaseTier"] = 0;
  settings["volumeBaseMax"] = 100.0;
  settings["volumeRefBalance"] = 1000.0;
  settings["volumeStepTier"] = 0;
}

// The tracked symbols from the document's /checked/futures: its texts in order, at most 6.
// The caller holds `assets`; a document without that array changes nothing.
runtime::Task<void> apply_tracked_symbols(std::shared_ptr<CoreState> state, Json document) {
  if (!document.is_object()) co_return;
  auto checked = document.find("checked");
  if (checked == document.end() || !checked->is_object()) co_return;
  auto futures = checked->find("futures");
  if (futures == checked->end() || !futures->is_array()) co_return;
  std::vector<std::string> symbols;
  for (const Json& item : *futures) {
    if (symbols.size() == kMaxTrackedSymbols) break;
    if (item.is_string()) symbols.push_back(item.get<std::string>());
  }
  auto tracked = co_await state->tracked_symbols->lock();
  *tracked = symbols;
  if (state->engine) co_await state->engine->set_tracked_symbols(std::move(symbols));
}

// With no tracked symbols, the symbol lists the paper account kept come back.
runtime::Task<void> restore_paper_assets(std::shared_ptr<CoreState> state) {
  {
    auto tracked = co_await state->tracked_symbols->lock();
    if (!tracked->empty()) co_return;
  }
  auto account = paper_engine(*state);
  if (!account) co_return;
  std::optional<Json> kept = co_await paper_trading::get_paper_tracked_assets(account);
  // A null is what an account reloaded from its file holds for "none".
  if (!kept || kept->is_null()) co_return;
  auto assets = co_await state->assets->lock();
  *assets = *kept;
  co_await apply_tracked_symbols(state, std::move(*kept));
}

// The paper account's totals become the core's balances, and one engine cycle follows.
runtime::Task<void> show_paper_balance(ArmContext& arm_ctx, std::string_view line) {
  auto state = arm_ctx.ctx.state;
  if (!state->paper_account) co_return;
  std::map<std::string, records::TickerSnapshot> no_prices;
  records::FuturesAccountBalanceSummary summary =
      co_await state->paper_account->get_paper_account_summary(std::move(no_prices));
  auto balance = co_await state->balance_summary->lock();
  *balance = std::move(summary);
  if (!line.empty()) log::status(line);
  arm_ctx.jobs->run_engine_cycle_job();
}

// Empty exchange keys in the client, and the keys taken out of the server's environment
// file (every other line stays).
runtime::Task<void> clear_exchange_credentials(std::shared_ptr<CoreState> state) {
  records::BinanceCredentials none;
  none.apiKey = "";
  none.secretKey = "";
  none.apiSecret = "";
  none.testnet = false;
  const std::uint64_t generation_before = binance::account_generation(state->client);
  binance::set_credentials(state->client, std::move(none));
  co_await forget_account_trades(state, generation_before);

  std::vector<EnvUpdate> updates;
  updates.push_back(EnvUpdate{"BINANCE_API_KEY", std::nullopt});
  updates.push_back(EnvUpdate{"BINANCE_SECRET_KEY", std::nullopt});
  auto rewrite = [&updates] { return rewrite_server_env_file(updates); };
  std::optional<Status> rewritten = co_await runtime::spawn_blocking(rewrite);
  if (!rewritten) co_return;
  const std::string path = log::escape_for_log(server_env_path());
  if (!*rewritten) {
    log::status_err(fmt::format("⚠️ [Core] Failed to clear API keys from {}: {}", path,
                                log::escape_for_log(rewritten->error())));
  } else {
    log::status(fmt::format("✅ [Core] Cleared BINANCE_API_KEY/BINANCE_SECRET_KEY from {} (preserved DEVICE_SECRET).",
                            path));
  }
}

// ---- The commands ----------------------------------------------------------------------------

runtime::Task<void> set_paper_trading(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const Payload& payload = command.payload;

  const std::optional<bool> requested = named_state(payload, {"isPaperTrading"});
  if (!requested) {
    // Neither paper nor real was asked for in so many words: nothing changes, and the panel
    // learns the mode that stays.
    const ModeIdentity id = co_await read_mode_identity(state);
    log::status_err(fmt::format(
        "⚠️ [Core] SET_PAPER_TRADING ignored: isPaperTrading is not true or false; trading mode stays {}",
        mode_word(id.paper)));
    Json ack = failure_ack("isPaperTrading must be true or false", state->clock->now_ms());
    AckOptions options;
    options.mini_state_extra["isPaperTrading"] = id.paper;
    co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack), std::move(options));
    co_return;
  }
  const bool paper = *requested;
  const bool clear_credentials = named_state(payload, {"clearCredentials"}).value_or(false);

  co_await switch_mode(state, paper, false);

  if (paper) {
    // A stored limit of a live account (a number up to 50) gives way to the paper defaults;
    // a higher one, a missing one or a text stays.
    auto settings = co_await state->trading_params->lock();
    bool defaults = false;
    if (settings->is_object()) {
      auto limit = settings->find("upperVolumeLimitPerOrder");
      defaults = limit != settings->end() && limit->is_number() && limit->get<double>() <= kLiveVolumeLimitCeiling;
    }
    if (defaults) {
      write_paper_volume_defaults(*settings);
      if (state->engine) {
        auto engine_config = co_await state->engine->engine_config().lock();
        engine_config->upper_volume_limit_buy = kPaperVolumeLimit;
        engine_config->upper_volume_limit_sell = kPaperVolumeLimit;
      }
    }
  }

  log::status(fmt::format("🔄 Trading mode switched to: {}", mode_word(paper)));

  if (std::optional<Json> assets_value = first_present(payload, {"assets"})) {
    auto assets = co_await state->assets->lock();
    *assets = *assets_value;
    if (auto account = paper_engine(*state)) {
      std::optional<Json> copy = *assets_value;
      co_await paper_trading::set_paper_tracked_assets(account, std::move(copy));
    }
    co_await apply_tracked_symbols(state, std::move(*assets_value));
  } else {
    co_await restore_paper_assets(state);
  }

  if (paper && clear_credentials) co_await clear_exchange_credentials(state);

  if (paper) co_await show_paper_balance(arm_ctx, "");

  Json ack = success_ack(*state);
  ack["isPaperTrading"] = paper;
  AckOptions options;
  options.mini_state_extra["isPaperTrading"] = paper;
  co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack), std::move(options));
}

runtime::Task<void> reset_paper_trading(ArmContext arm_ctx) {
  auto state = arm_ctx.ctx.state;
  if (auto account = paper_engine(*state)) co_await paper_trading::reset_paper_account(account);

  std::string user_code;
  {
    auto config = co_await state->config->lock();
    config->paper = true;
    if (state->engine) {
      auto engine_config = co_await state->engine->engine_config().lock();
      engine_config->is_paper_trading = true;
      engine_config->upper_volume_limit_buy = kPaperVolumeLimit;
      engine_config->upper_volume_limit_sell = kPaperVolumeLimit;
    }
    user_code = config->user_code;
  }
  if (state->engine) co_await state->engine->set_paper_trading_mode(true, std::move(user_code));

  {
    auto settings = co_await state->trading_params->lock();
    if (settings->is_object()) write_paper_volume_defaults(*settings);
  }

  co_await restore_paper_assets(state);
  co_await show_paper_balance(arm_ctx, "🔄 [Paper Trading] Virtual account reset to 1000 USDT and mode enabled");
}

// The paper mode toggle: a named mode (a JSON boolean, or the text "true"/"false") is set; no
// flag, or one that is no boolean and no text (null, a number, an object, a list), counts as
// not given and flips the mode. A text that names neither mode keeps it and is refused: a
// word such as "yes" never decides between paper and real money.
runtime::Task<void> set_paper_mode(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  const std::optional<Json> given = get_payload_paper_flag(command.payload);
  const std::optional<bool> named = json_as_bool_explicit(given);
  const bool unclear_text = given && given->is_string() && !named;
  ModeIdentity id = co_await read_mode_identity(state);

  bool target = id.paper;
  if (named) {
    target = *named;
  } else if (!unclear_text) {
    target = !id.paper;
  }
  if (unclear_text) {
    log::status_err(fmt::format(
        "⚠️ [Core Command] Paper mode flag is not true or false; trading mode stays {}", mode_word(id.paper)));
  } else {
    co_await switch_mode(state, target, true);
    log::status(fmt::format("🔄 [Core Command] Trading mode set to {} via command", mode_word(target)));
  }

  Json top = Json::object();
  top["isPaperTrading"] = target;
  Json mini = Json::object();
  mini["isPaperTrading"] = target;
  MiniStatePushJob job;
  job.device_id = id.device_id;
  job.document = state_document(std::move(top), std::move(mini), state->clock->now_ms());
  arm_ctx.jobs->push_mini_state_job(std::move(job));

  Json ack = unclear_text ? failure_ack("Paper mode flag must be true or false", state->clock->now_ms())
                          : success_ack(*state);
  ack["action"] = "set_paper_mode";
  ack["isPaperTrading"] = target;
  co_await record_command_ack(state, std::move(command.cmdId), std::move(ack));
}

runtime::Task<void> toggle_aging_check(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const bool enabled = named_state(command.payload, {"enabled", "isAgingOrderPriceCheckEnabled"}).value_or(true);

  if (!enabled) state->auto_order_enabled->store(false);
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    engine_config->is_aging_enabled = enabled;
    engine_config->manual_aging_override = enabled;
    if (!enabled) {
      engine_config->is_auto_order_enabled = false;
      engine_config->manual_auto_order_override = false;
    }
    log::status(fmt::format("🔄 Aging check toggled from remote command: {} (auto_order_enabled={})", word(enabled),
                            word(engine_config->is_auto_order_enabled)));
  }

  const ModeIdentity id = co_await read_mode_identity(state);
  Json top = Json::object();
  Json mini = Json::object();
  Json settings = Json::object();
  top["isAgingOrderPriceCheckEnabled"] = enabled;
  mini["isAgingOrderPriceCheckEnabled"] = enabled;
  mini["isAgingEnabled"] = enabled;
  settings["isAgingOrderPriceCheckEnabled"] = enabled;
  settings["agingEnabled"] = enabled;
  if (!enabled) {
    top["autoOrderEnabled"] = false;
    mini["autoOrderEnabled"] = false;
    mini["isAutoOrderEnabled"] = false;
    settings["autoOrderEnabled"] = false;
    settings["isAutoOrderEnabled"] = false;
  }
  start_push(arm_ctx, id.device_id, state_document(std::move(top), std::move(mini), state->clock->now_ms()));
  post_settings(arm_ctx, id, std::move(settings));
}

runtime::Task<void> update_algo_settings(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const Payload& payload = command.payload;
  const std::optional<bool> algo_said = named_state(payload, {"algoActive"});
  const bool algo = algo_said.value_or(true);
  const bool aging = named_state(payload, {"agingEnabled"}).value_or(true);
  const bool counter = named_state(payload, {"counterEnabled"}).value_or(false);

  state->bot_active->store(algo);
  // Only an explicit "on" is the user's start: a panel update of another parameter
  // leaves a bot the core holds stopped as it is.
  if (algo_said.value_or(false)) lift_stop(*state);
  state->auto_order_enabled->store(counter);
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    engine_config->is_algo_active = algo;
    engine_config->is_aging_enabled = aging;
    engine_config->manual_aging_override = aging;
    engine_config->is_auto_order_enabled = counter;
    engine_config->manual_auto_order_override = counter;
  }

  if (std::optional<bool> paper = named_state(payload, {"isPaperTrading"})) co_await switch_mode(state, *paper, false);

  co_await restore_paper_assets(state);

  log::status(fmt::format("🤖 [Core] UPDATE_ALGO_SETTINGS applied: algoActive={}, agingEnabled={}, counterEnabled={}",
                          word(algo), word(aging), word(counter)));

  if (algo) {
    EngineCycleAndMissingOrdersJob job;
    arm_ctx.jobs->run_engine_cycle_and_missing_orders(std::move(job));
  }

  Json ack = success_ack(*state);
  ack["action"] = "algo_settings_updated";
  ack["algoActive"] = algo;
  ack["agingEnabled"] = aging;
  ack["counterEnabled"] = counter;
  AckOptions options;
  options.mini_state_extra["isAlgoActive"] = algo;
  options.mini_state_extra["isAgingEnabled"] = aging;
  options.mini_state_extra["isAutoOrderEnabled"] = counter;
  co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack), std::move(options));
}

runtime::Task<void> toggle_auto_algo(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  const std::optional<bool> said = named_state(command.payload, {"enabled", "active"});
  const bool enabled = said.value_or(true);
  state->bot_active->store(enabled);
  if (said.value_or(false)) lift_stop(*state);
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    engine_config->is_algo_active = enabled;
    engine_config->manual_algo_override = enabled;
  }
  log::status(fmt::format("🔄 Auto Algo command acknowledged: enabled={}", word(enabled)));
}

runtime::Task<void> toggle_auto_order(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const bool requested = named_state(command.payload, {"enabled", "autoOrderEnabled"}).value_or(false);
  bool enabled = requested;
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    // Counter orders only ever run beside the aging check.
    if (!engine_config->is_aging_enabled) {
      log::status(
          "⚠️ [toggleAutoOrder] Aging is disabled, cannot enable Counter! Forcing autoOrderEnabled to false.");
      enabled = false;
    }
    engine_config->is_auto_order_enabled = enabled;
    engine_config->manual_auto_order_override = enabled;
  }
  state->auto_order_enabled->store(enabled);
  log::status(fmt::format("🔄 Auto Order toggled from remote command: {}", word(enabled)));

  const ModeIdentity id = co_await read_mode_identity(state);
  Json settings = Json::object();
  settings["autoOrderEnabled"] = enabled;
  post_settings(arm_ctx, id, std::move(settings));
}

runtime::Task<void> toggle_auto_close(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const bool enabled = named_state(command.payload, {"enabled", "positionAutoClose"}).value_or(false);
  {
    auto settings = co_await state->trading_params->lock();
    if (settings->is_object()) (*settings)["positionAutoClose"] = enabled;
  }
  log::status(fmt::format("🔄 Position Auto Close for nonchecked toggled from remote command: {}", word(enabled)));

  const ModeIdentity id = co_await read_mode_identity(state);
  Json top = Json::object();
  top["positionAutoClose"] = enabled;
  Json mini = top;
  start_push(arm_ctx, id.device_id, state_document(std::move(top), std::move(mini), state->clock->now_ms()));
  Json settings = Json::object();
  settings["positionAutoClose"] = enabled;
  post_settings(arm_ctx, id, std::move(settings));

  Json ack = success_ack(*state);
  ack["action"] = "toggle_auto_close";
  ack["enabled"] = enabled;
  co_await record_command_ack(state, std::move(command.cmdId), std::move(ack));
}

runtime::Task<void> set_bot_active(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  const std::optional<bool> named = named_state(command.payload, {"active", "enabled"});
  const bool active = named ? *named : !state->bot_active->load();
  state->bot_active->store(active);
  if (active) lift_stop(*state);

  if (active) {
    auto settings = co_await state->trading_params->lock();
    if (settings->is_object()) {
      (*settings)["hybridPriceMargin"] = 60.0;
      (*settings)["safetyMarginMinProfitRate"] = 80.0;
      (*settings)["assetPositionWeightScale"] = 9.0;
      (*settings)["bullBearMarketScale"] = 6.0;
      (*settings)["lastFilledOrderTime"] = state->clock->now_ms();
    }
  }
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    engine_config->is_algo_active = active;
    engine_config->manual_algo_override = active;
  }
  const ModeIdentity id = co_await read_mode_identity(state);
  if (active) {
    RestoreEngineStateJob job;
    job.paper = id.paper;
    arm_ctx.jobs->restore_engine_state(std::move(job));
  }
  if (state->tray) state->tray->set_tray_running(active);
  log::status(fmt::format("🛑/▶️ Master Bot Active toggled: active={}", word(active)));

  const std::string status = active ? "RUNNING" : "PAUSED";
  Json top = Json::object();
  top["botActive"] = active;
  top["botStatus"] = status;
  top["autoAlgoMode"] = active;
  top["autoOrderEnabled"] = active;
  Json mini = top;
  Json document = state_document(std::move(top), std::move(mini), state->clock->now_ms());
  if (auto gateway = state->sync_gateway) {
    runtime::spawn(arm_ctx.ctx.executor,
                   push_bot_status_job(std::move(gateway), id.device_id, std::move(document), id.user_code,
                                       sync_gateway::host_type_for_mode(id.mode), status),
                   "push_bot_status");
  }

  Json ack = success_ack(*state);
  ack["action"] = "toggle_bot_active";
  ack["active"] = active;
  ack["botStatus"] = status;
  co_await record_command_ack(state, std::move(command.cmdId), std::move(ack));
}

}  // namespace

runtime::Task<void> perform_mode_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  switch (arm) {
    case CommandArm::set_paper_trading:
      co_await set_paper_trading(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::reset_paper_trading:
      co_await reset_paper_trading(std::move(arm_ctx));
      co_return;
    case CommandArm::set_paper_mode:
      co_await set_paper_mode(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::toggle_aging_check:
      co_await toggle_aging_check(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::update_algo_settings:
      co_await update_algo_settings(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::toggle_auto_algo:
      co_await toggle_auto_algo(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::toggle_auto_order:
      co_await toggle_auto_order(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::toggle_auto_close:
      co_await toggle_auto_close(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::set_bot_active:
      co_await set_bot_active(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
      co_return;
  }
}

}  // namespace quorvel::core::remote
