#include "binance/orders/panic_close.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/account/wallet.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/orders/order_symbol.hpp"
#include "binance/transport/call_scope.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

// The panic actions log as the desktop program's commands do.
constexpr std::string_view kPanicLog = "quorvel";

void refused(PanicReport& report, std::uint32_t count, std::string what, const std::string& cause) {
  report.failed += count;
  report.errors.push_back(std::move(what) + ": " + cause);
}

// The symbol argument, normalised and checked; none when absent.
Result<std::optional<std::string>> checked_symbol(const std::optional<std::string>& symbol) {
  if (!symbol) return std::optional<std::string>();
  std::string normalized = symbol_utils::normalize_symbol(*symbol);
  if (!is_order_symbol(normalized)) return fail(invalid_symbol_text(*symbol));
  return std::optional<std::string>(std::move(normalized));
}

bool kept_asset(std::string_view asset) {
  return std::find(std::begin(kPanicKeptAssets), std::end(kPanicKeptAssets), asset) != std::end(kPanicKeptAssets);
}

std::string text_field(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

runtime::Task<Result<PanicReport>> close_futures_positions(const BinanceClient& client,
                                                           std::optional<std::string> side,
                                                           std::optional<std::string> symbol,
                                                           std::optional<double> qty) {
  // The mode of the account as it is now: a mode remembered from minutes ago (the user may
  // have switched it since) would send every close in the wrong form.
  client->position_mode_cache.set(std::nullopt);
  Result<bool> mode = co_await get_futures_position_mode(client);
  if (!mode) log::warn(kPanicLog, "⚠️ Position mode could not be read, closing in one-way form: {}", mode.error());
  const bool hedge = mode && *mode;

  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await get_futures_positions(client);
  if (!positions) co_return fail("Failed to get futures positions: " + positions.error());

  bool close_longs = true;
  bool close_shorts = true;
  if (side) {
    const std::string wanted = symbol_utils::to_upper_unicode(*side);
    close_longs = wanted == "LONG";
    close_shorts = wanted == "SHORT";
  }

  PanicReport report;
  for (const records::FuturesSymbolPosition& position : *positions) {
    if (symbol && !symbol_utils::is_same_symbol(position.symbol, *symbol)) continue;
    struct Leg {
      bool wanted;
      double size;
      const char* order_side;
      const char* position_side;
    };
    const Leg legs[] = {{close_longs, position.long_qty, "SELL", "LONG"},
                        {close_shorts, position.short_qty, "BUY", "SHORT"}};
    for (const Leg& leg : legs) {
      if (!leg.wanted || !(leg.size > 0)) continue;
      std::optional<std::string> position_side;
      if (hedge) position_side = leg.position_side;
      const double amount = qty.value_or(leg.size);
      Result<nlohmann::json> placed = co_await create_futures_market_order(
          client, position.symbol, leg.order_side, amount, position_side, true, std::nullopt);
      if (placed) {
        ++report.done;
        continue;
      }
      log::error(kPanicLog, "Futures {} {} close failed for {}: {}", hedge ? "dual" : "one-way", leg.position_side,
                 position.symbol, placed.error());
      refused(report, 1, position.symbol + " " + leg.position_side, placed.error());
    }
  }
  co_return report;
}

runtime::Task<Result<PanicReport>> sell_spot_balances(const BinanceClient& client, std::optional<std::string> symbol) {
  Result<nlohmann::json> account = co_await get_spot_account(client);
  if (!account) co_return fail("Failed to get spot account info: " + account.error());

  PanicReport report;
  auto balances = account->find("balances");
  if (balances == account->end() || !balances->is_array()) co_return report;
  for (const nlohmann::json& balance : *balances) {
    if (!balance.is_object()) continue;
    const std::string asset = symbol_utils::to_upper_unicode(text_field(balance, "asset", ""));
    if (kept_asset(asset)) continue;
    const double free = parse_decimal_text(text_field(balance, "free", "0")).value_or(0.0);
    if (!(free > kSpotDustLimit)) continue;  // the locked amount is never sold
    const std::string pair = asset + "USDT";
    if (symbol && !symbol_utils::is_same_symbol(pair, *symbol) && !symbol_utils::is_same_symbol(asset, *symbol))
      continue;
    if (!is_order_symbol(pair)) continue;  // nothing the exchange could list
    Result<SymbolFilters> filters = co_await get_symbol_filters(client, pair);
    if (!filters) continue;  // not traded against USDT
    const double amount = floor_to_step(free, filters->step_size);
    if (!(amount > 0)) continue;
    Result<nlohmann::json> placed =
        co_await create_futures_market_order(client, pair, "SELL", amount, std::nullopt, false, std::nullopt);
    if (placed) {
      ++report.done;
      continue;
    }
    log::error(kPanicLog, "Spot panic sell failed for {}: {}", pair, placed.error());
    refused(report, 1, pair, placed.error());
  }
  co_return report;
}

}  // namespace

double floor_to_step(double free, double step) {
  if (!(step > 0)) return free;
  const double factor = 1.0 / step;
  // A hair above the product keeps 0.29 on a 0.01 step at 0.29 (0.29 * 100 = 28.999...).
  return std::floor(free * factor + 1e-9) / factor;
}

runtime::Task<Result<PanicReport>> panic_cancel_open_orders(const BinanceClient& client,
                                                            std::optional<std::string> side,
                                                            std::optional<std::string> symbol) {
  Result<std::optional<std::string>> wanted_symbol = checked_symbol(symbol);
  if (!wanted_symbol) co_return wanted_symbol.take_error();

  Result<std::vector<records::FuturesOrder>> listed = co_await get_futures_orders(client, *wanted_symbol);
  if (!listed && *wanted_symbol) listed = co_await get_futures_orders(client, std::nullopt);
  if (!listed) co_return fail("Failed to get open orders: " + listed.error());

  std::vector<records::FuturesOrder> orders;
  for (records::FuturesOrder& order : *listed)
    if (!*wanted_symbol || symbol_utils::is_same_symbol(order.symbol, **wanted_symbol)) orders.push_back(std::move(order));

  PanicReport report;
  if (side) {
    const std::string wanted_side = symbol_utils::to_upper_unicode(*side);
    for (const records::FuturesOrder& order : orders) {
      if (symbol_utils::to_upper_unicode(order.side) != wanted_side) continue;
      Result<nlohmann::json> cancelled = co_await cancel_futures_order(client, order.symbol, order.orderId);
      if (cancelled) {
        ++report.done;
        continue;
      }
      log::error(kPanicLog, "Failed to cancel order {} for {}: {}", order.orderId, order.symbol, cancelled.error());
      refused(report, 1, fmt::format("{} {}", order.symbol, order.orderId), cancelled.error());
    }
    co_return report;
  }

  // One cancel-all per symbol; its orders are cancelled or refused together.
  std::map<std::string, std::uint32_t> per_symbol;
  for (const records::FuturesOrder& order : orders) ++per_symbol[order.symbol];
  for (const auto& [name, count] : per_symbol) {
    Result<nlohmann::json> cancelled = co_await cancel_all_open_orders(client, name);
    if (cancelled) {
      report.done += count;
      ++report.symbols;
      continue;
    }
    log::error(kPanicLog, "Failed to cancel all open orders for {}: {}", name, cancelled.error());
    refused(report, count, name, cancelled.error());
  }
  co_return report;
}

runtime::Task<Result<PanicReport>> panic_close_positions(const BinanceClient& client, std::optional<std::string> side,
                                                         std::optional<std::string> symbol, std::optional<double> qty) {
  if (qty && (!std::isfinite(*qty) || *qty <= 0))
    co_return fail("Invalid quantity: qty=" + display_number(*qty) + " is not a finite number above 0");
  Result<std::optional<std::string>> wanted_symbol = checked_symbol(symbol);
  if (!wanted_symbol) co_return wanted_symbol.take_error();
  if (get_market_type(client) == "spot") co_return co_await sell_spot_balances(client, std::move(*wanted_symbol));
  co_return co_await close_futures_positions(client, std::move(side), std::move(*wanted_symbol), qty);
}

nlohmann::json panic_report_json(const PanicReport& report, std::string_view done_key, bool with_symbols) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(done_key)] = report.done;
  out["errors"] = report.errors;
  out["failed"] = report.failed;
  out["ok"] = report.ok();
  if (with_symbols) out["symbols"] = report.symbols;
  return out;
}

}  // namespace quorvel::binance
