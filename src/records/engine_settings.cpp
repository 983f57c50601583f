#include "records/engine_settings.hpp"

#include "json/record.hpp"
#include "json/value.hpp"

namespace quorvel::records {
namespace {

using json::Presence;

// The last eight fields may be missing from an object or left off an array's end.
constexpr json::Field kEngineSettingsFields[] = {
    {"s1_hybrid_margin_per_mille"},
    {"s2_all_trades_weight_percent"},
    {"s3_min_profit_rate_per_mille"},
    {"s4_position_weight_scale"},
    {"s5_bull_bear_scale"},
    {"freshness_duration_mins"},
    {"initial_freshness"},
    {"order_update_interval_secs"},
    {"upper_volume_limit_buy"},
    {"upper_volume_limit_sell"},
    {"is_aging_enabled"},
    {"manual_aging_override", Presence::optional},
    {"is_auto_order_enabled"},
    {"manual_auto_order_override", Presence::optional},
    {"is_algo_active"},
    {"manual_algo_override", Presence::optional},
    {"is_paper_trading"},
    {"tp_timing_scale", Presence::defaulted},
    {"tp_power_scale", Presence::defaulted},
    {"sl_timing_scale", Presence::defaulted},
    {"sl_power_scale", Presence::defaulted},
    {"shadow_upper_volume_limit_buy", Presence::defaulted},
    {"shadow_upper_volume_limit_sell", Presence::defaulted},
    {"has_shadow_buy", Presence::defaulted},
    {"has_shadow_sell", Presence::defaulted},
};
constexpr json::RecordSpec kEngineSettingsSpec{"struct TradingEngineConfig",
                                 "struct TradingEngineConfig with 25 elements", kEngineSettingsFields};

template <class Src>
bool read_engine_settings_field(Src& in, TradingEngineConfig& c, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, c.s1_hybrid_margin_per_mille);
    case 1: return json::read_value(in, c.s2_all_trades_weight_percent);
    case 2: return json::read_value(in, c.s3_min_profit_rate_per_mille);
    case 3: return json::read_value(in, c.s4_position_weight_scale);
    case 4: return json::read_value(in, c.s5_bull_bear_scale);
    case 5: return json::read_value(in, c.freshness_duration_mins);
    case 6: return json::read_value(in, c.initial_freshness);
    case 7: return json::read_value(in, c.order_update_interval_secs);
    case 8: return json::read_value(in, c.upper_volume_limit_buy);
    case 9: return json::read_value(in, c.upper_volume_limit_sell);
    case 10: return json::read_value(in, c.is_aging_enabled);
    case 11: return json::read_value(in, c.manual_aging_override);
    case 12: return json::read_value(in, c.is_auto_order_enabled);
    case 13: return json::read_value(in, c.manual_auto_order_override);
    case 14: return json::read_value(in, c.is_algo_active);
    case 15: return json::read_value(in, c.manual_algo_override);
    case 16: return json::read_value(in, c.is_paper_trading);
    case 17: return json::read_value(in, c.tp_timing_scale);
    case 18: return json::read_value(in, c.tp_power_scale);
    case 19: return json::read_value(in, c.sl_timing_scale);
    case 20: return json::read_value(in, c.sl_power_scale);
    case 21: return json::read_value(in, c.shadow_upper_volume_limit_buy);
    case 22: return json::read_value(in, c.shadow_upper_volume_limit_sell);
    case 23: return json::read_value(in, c.has_shadow_buy);
    case 24: return json::read_value(in, c.has_shadow_sell);
  }
  return false;
}

}  // namespace

TradingEngineConfig startup_trading_engine_config(bool is_paper_trading) {
  TradingEngineConfig c;
  c.is_paper_trading = is_paper_trading;
  if (is_paper_trading) {
    c.upper_volume_limit_buy = 80.0;
    c.upper_volume_limit_sell = 80.0;
  }
  return c;
}

nlohmann::json trading_engine_config_to_value(const TradingEngineConfig& c) {
  nlohmann::json v = nlohmann::json::object();
  v["s1_hybrid_margin_per_mille"] = json::float_value(c.s1_hybrid_margin_per_mille);
  v["s2_all_trades_weight_percent"] = json::float_value(c.s2_all_trades_weight_percent);
  v["s3_min_profit_rate_per_mille"] = json::float_value(c.s3_min_profit_rate_per_mille);
  v["s4_position_weight_scale"] = json::float_value(c.s4_position_weight_scale);
  v["s5_bull_bear_scale"] = json::float_value(c.s5_bull_bear_scale);
  v["freshness_duration_mins"] = c.freshness_duration_mins;
  v["initial_freshness"] = json::float_value(c.initial_freshness);
  v["order_update_interval_secs"] = c.order_update_interval_secs;
  v["upper_volume_limit_buy"] = json::float_value(c.upper_volume_limit_buy);
  v["upper_volume_limit_sell"] = json::float_value(c.upper_volume_limit_sell);
  v["is_aging_enabled"] = c.is_aging_enabled;
  v["manual_aging_override"] = json::optional_value(c.manual_aging_override);
  v["is_auto_order_enabled"] = c.is_auto_order_enabled;
  v["manual_auto_order_override"] = json::optional_value(c.manual_auto_order_override);
  v["is_algo_active"] = c.is_algo_active;
  v["manual_algo_override"] = json::optional_value(c.manual_algo_override);
  v["is_paper_trading"] = c.is_paper_trading;
  v["tp_timing_scale"] = json::float_value(c.tp_timing_scale);
  v["tp_power_scale"] = json::float_value(c.tp_power_scale);
  v["sl_timing_scale"] = json::float_value(c.sl_timing_scale);
  v["sl_power_scale"] = json::float_value(c.sl_power_scale);
  v["shadow_upper_volume_limit_buy"] = json::optional_value(c.shadow_upper_volume_limit_buy);
  v["shadow_upper_volume_limit_sell"] = json::optional_value(c.shadow_upper_volume_limit_sell);
  v["has_shadow_buy"] = c.has_shadow_buy;
  v["has_shadow_sell"] = c.has_shadow_sell;
  return v;
}

bool deserialize_trading_engine_config(json::TextReader& in, TradingEngineConfig& config) {
  return json::read_record(in, kEngineSettingsSpec, config, read_engine_settings_field<json::TextReader>);
}
bool deserialize_trading_engine_config(json::ValueReader& in, TradingEngineConfig& config) {
  return json::read_record(in, kEngineSettingsSpec, config, read_engine_settings_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, TradingEngineConfig& config) {
  return deserialize_trading_engine_config(in, config);
}
bool read_value(json::ValueReader& in, TradingEngineConfig& config) {
  return deserialize_trading_engine_config(in, config);
}

Result<TradingEngineConfig> parse_trading_engine_config(std::string_view text) {
  return json::parse_text<TradingEngineConfig>(text);
}

}  // namespace quorvel::records
