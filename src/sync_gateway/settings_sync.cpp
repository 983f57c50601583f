#include "sync_gateway/settings_sync.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "base/files.hpp"
#include "base/log.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/folders.hpp"
#include "ipc_auth/identifiers.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/settings_lookup.hpp"

namespace quorvel::sync_gateway {
namespace {

using records::TradingEngineConfig;

void warn_not_applied(std::string_view user_code, std::string_view why) {
  log::warn(kLogTarget, "⚠️ [SyncGateway] User settings for {} not applied: {}. Previous settings kept.",
            user_code, why);
}

// The settings of an answer: an object, or a text holding one.
std::optional<nlohmann::json> settings_of(const nlohmann::json& answer, std::string& why) {
  if (!answer.is_object()) {
    why = "the answer is not a JSON object";
    return std::nullopt;
  }
  auto it = answer.find("settings");
  if (it == answer.end()) {
    why = "the answer has no \"settings\"";
    return std::nullopt;
  }
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto inner = parse_cloud_json(it->get_ref<const std::string&>());
    if (inner && inner->is_object()) return std::move(inner).value();
    why = "\"settings\" is a text that does not hold a JSON object";
    return std::nullopt;
  }
  why = "\"settings\" is not an object";
  return std::nullopt;
}

// Writes the fetched settings to the per-user file and to core_last_settings.json. Failures
// are ignored: the files are a local record only.
void write_settings_files(const std::filesystem::path& dir, std::string_view user_code,
                          const std::string& text) {
  if (!files::ensure_dir(dir)) return;
  if (auto name = user_settings_file_name(user_code)) {
    (void)files::write_atomic(dir / *name, text);
  }
  (void)files::write_atomic(dir / std::string(kLastSettingsFile), text);
}

// Objects of the cloud are merged over the document: members the cloud sends win (objects
// merged member by member), members it leaves out or sends as null keep their value.
void merge_over(nlohmann::json& document, const nlohmann::json& incoming) {
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    if (it->is_null()) continue;
    auto existing = document.find(it.key());
    if (existing != document.end() && existing->is_object() && it->is_object()) {
      merge_over(*existing, *it);
    } else {
      document[it.key()] = *it;
    }
  }
}

// The override rule of the three switches: a pending local choice equal to the cloud's
// decision is consumed and the decision applied; none pending applies it; a different one
// waits until the cloud agrees.
void decide(std::optional<bool>& override_value, bool decision, const std::function<void(bool)>& apply) {
  if (override_value) {
    if (*override_value != decision) return;
    override_value.reset();
  }
  apply(decision);
}

enum class Lookup { number, boolean, text };
enum class Field {
  none, s1, s2, s3, s4, s5, volume_buy, volume_sell, shadow_flag_buy, shadow_flag_sell,
  shadow_buy, shadow_sell,
};

struct Row {
  LookupKeys keys;
  Lookup lookup;
  Field field;
  std::string_view document_key;  // empty: the document is not written
  bool integer = false;           // the tiers: cut to a whole 32-bit number
};

// The trading parameters, volume limits and further values, in the order they are read.
const Row kRows[] = {
    {{"hybridPriceMargin"}, Lookup::number, Field::s1, {}},
    {{"last1000TradesWeightInPrice"}, Lookup::number, Field::s2, {}},
    {{"safetyMarginMinProfitRate"}, Lookup::number, Field::s3, {}},
    {{"assetPositionWeightScale"}, Lookup::number, Field::s4, {}},
    {{"bullBearMarketScale"}, Lookup::number, Field::s5, {}},
    {{"upperVolumeLimitPerBuyOrder", "upper_volume_limit_per_buy_order", "upperVolumeLimitBuy",
      "buyVolumeLimit", "buy_volume_limit"},
     Lookup::number, Field::volume_buy, "upperVolumeLimitPerBuyOrder"},
    {{"upperVolumeLimitPerOrder", "upper_volume_limit_per_order", "upperVolumeLimitSell",
      "sellVolumeLimit", "sell_volume_limit", "upperVolumeLimit"},
     Lookup::number, Field::volume_sell, "upperVolumeLimitPerOrder"},
    {{"hasShadowBuy", "has_shadow_buy"}, Lookup::boolean, Field::shadow_flag_buy, "hasShadowBuy"},
    {{"hasShadowSell", "has_shadow_sell"}, Lookup::boolean, Field::shadow_flag_sell, "hasShadowSell"},
    {{"shadowUpperVolumeLimitPerBuyOrder", "shadow_upper_volume_limit_per_buy_order",
      "shadowUpperVolumeLimitBuy", "shadowVolumeLimitBuy", "shadow_volume_limit_buy"},
     Lookup::number, Field::shadow_buy, "shadowUpperVolumeLimitPerBuyOrder"},
    {{"shadowUpperVolumeLimitPerOrder", "shadow_upper_volume_limit_per_order",
      "shadowUpperVolumeLimitSell", "shadowVolumeLimitSell", "shadow_volume_limit_sell"},
     Lookup::number, Field::shadow_sell, "shadowUpperVolumeLimitPerOrder"},
    {{"effectiveUpperVolumeLimitPerOrder", "effective_upper_volume_limit_per_order"},
     Lookup::number, Field::none, "effectiveUpperVolumeLimitPerOrder"},
    {{"effectiveUpperVolumeLimitPerBuyOrder", "effective_upper_volume_limit_per_buy_order"},
     Lookup::number, Field::none, "effectiveUpperVolumeLimitPerBuyOrder"},
    {{"volumeBaseSell", "volume_base_sell"}, Lookup::number, Field::none, "volumeBaseSell"},
    {{"volumeBaseBuy", "volume_base_buy"}, Lookup::number, Field::none, "volumeBaseBuy"},
    {{"volumeRefBalance", "volume_ref_balance"}, Lookup::number, Field::none, "volumeRefBalance"},
    {{"volumeBaseMax", "volume_base_max"}, Lookup::number, Field::none, "volumeBaseMax"},
    {{"volumeBaseTier", "volume_base_tier"}, Lookup::number, Field::none, "volumeBaseTier", true},
    {{"volumeStepTier", "volume_step_tier"}, Lookup::number, Field::none, "volumeStepTier", true},
    {{"SPO", "spo"}, Lookup::text, Field::none, "SPO"},
    {{"BPO", "bpo"}, Lookup::text, Field::none, "BPO"},
    {{"volumeBaseMin", "volume_base_min"}, Lookup::number, Field::none, "volumeBaseMin"},
};

void set_number_field(TradingEngineConfig& c, Field field, double v) {
  switch (field) {
    case Field::s1: c.s1_hybrid_margin_per_mille = v; break;
    case Field::s2: c.s2_all_trades_weight_percent = v; break;
    case Field::s3: c.s3_min_profit_rate_per_mille = v; break;
    case Field::s4: c.s4_position_weight_scale = v; break;
    case Field::s5: c.s5_bull_bear_scale = v; break;
    case Field::volume_buy: c.upper_volume_limit_buy = v; break;
    case Field::volume_sell: c.upper_volume_limit_sell = v; break;
    case Field::shadow_buy: c.shadow_upper_volume_limit_buy = v; break;
    case Field::shadow_sell: c.shadow_upper_volume_limit_sell = v; break;
    default: break;
  }
}

void set_bool_field(TradingEngineConfig& c, Field field, bool v) {
  if (field == Field::shadow_flag_buy) c.has_shadow_buy = v;
  if (field == Field::shadow_flag_sell) c.has_shadow_sell = v;
}

std::int32_t whole_i32(double v) {
  const double cut = std::trunc(v);
  if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(cut);  // positive by the lookup's rule
}

std::int64_t whole_ms(double v) {
  // 2^63 itself is not representable as i64; anything from there up is the maximum.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(v));
}

void apply_rows(const LookupObjects& objects, TradingEngineConfig& config, nlohmann::json& document) {
  const bool write_document = document.is_object();
  for (const Row& row : kRows) {
    switch (row.lookup) {
      case Lookup::number: {
        auto v = json_has_positive_number(objects, row.keys);
        if (!v) break;
        set_number_field(config, row.field, *v);
        if (write_document && !row.document_key.empty()) {
          document[std::string(row.document_key)] =
              row.integer ? nlohmann::json(whole_i32(*v)) : nlohmann::json(*v);
        }
        break;
      }
      case Lookup::boolean: {
        auto v = json_find_bool(objects, row.keys);
        if (!v) break;
        set_bool_field(config, row.field, *v);
        if (write_document && !row.document_key.empty()) document[std::string(row.document_key)] = *v;
        break;
      }
      case Lookup::text: {
        auto v = json_find_string(objects, row.keys);
        if (!v) break;
        if (write_document && !row.document_key.empty()) document[std::string(row.document_key)] = *v;
        break;
      }
    }
  }
}

// The bot switch the settings ask for: botActive (a boolean), else, when botActive is
// missing, autoAlgoMode (a boolean), else botStatus ("running" in any letter case is on,
// any other text off, no text no decision).
std::optional<bool> bot_decision(const nlohmann::json& settings) {
  auto bot = settings.find("botActive");
  if (bot != settings.end() && bot->is_boolean()) return bot->get<bool>();
  if (bot == settings.end()) {
    auto algo = settings.find("autoAlgoMode");
    if (algo != settings.end() && algo->is_boolean()) return algo->get<bool>();
  }
  auto status = settings.find("botStatus");
  if (status == settings.end() || !status->is_string()) return std::nullopt;
  return security::ascii_iequals(status->get_ref<const std::string&>(), "running");
}

std::optional<bool> paper_choice(const nlohmann::json& settings) {
  for (std::string_view key : {"isPaperTrading", "paperTradingMode", "isPaper"}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    if (it->is_boolean()) return it->get<bool>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> user_settings_file_name(std::string_view user_code) {
  std::string id = ipc_auth::sanitize_identifier(user_code);
  if (id.empty()) return std::nullopt;
  return "user_settings_" + id + ".json";
}

runtime::Task<std::optional<bool>> apply_user_settings(const SettingsSyncInputs& inputs,
                                                       const nlohmann::json& settings) {
  auto clock = inputs.clock ? inputs.clock : runtime::system_clock();
  auto document = co_await inputs.settings_document->lock();

  // The document: the cloud's tradingParams merged over it, then the two top-level members.
  auto params = settings.find("tradingParams");
  const nlohmann::json* params_object = nullptr;
  if (params != settings.end()) {
    if (params->is_object()) {
      params_object = &*params;
      if (document->is_object()) {
        merge_over(*document, *params);
      } else {
        *document = *params;
      }
    } else {
      warn_not_applied(inputs.user_code, "\"tradingParams\" is not an object");
    }
  }
  if (document->is_object()) {
    for (std::string_view key : {"positionAutoClose", "pnlPercentage"}) {
      if (auto it = settings.find(key); it != settings.end()) (*document)[std::string(key)] = *it;
    }
  }

  auto config = co_await inputs.engine->engine_config().lock();
  const LookupObjects objects{params_object, &settings};
  apply_scale_settings(objects, *config, &*document);
  apply_rows(objects, *config, *document);
  log::status(fmt::format("⚙️ [Core] User tradingParams loaded from DB for {}: BUY_VOL={:.2f} USDT, SELL_VOL={:.2f} USDT",
                          inputs.user_code, config->upper_volume_limit_buy,
                          config->upper_volume_limit_sell));

  // Bot switch.
  if (inputs.stop_flag && inputs.stop_flag->load()) {
    inputs.bot_active->store(false);
    config->is_algo_active = false;
  } else if (auto wanted = bot_decision(settings)) {
    decide(config->manual_algo_override, *wanted, [&](bool on) {
      inputs.bot_active->store(on);
      config->is_algo_active = on;
    });
  }

  // Last fill time: raised, never moved into the future (unless none is known yet).
  if (auto fill = json_has_positive_number(objects, {"lastFilledOrderTime", "last_filled_order_time"})) {
    const std::int64_t ms = whole_ms(*fill);
    if (ms >= 1) {
      auto& stored = inputs.engine->last_fill_time_ms();
      const std::int64_t current = stored.load();
      if (current == 0 || (ms > current && ms <= clock->now_ms())) stored.store(ms);
    }
  }

  // Aging check, then automatic orders, which require it.
  if (auto aging = json_find_bool(objects, {"isAgingOrderPriceCheckEnabled", "agingEnabled",
                                            "is_aging_order_price_check_enabled", "isAgingEnabled"})) {
    decide(config->manual_aging_override, *aging, [&](bool on) { config->is_aging_enabled = on; });
  }
  if (auto it = settings.find("autoOrderEnabled"); it != settings.end() && it->is_boolean()) {
    decide(config->manual_auto_order_override, it->get<bool>(), [&](bool on) {
      const bool value = config->is_aging_enabled && on;
      inputs.auto_order_enabled->store(value);
      config->is_auto_order_enabled = value;
    });
  }
  if (!config->is_aging_enabled) {
    inputs.auto_order_enabled->store(false);
    config->is_auto_order_enabled = false;
  }

  config = {};  // the configuration first, then the document
  document = {};
  co_return paper_choice(settings);
}

runtime::Task<std::optional<bool>> sync_user_settings(SettingsSyncInputs inputs) {
  if (inputs.user_code.empty()) co_return std::nullopt;

  auto client = build_cloud_client(inputs.client_options ? *inputs.client_options
                                                         : cloud_client_options(kSettingsTimeout));
  if (!client) co_return std::nullopt;

  std::string url = inputs.base_url + "/api/user";
  append_query(url, "op", "quorvel-settings");
  append_query(url, "userCode", inputs.user_code);
  std::string device;
  if (inputs.device_id) device = std::string(security::trim(*inputs.device_id));
  if (!device.empty()) append_query(url, "deviceId", device);

  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  if (inputs.device_id) {
    ipc_auth::apply_core_auth_headers(request, std::string_view(*inputs.device_id));
  } else {
    ipc_auth::apply_core_auth_headers(request);
  }
  if (inputs.token) {
    std::string_view token = security::trim(*inputs.token);
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }

  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    log::debug(kLogTarget, "[SyncGateway] Settings request failed: {}", answer.error());
    co_return std::nullopt;
  }
  if (!answer->ok()) {
    log::debug(kLogTarget, "[SyncGateway] Settings request answered {}", status_text(answer->status));
    co_return std::nullopt;
  }
  auto parsed = parse_cloud_json(answer->body);
  if (!parsed) {
    warn_not_applied(inputs.user_code, "the answer is not JSON (" + parsed.error() + ")");
    co_return std::nullopt;
  }
  std::string why;
  std::optional<nlohmann::json> settings = settings_of(*parsed, why);
  if (!settings) {
    warn_not_applied(inputs.user_code, why);
    co_return std::nullopt;
  }

  std::optional<std::filesystem::path> dir = inputs.data_dir;
  if (!dir) {
    if (auto local = ipc_auth::local_data_dir()) dir = *local;
  }
  if (dir) {
    const std::string text = json::to_text(*settings, json::Layout::indented);
    auto write = [&] { write_settings_files(*dir, inputs.user_code, text); };
    co_await runtime::spawn_blocking(write);
  }

  co_return co_await apply_user_settings(inputs, *settings);
}

}  // namespace quorvel::sync_gateway
