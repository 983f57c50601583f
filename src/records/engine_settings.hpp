#pragma once
// TradingEngineConfig: the trading engine's strategy parameters. The local API shows the
// engine's copy as a JSON value and replaces it with one posted as JSON text.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace quorvel::records {

struct TradingEngineConfig {
  double s1_hybrid_margin_per_mille = 60.0;
  double s2_all_trades_weight_percent = 70.0;
  double s3_min_profit_rate_per_mille = 80.0;
  double s4_position_weight_scale = 9.0;
  double s5_bull_bear_scale = 6.0;
  std::uint64_t freshness_duration_mins = 3;
  double initial_freshness = 1.0;
  std::uint64_t order_update_interval_secs = 30;
  double upper_volume_limit_buy = 50.0;
  double upper_volume_limit_sell = 50.0;
  bool is_aging_enabled = true;
  std::optional<bool> manual_aging_override;
  bool is_auto_order_enabled = false;
  std::optional<bool> manual_auto_order_override;
  bool is_algo_active = false;
  std::optional<bool> manual_algo_override;
  bool is_paper_trading = false;
  double tp_timing_scale = 5.0;
  double tp_power_scale = 5.0;
  double sl_timing_scale = 5.0;
  double sl_power_scale = 5.0;
  std::optional<double> shadow_upper_volume_limit_buy;
  std::optional<double> shadow_upper_volume_limit_sell;
  bool has_shadow_buy = false;
  bool has_shadow_sell = false;

  bool operator==(const TradingEngineConfig&) const = default;
};

// The configuration the core starts the engine with; in paper mode both volume limits
// are 80 USDT instead of 50.
TradingEngineConfig startup_trading_engine_config(bool is_paper_trading);

nlohmann::json trading_engine_config_to_value(const TradingEngineConfig& config);

// Reads one configuration (object or array shape) from either JSON source; on failure the
// source holds the error and `config` is untouched.
bool deserialize_trading_engine_config(json::TextReader& in, TradingEngineConfig& config);
bool deserialize_trading_engine_config(json::ValueReader& in, TradingEngineConfig& config);
bool read_value(json::TextReader& in, TradingEngineConfig& config);
bool read_value(json::ValueReader& in, TradingEngineConfig& config);

// One configuration from JSON text: one object (or array) and nothing after it but
// whitespace. Fails with the reader's error text and position.
Result<TradingEngineConfig> parse_trading_engine_config(std::string_view text);

}  // namespace quorvel::records
