// The settings and symbol-list commands of the mobile panel: the user's trading settings
// merged into the core's copy and the engine's configuration, the settings sent to the cloud,
// the symbol lists replaced whole, one symbol tracked or untracked, one symbol recorded as
// traded.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/startup/startup_assets.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/folders.hpp"
#include "json/reader.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/settings_lookup.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;
using sync_gateway::LookupKeys;
using sync_gateway::LookupObjects;

constexpr std::size_t kMaxCheckedSymbols = 6;
constexpr const char* kCheckedLimitError = "Maksimum 6 sembol takip edilebilir";

// "Invalid symbol: <the text as a JSON string>", cut like every text an acknowledgement echoes.
std::string invalid_symbol_error(std::string_view raw) {
  return cut_ack_text("Invalid symbol: " + json::quote_for_error(raw));
}

// ---- updateSettings ----------------------------------------------------------------------------

// What a row of the settings table sets.
enum class Reader { number, flag };
enum class Stored { number, integer, flag, none };

struct SettingRow {
  LookupKeys keys;                 // the aliases; the first is the setting's name
  Reader reader = Reader::number;
  Stored stored = Stored::number;  // how the value is written into the settings document
  const char* engine_field = "";   // the engine configuration's field, "" when none
  int fallback_row = -1;           // when no alias is accepted, the aliases of this row
  bool volume = false;             // an amount in USDT that reaches only the settings document
};

// The rows in the order they are applied.
const std::vector<SettingRow>& setting_rows() {
  static const std::vector<SettingRow> rows = {
      {{"hybridPriceMargin"}, Reader::number, Stored::none, "s1_hybrid_margin_per_mille"},
      {{"last1000TradesWeightInPrice"}, Reader::number, Stored::none, "s2_all_trades_weight_percent"},
      {{"safetyMarginMinProfitRate"}, Reader::number, Stored::none, "s3_min_profit_rate_per_mille"},
      {{"assetPositionWeightScale"}, Reader::number, Stored::none, "s4_position_weight_scale"},
      {{"bullBearMarketScale"}, Reader::number, Stored::none, "s5_bull_bear_scale"},
      {{"upperVolumeLimitPerBuyOrder", "upper_volume_limit_per_buy_order", "upperVolumeLimitBuy", "buyVolumeLimit",
        "buy_volume_limit"},
       Reader::number, Stored::number, "upper_volume_limit_buy"},
      {{"upperVolumeLimitPerOrder", "upper_volume_limit_per_order", "upperVolumeLimitSell", "sellVolumeLimit",
        "sell_volume_limit", "upperVolumeLimit"},
       Reader::number, Stored::number, "upper_volume_limit_sell"},
      {{"hasShadowBuy", "has_shadow_buy"}, Reader::flag, Stored::flag, "has_shadow_buy"},
      {{"hasShadowSell", "has_shadow_sell"}, Reader::flag, Stored::flag, "has_shadow_sell"},
      {{"shadowUpperVolumeLimitPerBuyOrder", "shadow_upper_volume_limit_per_buy_order", "shadowUpperVolumeLimitBuy",
        "shadowVolumeLimitBuy", "shadow_volume_limit_buy"},
       Reader::number, Stored::number, "shadow_upper_volume_limit_buy"},
      {{"shadowUpperVolumeLimitPerOrder", "shadow_upper_volume_limit_per_order", "shadowUpperVolumeLimitSell",
        "shadowVolumeLimitSell", "shadow_volume_limit_sell"},
       Reader::number, Stored::number, "shadow_upper_volume_limit_sell"},
      {{"effectiveUpperVolumeLimitPerOrder", "effective_upper_volume_limit_per_order"}, Reader::number,
       Stored::number, "", -1, true},
      {{"effectiveUpperVolumeLimitPerBuyOrder", "effective_upper_volume_limit_per_buy_order"}, Reader::number,
       Stored::number, "", -1, true},
      {{"volumeBaseSell", "volume_base_sell"}, Reader::number, Stored::number, "", 6, true},
      {{"volumeBaseBuy", "volume_base_buy"}, Reader::number, Stored::number, "", 5, true},
      {{"volumeRefBalance", "volume_ref_balance"}, Reader::number, Stored::number, "", -1, true},
      {{"volumeBaseMax", "volume_base_max"}, Reader::number, Stored::number, "", -1, true},
      {{"volumeBaseTier", "volume_base_tier"}, Reader::number, Stored::integer},
      {{"volumeStepTier", "volume_step_tier"}, Reader::number, Stored::integer},
      {{"pnlPercentage", "pnl_percentage"}, Reader::number, Stored::number},
      {{"positionAutoClose", "position_auto_close", "autoClose"}, Reader::flag, Stored::flag},
  };
  return rows;
}

// One accepted value of a row.
struct RowValue {
  double number = 0;
  bool flag = false;
  bool from_fallback = false;  // taken from the aliases of another row
};

std::optional<RowValue> read_row(const std::vector<SettingRow>& rows, const SettingRow& row,
                                 const LookupObjects& sources) {
  RowValue value;
  if (row.reader == Reader::flag) {
    auto found = sync_gateway::json_find_bool(sources, row.keys);
    if (!found) return std::nullopt;
    value.flag = *found;
    return value;
  }
  auto found = sync_gateway::json_find_positive_number(sources, row.keys);
  if (!found && row.fallback_row >= 0) {
    found = sync_gateway::json_find_positive_number(sources, rows[static_cast<std::size_t>(row.fallback_row)].keys);
    value.from_fallback = found.has_value();
  }
  if (!found) return std::nullopt;
  value.number = *found;
  return value;
}

// Truncated toward zero, at most 2147483647 (the value is above 0).
std::int64_t tier_integer(double value) {
  constexpr double kMax = 2147483647.0;
  if (!(value < kMax)) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(std::trunc(value));
}

void set_engine_field(records::TradingEngineConfig& c, std::string_view field, const RowValue& v) {
  if (field == "s1_hybrid_margin_per_mille") c.s1_hybrid_margin_per_mille = v.number;
  else if (field == "s2_all_trades_weight_percent") c.s2_all_trades_weight_percent = v.number;
  else if (field == "s3_min_profit_rate_per_mille") c.s3_min_profit_rate_per_mille = v.number;
  else if (field == "s4_position_weight_scale") c.s4_position_weight_scale = v.number;
  else if (field == "s5_bull_bear_scale") c.s5_bull_bear_scale = v.number;
  else if (field == "upper_volume_limit_buy") c.upper_volume_limit_buy = v.number;
  else if (field == "upper_volume_limit_sell") c.upper_volume_limit_sell = v.number;
  else if (field == "has_shadow_buy") c.has_shadow_buy = v.flag;
  else if (field == "has_shadow_sell") c.has_shadow_sell = v.flag;
  else if (field == "shadow_upper_volume_limit_buy") c.shadow_upper_volume_limit_buy = v.number;
  else if (field == "shadow_upper_volume_limit_sell") c.shadow_upper_volume_limit_sell = v.number;
}

// The values of every row, by row index.
using SettingValues = std::vector<std::optional<RowValue>>;

SettingValues read_setting_values(const LookupObjects& sources) {
  const auto& rows = setting_rows();
  SettingValues values;
  values.reserve(rows.size());
  for (const SettingRow& row : rows) values.push_back(read_row(rows, row, sources));
  return values;
}

// The names of the settings whose values the engine's own ranges refuse (a volume amount that
// reaches only the settings document is held to the engine's range for volumes: finite and
// not below 0). A value taken from another row's aliases is named by that row alone.
std::vector<std::string> refused_settings(const records::TradingEngineConfig& current, const SettingValues& values) {
  const auto& rows = setting_rows();
  records::TradingEngineConfig candidate = current;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (values[i] && *rows[i].engine_field) set_engine_field(candidate, rows[i].engine_field, *values[i]);
  }
  const trading_engine::ConfigMerge merged = trading_engine::merge_trading_engine_config(current, candidate);

  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!values[i] || values[i]->from_fallback) continue;
    const SettingRow& row = rows[i];
    bool out_of_range = false;
    if (*row.engine_field) {
      out_of_range = std::find(merged.refused.begin(), merged.refused.end(), row.engine_field) != merged.refused.end();
    } else if (row.volume) {
      out_of_range = !(std::isfinite(values[i]->number) && values[i]->number >= 0);
    }
    if (out_of_range) names.emplace_back(row.keys.front());
  }
  return names;
}

// Sets the configuration fields and the settings document's keys of every accepted row.
void apply_setting_values(const SettingValues& values, records::TradingEngineConfig& config, Json* target) {
  const auto& rows = setting_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!values[i]) continue;
    const SettingRow& row = rows[i];
    const RowValue& v = *values[i];
    if (*row.engine_field) set_engine_field(config, row.engine_field, v);
    if (!target || !target->is_object()) continue;
    const std::string key(row.keys.front());
    switch (row.stored) {
      case Stored::number: (*target)[key] = v.number; break;
      case Stored::integer: (*target)[key] = tier_integer(v.number); break;
      case Stored::flag: (*target)[key] = v.flag; break;
      case Stored::none: break;
    }
  }
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

runtime::Task<void> update_settings(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  if (!command.payload) co_return;
  Json settings;
  if (auto given = first_present(command.payload, {"settings"})) {
    settings = std::move(*given);
  } else {
    settings = *command.payload;
  }
  if (!settings.is_object()) co_return;
  if (!state->engine) co_return;

  const Json* trading_params = nullptr;
  if (auto it = settings.find("tradingParams"); it != settings.end() && it->is_object()) trading_params = &*it;
  const LookupObjects sources{&settings, trading_params};
  const SettingValues values = read_setting_values(sources);

  std::vector<std::string> refused;
  {
    auto user_settings = co_await state->trading_params->lock();
    auto config = co_await state->engine->engine_config().lock();

    // The engine's own ranges: one value out of range refuses the whole command, so neither
    // the configuration nor the settings document ever holds half of it.
    refused = refused_settings(*config, values);
    if (refused.empty()) {
      Json* target = user_settings->is_object() ? &*user_settings : nullptr;
      if (target) {
        for (auto it = settings.begin(); it != settings.end(); ++it) (*target)[it.key()] = it.value();
      }
      sync_gateway::apply_scale_settings(sources, *config, target);
      apply_setting_values(values, *config, target);
      log::status(fmt::format(
          "⚙️ [Core] Trading params and engine config updated from updateSettings: BUY_VOL={:.2f} USDT, "
          "SELL_VOL={:.2f} USDT",
          config->upper_volume_limit_buy, config->upper_volume_limit_sell));
    }
  }
  if (refused.empty()) co_return;

  const std::string error = fmt::format("Invalid settings: {} out of range", join_names(refused));
  log::status_err(fmt::format("⚠️ [Core] updateSettings refused: {} out of range; nothing applied",
                              join_names(refused)));
  Json ack = failure_ack(error, state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(arm_ctx.ctx, std::move(command.cmdId), std::move(ack), std::move(options));
}

// ---- saveSettings --------------------------------------------------------------------------------

runtime::Task<void> save_settings(ArmContext arm_ctx) {
  auto state = arm_ctx.ctx.state;
  std::string base;
  std::string user_code;
  std::string device_id;
  {
    auto config = co_await state->config->lock();
    base = config->api_url;
    user_code = config->user_code;
    device_id = config->device_id;
  }
  if (user_code.empty()) co_return;
  Json settings;
  {
    auto held = co_await state->trading_params->lock();
    settings = *held;
  }

  CloudPostJob job;
  job.address = base + "/api/user?op=quorvel-settings";
  sync_gateway::append_query(job.address, "userCode", user_code);
  sync_gateway::append_query(job.address, "deviceId", device_id);
  Json inner = Json::object();
  inner["tradingParams"] = std::move(settings);
  job.body = Json::object();
  job.body["settings"] = std::move(inner);
  job.body["deviceId"] = device_id;
  job.user_code = user_code;
  job.device_id = device_id;
  arm_ctx.jobs->persist_settings_to_cloud(std::move(job));
}

// ---- The symbol lists ---------------------------------------------------------------------------

// The value at /<list>/<market>, none when the path does not exist.
const Json* list_at(const Json& document, std::string_view list, std::string_view market) {
  if (!document.is_object()) return nullptr;
  auto outer = document.find(list);
  if (outer == document.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(market);
  if (inner == outer->end()) return nullptr;
  return &*inner;
}

// A copy of the value at the path; an empty list where the path does not exist.
Json copy_at(const Json& document, std::string_view list, std::string_view market) {
  const Json* found = list_at(document, list, market);
  return found ? *found : Json::array();
}

// The text elements of a list, through `transform`; non-texts and a missing or non-list
// value give nothing.
template <class Transform>
std::vector<std::string> texts_at(const Json& document, std::string_view list, std::string_view market,
                                  Transform transform) {
  std::vector<std::string> out;
  const Json* found = list_at(document, list, market);
  if (!found || !found->is_array()) return out;
  for (const auto& element : *found) {
    if (element.is_string()) out.push_back(transform(element.get_ref<const std::string&>()));
  }
  return out;
}

std::vector<std::string> normalised_texts_at(const Json& document, std::string_view list, std::string_view market) {
  return texts_at(document, list, market, [](const std::string& s) { return symbol_utils::normalize_symbol(s); });
}

Json lists_document(Json checked_futures, Json nonchecked_futures, Json traded_futures, const Json& old) {
  Json document = Json::object();
  document["checked"] = {{"futures", std::move(checked_futures)}, {"spot", copy_at(old, "checked", "spot")}};
  document["nonchecked"] = {{"futures", std::move(nonchecked_futures)}, {"spot", copy_at(old, "nonchecked", "spot")}};
  document["traded"] = {{"futures", std::move(traded_futures)}, {"spot", copy_at(old, "traded", "spot")}};
  return document;
}

void remove_same(std::vector<std::string>& list, const std::string& symbol) {
  std::erase_if(list, [&](const std::string& s) { return symbol_utils::is_same_symbol(s, symbol); });
}
bool holds_same(const std::vector<std::string>& list, const std::string& symbol) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return symbol_utils::is_same_symbol(s, symbol); });
}

// "symbol", else "asset": the text, "" for anything else.
std::string payload_symbol(const Payload& payload) {
  return json_as_text(first_present(payload, {"symbol", "asset"})).value_or("");
}

runtime::Task<void> update_assets(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  if (!command.payload) co_return;
  Json document;
  if (auto given = first_present(command.payload, {"assets"})) {
    document = std::move(*given);
  } else {
    document = *command.payload;
  }
  if (document.is_string()) {
    if (auto parsed = sync_gateway::parse_cloud_json(document.get_ref<const std::string&>())) document = std::move(*parsed);
  }

  // The user code before the lists' locks: the status route holds the trading state while it
  // takes the tracked symbols, so the trading state is never awaited under them.
  std::string user_code;
  {
    auto config = co_await state->config->lock();
    user_code = config->user_code;
  }

  std::vector<std::string> tracked;
  {
    auto assets = co_await state->assets->lock();
    *assets = document;
    const std::optional<Json> list = usable_asset_list(document);
    if (!list) co_return;

    auto checked = co_await state->tracked_symbols->lock();
    *checked = tracked_symbols_from(*list);
    tracked = *checked;
    if (state->engine) co_await state->engine->set_tracked_symbols(tracked);
    log::status("Active close-watch assets updated from command (max 6): " +
                log::escape_for_log(format_symbol_list(tracked)));

    if (!user_code.empty()) {
      std::optional<std::filesystem::path> dir;
      if (auto found = ipc_auth::local_data_dir()) dir = std::move(*found);
      // The user code passes the file name's filter: no path of its own reaches the disk.
      auto write = [&] { write_local_mirror(dir, user_code, document); };
      if (dir) co_await runtime::spawn_blocking(write);
    }

    if (state->paper_account) {
      if (auto account = state->paper_account->paper_trading_engine()) {
        std::optional<Json> copy(document);
        co_await paper_trading::set_paper_tracked_assets(account, std::move(copy));
      }
    }

    MarketStreamRestartJob stream;
    stream.symbols = first_market_symbols(tracked, document);
    arm_ctx.jobs->restart_market_stream_job(std::move(stream));
    EngineCycleAndMissingOrdersJob cycle;
    cycle.symbols = tracked;
    arm_ctx.jobs->run_engine_cycle_and_missing_orders(std::move(cycle));
  }

  Json ack = Json::object();
  ack["ok"] = true;
  ack["success"] = true;
  ack["action"] = "assets_updated";
  ack["tracked"] = tracked;
  ack["at"] = state->clock->now_ms();
  AckOptions options;
  options.mini_state_extra = Json::object();
  options.mini_state_extra["trackedAssets"] = std::move(document);
  co_await acknowledge_command(arm_ctx.ctx, std::move(command.cmdId), std::move(ack), std::move(options));
}

runtime::Task<void> toggle_checked_symbol(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  if (!command.payload) co_return;
  const std::string raw = payload_symbol(command.payload);
  bool requested = true;
  if (auto flag = first_present(command.payload, {"checked"}); flag && flag->is_boolean()) requested = flag->get<bool>();
  std::string device_id;
  std::string user_code;
  {
    auto config = co_await state->config->lock();
    device_id = config->device_id;
    user_code = config->user_code;
  }
  const std::string symbol = symbol_utils::normalize_symbol(raw);
  // A blank text normalises to nothing: there is no symbol to move.
  if (symbol.empty()) co_return;
  // Only an exchange symbol goes into the lists (they reach the engine, the market stream
  // and the cloud); anything else is refused before a list is touched.
  if (!is_exchange_symbol(symbol)) {
    const std::string error = invalid_symbol_error(raw);
    log::status_err("⚠️ [Core] Toggle checked symbol rejected: " + log::escape_for_log(error));
    Json ack = failure_ack(error, state->clock->now_ms());
    AckOptions options;
    co_await acknowledge_command(arm_ctx.ctx, std::move(command.cmdId), std::move(ack), std::move(options));
    co_return;
  }

  std::vector<std::string> checked;
  bool refused = false;
  {
    auto assets = co_await state->assets->lock();
    if (!assets->is_object()) *assets = empty_assets_document();
    checked = normalised_texts_at(*assets, "checked", "futures");
    std::vector<std::string> nonchecked = normalised_texts_at(*assets, "nonchecked", "futures");
    std::vector<std::string> traded = normalised_texts_at(*assets, "traded", "futures");
    if (requested) {
      if (!holds_same(checked, symbol)) {
        if (checked.size() < kMaxCheckedSymbols) {
          checked.push_back(symbol);
          remove_same(nonchecked, symbol);
        } else {
          refused = true;
        }
      }
    } else {
      remove_same(checked, symbol);
      if (!holds_same(nonchecked, symbol)) nonchecked.push_back(symbol);
    }
    if (!refused) {
      if (checked.size() > kMaxCheckedSymbols) checked.resize(kMaxCheckedSymbols);
      *assets = lists_document(checked, nonchecked, traded, *assets);
    }
  }

  if (refused) {
    log::status_err(std::string("⚠️ [Core] Toggle checked symbol rejected: ") + kCheckedLimitError);
    Json ack = failure_ack(kCheckedLimitError, state->clock->now_ms());
    AckOptions options;
    co_await acknowledge_command(arm_ctx.ctx, std::move(command.cmdId), std::move(ack), std::move(options));
    co_return;
  }

  {
    auto tracked = co_await state->tracked_symbols->lock();
    *tracked = checked;
  }
  if (state->engine) co_await state->engine->set_tracked_symbols(checked);
  log::status(fmt::format("🎯 [Core] Toggled checked symbol: {} -> checked={}. Active: {}",
                          log::escape_for_log(symbol), requested,
                          log::escape_for_log(format_symbol_list(checked))));

  std::string assets_text;
  {
    auto assets = co_await state->assets->lock();
    MarketStreamRestartJob stream;
    stream.symbols = first_market_symbols(checked, *assets);
    arm_ctx.jobs->restart_market_stream_job(std::move(stream));
    try {
      assets_text = assets->dump();
    } catch (const Json::exception&) {
      assets_text.clear();
    }
  }
  if (auto token = ipc_auth::resolve_auth_token()) {
    AssetsPersistJob job;
    job.user_code = user_code;
    job.token = std::move(*token);
    job.assets_text = std::move(assets_text);
    arm_ctx.jobs->persist_assets_to_cloud(std::move(job));
  }

  // The panel's lists at once, through the gateway's lane: a slow cloud never holds up the
  // commands behind this one.
  if (state->sync_gateway) {
    std::vector<std::string> available = checked;
    std::sort(available.begin(), available.end());
    Json mini = Json::object();
    mini["checkedSymbols"] = checked;
    mini["availableAssets"] = std::move(available);
    Json document = Json::object();
    document["miniState"] = std::move(mini);
    document["timestamp"] = state->clock->now_ms();
    submit_command_acks(arm_ctx.ctx.executor, state->sync_gateway, device_id, std::move(document));
  }

  Json ack = Json::object();
  ack["ok"] = true;
  ack["success"] = true;
  ack["symbol"] = symbol;
  ack["checked"] = requested;
  ack["at"] = state->clock->now_ms();
  AckOptions options;
  co_await acknowledge_command(arm_ctx.ctx, std::move(command.cmdId), std::move(ack), std::move(options));
}

runtime::Task<void> record_traded_asset(ArmContext arm_ctx, records::RemoteCommand command) {
  auto state = arm_ctx.ctx.state;
  if (!command.payload) co_return;
  const std::string raw = payload_symbol(command.payload);
  const std::string symbol = symbol_utils::normalize_symbol(raw);
  // An empty or blank text records nothing.
  if (symbol.empty()) co_return;
  if (!is_exchange_symbol(symbol)) {
    log::status_err("⚠️ [Core] Record traded asset rejected: " + log::escape_for_log(invalid_symbol_error(raw)));
    co_return;
  }

  auto assets = co_await state->assets->lock();
  if (!assets->is_object()) *assets = empty_assets_document();
  std::vector<std::string> traded = texts_at(*assets, "traded", "futures", [](const std::string& s) { return s; });
  if (std::find(traded.begin(), traded.end(), symbol) != traded.end()) co_return;
  traded.push_back(symbol);
  *assets = lists_document(copy_at(*assets, "checked", "futures"), copy_at(*assets, "nonchecked", "futures"),
                           Json(traded), *assets);
  log::status("🎯 [Core] Recorded traded asset: " + log::escape_for_log(symbol));
}

}  // namespace

runtime::Task<void> perform_settings_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  switch (arm) {
    case CommandArm::update_settings:
      co_await update_settings(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::save_settings:
      co_await save_settings(std::move(arm_ctx));
      co_return;
    case CommandArm::update_assets:
      co_await update_assets(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::toggle_checked_symbol:
      co_await toggle_checked_symbol(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::record_traded_asset:
      co_await record_traded_asset(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
      co_return;
  }
}

}  // namespace quorvel::core::remote
