#pragma once
// The route table of the core's local interface. A route matches when the method is equal
// (case-sensitive) and the request path, query included, begins with the route's path; no
// route's path begins another's, so at most one matches and the order of the tests does not
// matter. /api/status?panel=DESKTOP and /api/statusx both reach the status route.

#include <string_view>

namespace quorvel::core::local_api {

enum class Route {
  not_found,
  options,
  health,
  desktop_heartbeat,
  status,
  opportunities,
  onchain,
  balance,
  positions,
  orders,
  uninstall_preflight,
  cancel_all_orders,
  trade_guard,
  market_data,
  refresh_executed_orders,
  executed_orders_get,
  executed_orders_post,
  assets_get,
  assets_post,
  freshness,
  settings_get,
  settings_post,
  user_settings,
  reconcile,
  missing_orders,
  command,
  panic_close,
  version_trigger,
  credentials,
  shutdown,
  version_status,
  engine_stats,
  version_update_result,
  delete_order,
};

Route match_route(std::string_view method, std::string_view path);

// A short name of the route, for tests and the benchmark's output.
std::string_view route_name(Route route);

}  // namespace quorvel::core::local_api
