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
#include "binance/orders/order_math.hpp"
#include "binance/orders/orders.hpp"
#include "binance/orders/order_symbol.hpp"
#include "binance/transport/call_scope.hpp"
#include "order_badges/client_order_id.hpp"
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

// The listed orders within the panic's scope: the symbol (a listing made without it is
// narrowed again) and the side (upper-cased both), in the order of the listing.
std::vector<records::FuturesOrder> orders_in_scope(const std::vector<records::FuturesOrder>& listed,
                                                   const std::optional<std::string>& symbol,
                                                   const std::optional<std::string>& upper_side) {
  std::vector<records::FuturesOrder> out;
  for (const records::FuturesOrder& order : listed) {
    if (symbol && !symbol_utils::is_same_symbol(order.symbol, *symbol)) continue;
    if (upper_side && symbol_utils::to_upper_unicode(order.side) != *upper_side) continue;
    out.push_back(order);
  }
  return out;
}

bool kept_asset(std::string_view asset) {
  return std::find(std::begin(kPanicKeptAssets), std::end(kPanicKeptAssets), asset) != std::end(kPanicKeptAssets);
}

std::string text_field(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The position legs the close takes, in the order of the listing.
struct PanicLeg {
  std::string symbol;
  double size = 0;
  const char* order_side;
  const char* position_side;
};

std::vector<PanicLeg> legs_in_scope(const std::vector<records::FuturesSymbolPosition>& positions, bool longs,
                                    bool shorts, const std::optional<std::string>& symbol) {
  std::vector<PanicLeg> legs;
  for (const records::FuturesSymbolPosition& position : positions) {
    if (symbol && !symbol_utils::is_same_symbol(position.symbol, *symbol)) continue;
    if (longs && position.long_qty > 0) legs.push_back({position.symbol, position.long_qty, "SELL", "LONG"});
    if (shorts && position.short_qty > 0) legs.push_back({position.symbol, position.short_qty, "BUY", "SHORT"});
  }
  return legs;
}

// The positions as the exchange holds them now: a list kept from moments ago could miss what
// filled since, and a close sized from it would leave the rest open.
runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> fresh_positions(const BinanceClient& client) {
  client->positions_cache.set(std::nullopt);
  co_return co_await get_futures_positions(client);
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

  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await fresh_positions(client);
  if (!positions) co_return fail("Failed to get futures positions: " + positions.error());

  bool close_longs = true;
  bool close_shorts = true;
  if (side) {
    const std::string wanted = symbol_utils::to_upper_unicode(*side);
    close_longs = wanted == "LONG";
    close_shorts = wanted == "SHORT";
  }

  PanicReport report;
  report.partial = qty.has_value();
  for (const PanicLeg& leg : legs_in_scope(*positions, close_longs, close_shorts, symbol)) {
    std::optional<std::string> position_side;
    if (hedge) position_side = leg.position_side;
    const double amount = qty.value_or(leg.size);
    std::optional<std::string> client_order_id = panic_close_client_order_id(client);
    Result<nlohmann::json> placed = co_await create_futures_market_order(
        client, leg.symbol, leg.order_side, amount, position_side, true, std::move(client_order_id));
    if (placed) {
      ++report.done;
      continue;
    }
    log::error(kPanicLog, "Futures {} {} close failed for {}: {}", hedge ? "dual" : "one-way", leg.position_side,
               leg.symbol, placed.error());
    refused(report, 1, leg.symbol + " " + leg.position_side, placed.error());
  }

  // What is left, read again: a leg refused because it was closed meanwhile is not left.
  Result<std::vector<records::FuturesSymbolPosition>> after = co_await fresh_positions(client);
  if (!after) {
    report.remaining.reset();
    report.errors.push_back("positions could not be read after the close: " + after.error());
    co_return report;
  }
  for (const PanicLeg& leg : legs_in_scope(*after, close_longs, close_shorts, symbol))
    report.remaining->push_back(
        nlohmann::json{{"positionSide", leg.position_side}, {"quantity", leg.size}, {"symbol", leg.symbol}});
  co_return report;
}

// A spot balance the close sells: the pair and the amount floored to its step.
struct SpotSale {
  std::string pair;
  double amount = 0;
};

runtime::Task<std::vector<SpotSale>> spot_sales_of(const BinanceClient& client, const nlohmann::json& account,
                                                   const std::optional<std::string>& symbol) {
  std::vector<SpotSale> sales;
  auto balances = account.find("balances");
  if (balances == account.end() || !balances->is_array()) co_return sales;
  for (const nlohmann::json& balance : *balances) {
    if (!balance.is_object()) continue;
    const std::string asset = symbol_utils::to_upper_unicode(text_field(balance, "asset", ""));
    if (kept_asset(asset)) continue;
    const double free = parse_decimal_text(text_field(balance, "free", "0")).value_or(0.0);
    if (!(free > kSpotDustLimit)) continue;  // the locked amount is never sold
    std::string pair = asset + "USDT";
    if (symbol && !symbol_utils::is_same_symbol(pair, *symbol) && !symbol_utils::is_same_symbol(asset, *symbol))
      continue;
    if (!is_order_symbol(pair)) continue;  // nothing the exchange could list
    Result<SymbolFilters> filters = co_await get_symbol_filters(client, pair);
    if (!filters) continue;  // not traded against USDT
    const double amount = floor_to_step(free, filters->step_size);
    if (!(amount > 0)) continue;
    sales.push_back(SpotSale{std::move(pair), amount});
  }
  co_return sales;
}

runtime::Task<Result<PanicReport>> sell_spot_balances(const BinanceClient& client, std::optional<std::string> symbol) {
  Result<nlohmann::json> account = co_await get_spot_account(client);
  if (!account) co_return fail("Failed to get spot account info: " + account.error());

  PanicReport report;
  const std::vector<SpotSale> sales = co_await spot_sales_of(client, *account, symbol);
  for (const SpotSale& sale : sales) {
    std::optional<std::string> client_order_id = panic_close_client_order_id(client);
    Result<nlohmann::json> placed = co_await create_futures_market_order(client, sale.pair, "SELL", sale.amount,
                                                                         std::nullopt, false, std::move(client_order_id));
    if (placed) {
      ++report.done;
      continue;
    }
    log::error(kPanicLog, "Spot panic sell failed for {}: {}", sale.pair, placed.error());
    refused(report, 1, sale.pair, placed.error());
  }

  Result<nlohmann::json> after = co_await get_spot_account(client);
  if (!after) {
    report.remaining.reset();
    report.errors.push_back("spot account could not be read after the sales: " + after.error());
    co_return report;
  }
  const std::vector<SpotSale> left_over = co_await spot_sales_of(client, *after, symbol);
  for (const SpotSale& left : left_over)
    report.remaining->push_back(nlohmann::json{{"quantity", left.amount}, {"symbol", left.pair}});
  co_return report;
}

}  // namespace

std::string panic_close_client_order_id(const BinanceClient& client) {
  return order_badges::make_client_order_id("quor_close_", client.clock().now_ms());
}

runtime::Task<Result<PanicReport>> panic_cancel_open_orders(const BinanceClient& client,
                                                            std::optional<std::string> side,
                                                            std::optional<std::string> symbol) {
  Result<std::optional<std::string>> wanted_symbol = checked_symbol(symbol);
  if (!wanted_symbol) co_return wanted_symbol.take_error();
  std::optional<std::string> wanted_side;
  if (side) wanted_side = symbol_utils::to_upper_unicode(*side);

  Result<std::vector<records::FuturesOrder>> listed = co_await get_futures_orders(client, *wanted_symbol);
  if (!listed && *wanted_symbol) listed = co_await get_futures_orders(client, std::nullopt);
  if (!listed) co_return fail("Failed to get open orders: " + listed.error());
  const std::vector<records::FuturesOrder> orders = orders_in_scope(*listed, *wanted_symbol, wanted_side);

  PanicReport report;
  if (wanted_side) {
    for (const records::FuturesOrder& order : orders) {
      Result<nlohmann::json> cancelled = co_await cancel_futures_order(client, order.symbol, order.orderId);
      if (cancelled) {
        ++report.done;
        continue;
      }
      log::error(kPanicLog, "Failed to cancel order {} for {}: {}", order.orderId, order.symbol, cancelled.error());
      refused(report, 1, fmt::format("{} {}", order.symbol, order.orderId), cancelled.error());
    }
  } else {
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
  }

  // What is still open, listed again (an order placed meanwhile is as open as one refused).
  if (orders.empty()) co_return report;  // nothing was there a moment ago, nothing was sent
  Result<std::vector<records::FuturesOrder>> after = co_await get_futures_orders(client, *wanted_symbol);
  if (!after) {
    report.remaining.reset();
    report.errors.push_back("open orders could not be read after the cancel: " + after.error());
    co_return report;
  }
  for (const records::FuturesOrder& left : orders_in_scope(*after, *wanted_symbol, wanted_side))
    report.remaining->push_back(nlohmann::json{{"orderId", left.orderId}, {"side", left.side}, {"symbol", left.symbol}});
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
  out["remaining"] = report.remaining ? nlohmann::json(*report.remaining) : nlohmann::json(nullptr);
  if (with_symbols) out["symbols"] = report.symbols;
  return out;
}

}  // namespace quorvel::binance
