#include "bin/core/local_api/routes.hpp"

#include <array>

namespace quorvel::core::local_api {

namespace {

struct Entry {
  std::string_view method;
  std::string_view prefix;
  Route route;
  std::string_view name;
};

constexpr std::array<Entry, 36> kTable{{
    {"GET", "/api/health", Route::health, "health"},
    {"GET", "/api/desktop_heartbeat", Route::desktop_heartbeat, "desktop_heartbeat"},
    {"POST", "/api/desktop_heartbeat", Route::desktop_heartbeat, "desktop_heartbeat"},
    {"GET", "/api/status", Route::status, "status"},
    {"GET", "/api/opportunities", Route::opportunities, "opportunities"},
    {"GET", "/api/onchain", Route::onchain, "onchain"},
    {"GET", "/api/balance", Route::balance, "balance"},
    {"GET", "/api/positions", Route::positions, "positions"},
    {"GET", "/api/orders", Route::orders, "orders"},
    {"GET", "/api/uninstall-preflight", Route::uninstall_preflight, "uninstall_preflight"},
    {"POST", "/api/cancel-all-orders", Route::cancel_all_orders, "cancel_all_orders"},
    {"GET", "/api/trade-guard", Route::trade_guard, "trade_guard"},
    {"GET", "/api/market-data", Route::market_data, "market_data"},
    {"GET", "/api/refresh-executed-orders", Route::refresh_executed_orders, "refresh_executed_orders"},
    {"GET", "/api/executed-orders", Route::executed_orders_get, "executed_orders"},
    {"POST", "/api/executed-orders", Route::executed_orders_post, "executed_orders"},
    {"GET", "/api/assets", Route::assets_get, "assets"},
    {"POST", "/api/assets", Route::assets_post, "assets"},
    {"GET", "/api/freshness", Route::freshness, "freshness"},
    {"GET", "/api/settings", Route::settings_get, "settings"},
    {"POST", "/api/settings", Route::settings_post, "settings"},
    {"GET", "/api/user-settings", Route::user_settings, "user_settings"},
    {"POST", "/api/reconcile", Route::reconcile, "reconcile"},
    {"POST", "/api/missing-orders/run", Route::missing_orders, "missing_orders"},
    {"POST", "/api/check-missing-orders", Route::missing_orders, "missing_orders"},
    {"POST", "/api/command", Route::command, "command"},
    {"POST", "/api/panic-close", Route::panic_close, "panic_close"},
    {"POST", "/api/close-all-positions", Route::panic_close, "panic_close"},
    {"POST", "/api/version/trigger", Route::version_trigger, "version_trigger"},
    {"POST", "/api/credentials", Route::credentials, "credentials"},
    {"POST", "/api/shutdown", Route::shutdown, "shutdown"},
    {"POST", "/api/stop", Route::shutdown, "shutdown"},
    {"GET", "/api/version/status", Route::version_status, "version_status"},
    {"GET", "/api/engine/stats", Route::engine_stats, "engine_stats"},
    {"GET", "/api/version/update_result", Route::version_update_result, "version_update_result"},
    {"DELETE", "/api/orders", Route::delete_order, "delete_order"},
}};

}  // namespace

Route match_route(std::string_view method, std::string_view path) {
  if (method == "OPTIONS") return Route::options;
  for (const Entry& e : kTable)
    if (e.method == method && path.starts_with(e.prefix)) return e.route;
  return Route::not_found;
}

std::string_view route_name(Route route) {
  if (route == Route::options) return "options";
  for (const Entry& e : kTable)
    if (e.route == route) return e.name;
  return "not_found";
}

}  // namespace quorvel::core::local_api
