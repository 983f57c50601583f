// Executed orders, precision rules, the opportunity threshold and scan, and the on-chain
// analyzer's refresh, alarm settings and alerts log. None of them acknowledges what it did
// (only a refused executed-orders refresh answers its refusal); what reaches the cloud is the
// state each one pushes. Pushes go through the gateway's lane, never inside the command: a
// slow cloud must not hold up the commands behind this one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "bin/core/services/precision_rules.hpp"
#include "binance/transport/rate_gate.hpp"
#include "json/reader.hpp"
#include "records/onchain.hpp"
#include "records/trade.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

inline constexpr std::uint32_t kExecutedOrdersLimit = 1000;
inline constexpr std::size_t kPushedTradesPerSymbol = 1000;
// The most symbols one refresh reads. Each is at least one read of the trade history (weight
// 5, more for a walk back in time), all started together: hundreds at once would take the
// exchange's weight a minute past its limit and earn a ban.
inline constexpr std::size_t kMaxExecutedOrderSymbols = 20;

struct MarketIdentity {
  std::string device_id;
  std::string user_code;
  std::string cloud_base;
  bool paper = false;
};

runtime::Task<MarketIdentity> read_market_identity(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  MarketIdentity out;
  out.device_id = config->device_id;
  out.user_code = config->user_code;
  out.cloud_base = config->api_url;
  out.paper = config->paper;
  co_return out;
}

// Hands a state document to the gateway's push lane; its outcome is not looked at.
void start_push(const CommandContext& ctx, std::string device_id, Json document) {
  if (!ctx.state->sync_gateway) return;
  submit_command_acks(ctx.executor, ctx.state->sync_gateway, std::move(device_id), std::move(document));
}

// ["BTCUSDT", "ETHUSDT"]
std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::quote_for_error(items[i]);
  }
  return out + "]";
}

// A JSON number that is an integer within the signed 64-bit range; nothing else.
std::optional<std::int64_t> json_integer(const std::optional<Json>& value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return json_as_i64_lenient(value);
}

std::optional<bool> json_boolean(const std::optional<Json>& value) {
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// ---- Executed orders ------------------------------------------------------------------------

// The text elements of document[group]["futures"]; nothing when either is missing or of
// another type.
void add_futures_texts(std::set<std::string>& out, const Json& document, const char* group) {
  if (!document.is_object()) return;
  auto lists = document.find(group);
  if (lists == document.end() || !lists->is_object()) return;
  auto futures = lists->find("futures");
  if (futures == lists->end() || !futures->is_array()) return;
  for (const Json& item : *futures)
    if (item.is_string()) out.insert(item.get<std::string>());
}

// Every symbol the core knows of: tracked, with an open position, in the asset lists, or in
// the executed-orders cache.
runtime::Task<std::vector<std::string>> collect_known_symbols(std::shared_ptr<CoreState> state) {
  std::set<std::string> found;
  {
    auto tracked = co_await state->tracked_symbols->lock();
    found.insert(tracked->begin(), tracked->end());
  }
  {
    auto positions = co_await state->positions->lock();
    for (const auto& p : *positions)
      if (p.long_qty > 0 || p.short_qty > 0) found.insert(p.symbol);
  }
  {
    auto assets = co_await state->assets->lock();
    add_futures_texts(found, *assets, "checked");
    add_futures_texts(found, *assets, "nonchecked");
  }
  {
    auto trades = co_await state->trades_by_symbol->lock();
    for (const auto& [key, list] : *trades) {
      std::string symbol = symbol_utils::normalize_symbol(key);
      if (!symbol.empty()) found.insert(std::move(symbol));
    }
  }
  co_return std::vector<std::string>(found.begin(), found.end());
}

// The refusal of an executed-orders refresh: the line, and with a command id the
// acknowledgement.
runtime::Task<void> refuse_executed_orders(ArmContext arm_ctx, std::optional<std::string> id, std::string error) {
  log::status_err("⚠️ [Command] getExecutedOrders refused: " + log::escape_for_log(error));
  Json ack = failure_ack(std::move(error), arm_ctx.ctx.state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(arm_ctx.ctx, std::move(id), std::move(ack), std::move(options));
}

runtime::Task<void> executed_orders(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  std::vector<std::string> given;
  if (auto list = first_present(command.payload, {"symbols"}); list && list->is_array()) {
    for (const Json& item : *list)
      if (item.is_string()) given.push_back(item.get<std::string>());
  }
  std::vector<std::string> symbols;
  if (!given.empty()) {
    if (given.size() > kMaxExecutedOrderSymbols) {
      std::string error =
          fmt::format("Too many symbols: {} asked, at most {} at once", given.size(), kMaxExecutedOrderSymbols);
      co_await refuse_executed_orders(std::move(arm_ctx), std::move(command.cmdId), std::move(error));
      co_return;
    }
    // Only exchange symbols reach the exchange; the others are named and left out.
    std::vector<std::string> invalid;
    for (const std::string& text : given) {
      std::string symbol = symbol_utils::normalize_symbol(text);
      if (!is_exchange_symbol(symbol)) {
        invalid.push_back(cut_ack_text(text));
      } else if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
        symbols.push_back(std::move(symbol));
      }
    }
    if (!invalid.empty()) {
      std::string error = cut_ack_text("Invalid symbols: " + bracket_list(invalid));
      if (symbols.empty()) {
        co_await refuse_executed_orders(std::move(arm_ctx), std::move(command.cmdId), std::move(error));
        co_return;
      }
      log::status_err("⚠️ [Command] getExecutedOrders: left out: " + log::escape_for_log(error));
    }
  } else {
    std::vector<std::string> known = co_await collect_known_symbols(state);
    for (std::string& symbol : known)
      if (is_exchange_symbol(symbol)) symbols.push_back(std::move(symbol));
  }
  if (symbols.empty()) co_return;

  log::status(fmt::format("🔄 [Command] Refreshing executed orders for: {}", log::escape_for_log(bracket_list(symbols))));
  // Taken before the mode is read: a switch to live during the paper read is seen.
  PaperListsCurrent current = paper_lists_current(state);
  const MarketIdentity before = co_await read_market_identity(state);
  auto paper = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  // Live reads go through the refresh's weight planning (whole-history reads bounded, none
  // while the weight is high) and each request through the gate.
  auto planning = std::make_shared<TradeHistoryCursors>();
  planning->first_reads_per_pass = static_cast<std::uint32_t>(kMaxExecutedOrderSymbols);
  if (!before.paper && binance::get_current_weight(state->client) >= planning->first_read_weight_ceiling) {
    log::status_err(fmt::format("⏳ [Command] Exchange weight high ({}/{}): executed orders sent from the cache",
                                binance::get_current_weight(state->client), binance::kWeightLimit));
  }
  co_await refresh_last_trade_price(kExecutedOrdersLimit, state->client, std::move(symbols), state->trades_by_symbol,
                                    std::move(paper), before.paper, std::move(planning), TradeReadMode::periodic,
                                    std::move(current));

  const MarketIdentity after = co_await read_market_identity(state);
  if (after.device_id.empty()) co_return;
  std::map<std::string, std::vector<records::MergedTrade>> trades;
  {
    auto held = co_await state->trades_by_symbol->lock();
    trades = *held;
  }
  Json by_symbol = Json::object();
  for (auto& [symbol, list] : trades) {
    std::stable_sort(list.begin(), list.end(),
                     [](const records::MergedTrade& a, const records::MergedTrade& b) { return a.time > b.time; });
    if (list.size() > kPushedTradesPerSymbol) list.resize(kPushedTradesPerSymbol);
    by_symbol[symbol] = records::merged_trades_to_value(list);
  }
  Json mini = Json::object();
  mini["executedOrders"] = by_symbol;
  Json document = Json::object();
  document["executedOrders"] = std::move(by_symbol);
  document["miniState"] = std::move(mini);
  document["timestamp"] = state->clock->now_ms();
  start_push(arm_ctx.ctx, after.device_id, std::move(document));
}

// ---- Precision rules ------------------------------------------------------------------------

runtime::Task<void> refresh_precisions(ArmContext arm_ctx) {
  log::status("[Command] Refreshing asset precisions from Binance exchange info");
  co_await cache_precision_rules(arm_ctx.ctx.state->client, arm_ctx.ctx.state->precision_rules);
}

// ---- Opportunity threshold and scan ----------------------------------------------------------

// 5 and 10 stay; anything else (another number, a float, a text, nothing) is 8.
std::int64_t threshold_level(const Payload& payload) {
  std::optional<Json> given = first_present(payload, {"level"});
  if (!given) given = first_present(payload, {"thresholdLevel"});
  const std::optional<std::int64_t> level = json_integer(given);
  if (level && (*level == 5 || *level == 10)) return *level;
  return 8;
}

runtime::Task<void> set_occasion_threshold(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  const std::int64_t level = threshold_level(command.payload);
  log::status(fmt::format("🎚️ [Core] Occasion threshold level updated to {}", level));

  std::string settings_text;
  {
    auto settings = co_await state->trading_params->lock();
    if (settings->is_object()) (*settings)["occasionThresholdLevel"] = level;
    try {
      settings_text = settings->dump();
    } catch (const Json::exception&) {
      settings_text.clear();  // text that is not UTF-8 somewhere in the document
    }
  }
  const MarketIdentity identity = co_await read_market_identity(state);

  if (!identity.user_code.empty() && !settings_text.empty()) {
    SettingsSaveJob save;
    save.user_code = identity.user_code;
    save.settings_text = std::move(settings_text);
    arm_ctx.jobs->save_settings_to_cloud(std::move(save));
  }

  Json mini = Json::object();
  mini["occasionThresholdLevel"] = level;
  Json document = Json::object();
  document["miniState"] = std::move(mini);
  document["timestamp"] = state->clock->now_ms();
  start_push(arm_ctx.ctx, identity.device_id, std::move(document));

  if (json_boolean(first_present(command.payload, {"triggerScan"})) == true && !identity.device_id.empty()) {
    OpportunityScanJob scan;
    scan.device_id = identity.device_id;
    scan.cloud_base = identity.cloud_base;
    scan.user_code = identity.user_code;
    scan.level = static_cast<int>(level);
    arm_ctx.jobs->run_opportunity_scan_job(std::move(scan));
  }
}

runtime::Task<void> start_occasion_scan(ArmContext arm_ctx) {
  const MarketIdentity identity = co_await read_market_identity(arm_ctx.ctx.state);
  if (identity.device_id.empty()) co_return;
  OpportunityScanJob scan;
  scan.device_id = identity.device_id;
  scan.cloud_base = identity.cloud_base;
  scan.user_code = identity.user_code;
  arm_ctx.jobs->run_opportunity_scan_job(std::move(scan));
}

// ---- On-chain analyzer ------------------------------------------------------------------------

runtime::Task<void> refresh_onchain(ArmContext arm_ctx) {
  log::status("🔄 [Core] refreshOnchainData command received. Running immediate onchain cycle...");
  const MarketIdentity identity = co_await read_market_identity(arm_ctx.ctx.state);
  OnchainRefreshJob job;
  job.device_id = identity.device_id;
  arm_ctx.jobs->run_onchain_refresh_job(std::move(job));
}

// A threshold that is not a finite number is passed over: the settings file writes it as
// null, and a file with a null threshold no longer loads, which would drop every setting.
std::optional<double> finite_number(const std::optional<Json>& value) {
  std::optional<double> number = json_as_f64_lenient(value);
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

void apply_alarm_settings(records::OnChainAlarmSettings& settings, const Payload& payload) {
  if (auto v = json_boolean(first_present(payload, {"alertsEnabled"}))) settings.alertsEnabled = *v;
  if (auto v = json_boolean(first_present(payload, {"alertsMuted"}))) settings.alertsMuted = *v;
  if (auto v = json_as_i64_lenient(first_present(payload, {"alertMinFng"}))) settings.alertMinFng = *v;
  if (auto v = json_as_i64_lenient(first_present(payload, {"alertMaxFng"}))) settings.alertMaxFng = *v;
  if (auto v = finite_number(first_present(payload, {"alertWhaleValue"}))) settings.alertWhaleValue = *v;
  if (auto v = finite_number(first_present(payload, {"alertMaxGas"}))) settings.alertMaxGas = *v;
  if (auto v = finite_number(first_present(payload, {"alertMinTakerBuy"}))) settings.alertMinTakerBuy = *v;
}

runtime::Task<void> set_onchain_alarm_settings(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!command.payload) co_return;
  log::status(fmt::format("⚙️ [Core] Updating onchain alarm settings from command: {}",
                          log::escape_for_log(command.payload->dump(-1, ' ', false, Json::error_handler_t::replace))));
  auto onchain = co_await arm_ctx.ctx.state->onchain->lock();
  apply_alarm_settings(onchain->settings, command.payload);
  Status saved = save_onchain_alarm_settings(onchain->settings);
  (void)saved;
}

runtime::Task<void> clear_onchain_alerts(ArmContext arm_ctx) {
  log::status("🧹 [Core] Clearing onchain alerts log...");
  auto state = arm_ctx.ctx.state;
  Json snapshot;
  {
    auto onchain = co_await state->onchain->lock();
    onchain->data.alertsLog.clear();
    Status saved = save_onchain_data(onchain->data);
    (void)saved;
    snapshot = records::onchain_data_to_value(onchain->data);
  }
  const MarketIdentity identity = co_await read_market_identity(state);
  Json mini = Json::object();
  mini["onchainData"] = std::move(snapshot);
  MiniStatePushJob push;
  push.device_id = identity.device_id;
  push.document = Json::object();
  push.document["miniState"] = std::move(mini);
  push.document["timestamp"] = state->clock->now_ms();
  arm_ctx.jobs->push_mini_state_job(std::move(push));
}

}  // namespace

runtime::Task<void> perform_market_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  switch (arm) {
    case CommandArm::get_executed_orders:
      co_await executed_orders(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::refresh_asset_precisions:
      co_await refresh_precisions(std::move(arm_ctx));
      co_return;
    case CommandArm::set_occasion_threshold:
      co_await set_occasion_threshold(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::start_occasion_scan:
      co_await start_occasion_scan(std::move(arm_ctx));
      co_return;
    case CommandArm::refresh_onchain_data:
      co_await refresh_onchain(std::move(arm_ctx));
      co_return;
    case CommandArm::set_onchain_alarm_settings:
      co_await set_onchain_alarm_settings(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::clear_onchain_alerts:
      co_await clear_onchain_alerts(std::move(arm_ctx));
      co_return;
    default:
      co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
      co_return;
  }
}

}  // namespace quorvel::core::remote
