#include "bin/core/services/precision_rules.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/log.hpp"
#include "binance/market/exchange_info.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {

std::uint32_t count_step_decimals(double size) {
  if (!std::isfinite(size) || size <= 0 || size >= 1) return 0;
  std::string text = fmt::format("{:.10f}", size);
  while (!text.empty() && text.back() == '0') text.pop_back();
  auto point = text.find('.');
  if (point == std::string::npos) return 0;
  return static_cast<std::uint32_t>(text.size() - point - 1);
}

namespace {

// The size of the first filter of the type; the default when that filter has no readable
// text value, or there is no such filter.
double filter_size(const nlohmann::json& symbol, const char* type, const char* key, double fallback) {
  auto filters = symbol.find("filters");
  if (filters == symbol.end() || !filters->is_array()) return fallback;
  for (const auto& filter : *filters) {
    if (!filter.is_object()) continue;
    auto t = filter.find("filterType");
    if (t == filter.end() || !t->is_string() || t->get_ref<const std::string&>() != type) continue;
    auto v = filter.find(key);
    if (v == filter.end() || !v->is_string()) return fallback;
    const std::string& text = v->get_ref<const std::string&>();
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return fallback;
    return parsed;
  }
  return fallback;
}

nlohmann::json size_value(double size) { return std::isfinite(size) ? nlohmann::json(size) : nlohmann::json(); }

}  // namespace

PrecisionRules build_precision_rules(const nlohmann::json& exchange_info, std::int64_t now_ms) {
  PrecisionRules rules;
  if (!exchange_info.is_object()) return rules;
  auto symbols = exchange_info.find("symbols");
  if (symbols == exchange_info.end() || !symbols->is_array()) return rules;
  for (const auto& entry : *symbols) {
    if (!entry.is_object()) continue;
    auto name = entry.find("symbol");
    if (name == entry.end() || !name->is_string()) continue;
    const double tick = filter_size(entry, "PRICE_FILTER", "tickSize", binance::kDefaultTickSize);
    const double step = filter_size(entry, "LOT_SIZE", "stepSize", binance::kDefaultStepSize);
    nlohmann::json rule = nlohmann::json::object();
    rule["stepDecimals"] = count_step_decimals(step);
    rule["stepSize"] = size_value(step);
    rule["tickDecimals"] = count_step_decimals(tick);
    rule["tickSize"] = size_value(tick);
    rule["updatedAt"] = now_ms;
    const std::string key = symbol_utils::normalize_symbol(name->get_ref<const std::string&>());
    if (key.empty()) continue;
    rules[key] = rule;
    const std::string base = symbol_utils::strip_usdt_quote(key);
    if (key.size() >= 4 && key.ends_with("USDT") && !base.empty() && base != key) rules[base] = rule;
  }
  return rules;
}

runtime::Task<void> cache_precision_rules(binance::BinanceClient client, SharedLocked<PrecisionRules> rules) {
  auto info = co_await binance::get_exchange_info(client);
  if (!info) co_return;
  PrecisionRules fresh = build_precision_rules(*info, client.clock().now_ms());
  if (fresh.empty()) co_return;
  auto held = co_await rules->lock();
  *held = std::move(fresh);
  log::status(fmt::format("✅ [Core] Cached precision rules for {} symbol entries", held->size()));
}

runtime::Task<void> refresh_precision_rules_hourly(binance::BinanceClient client, SharedLocked<PrecisionRules> rules,
                                                   SharedFlag running) {
  runtime::Clock& clock = client.clock();
  // A run right after the start-up's own costs no request: the client keeps the exchange
  // information for an hour.
  co_await cache_precision_rules(client, rules);
  auto next = clock.monotonic() + kPrecisionRulesPeriod;
  while (running->load()) {
    co_await clock.sleep_until(next);
    // The schedule of the start is kept: a tick that fell due during a run comes at once.
    next += kPrecisionRulesPeriod;
    co_await cache_precision_rules(client, rules);
  }
}

}  // namespace quorvel::core
