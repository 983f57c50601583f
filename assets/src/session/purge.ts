// Removing the previous user's trade and order caches when another user takes the page, a new
// account is made or the paper account is reset: nothing of one user may show up for the next.

export const PURGED_LOCAL_KEYS = [
  "tooltip_cached_data", "tooltip_cached_data_futures", "tooltip_cached_data_spot", "tooltip_cached_data_paper",
  "quorvel_cached_executed_orders", "session_cached_executed_orders", "quorvel_paper_trades", "virtual_trades",
  "quorvel_discovered_symbols", "quorvel_checked_symbols", "quorvel_nonchecked_symbols", "quorvel_traded_symbols",
  "pwa_checked_symbols", "pwa_nonchecked_symbols", "pwa_traded_symbols", "pwa_positions", "futures_positions",
  "futures_orders_data", "futures_positions_map", "futures_positions_snapshot", "header_total_balance",
  "header_net_position_value", "quorvel_portfolio_symbols", "quorvel_portfolio_holdings",
  "total_position_amount_central", "quorvel_cached_futures_balance", "quorvel_cached_spot_balance",
  "quorvel_balance_history_24h", "vds_asset_stats", "asset_percentages", "grid_session_statuses",
  "grid_last_trade_prices", "grid_last_trade_directions", "tradeFreshnessMap", "quorvel_user_binance_trx",
  "binance_trx", "paper_trading_mode", "is_paper_trading_mode", "quorvel_device_id", "quorvel_permanent_device_id",
  "last_filled_order_times", "last_filled_order_time", "quorvel_last_filled_order_time",
] as const;

export const PURGED_PREFIXES = [
  "binance_user_trades_", "executed_trades_", "executed_orders_", "trade_guard_", "tradeHistory:snapshot:",
  "quorvel_cached_executed_orders_", "manual_close_orders_", "filled_order_stats_", "skip_asset_",
  "user_active_assets_", "quorvel_indicators_", "chart_window_symbols_",
] as const;

export const PURGED_SUFFIXES = [
  "_net_position", "_long_qty", "_short_qty", "_long_entry_price", "_short_entry_price", "_grid_pos",
  "_last_price", "_header_price", "_asset_pos_amount",
] as const;

export const PURGED_SESSION_KEYS = ["session_cached_executed_orders", "quorvel_launcher_auth_data"] as const;

/** Whether a local-storage key belongs to the previous user's caches. */
export function isUserCacheKey(key: string): boolean {
  return (PURGED_LOCAL_KEYS as readonly string[]).includes(key)
    || PURGED_PREFIXES.some((p) => key.startsWith(p))
    || PURGED_SUFFIXES.some((s) => key.endsWith(s));
}

function keysOf(storage: Storage): string[] {
  const out: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) out.push(key);
  }
  return out;
}

/** What the purge clears in memory: the page's order, trade, statistics and tracked-asset lists. */
export interface InMemoryCaches {
  clearTradesAndOrders(): void;
  clearTrackedAssets(): void;
}

/** Removes the previous user's caches; returns the local keys removed. */
export function purgeUserTradeAndOrderCaches(local: Storage, session: Storage | undefined,
                                             memory?: InMemoryCaches): string[] {
  const removed = keysOf(local).filter(isUserCacheKey);
  for (const key of removed) local.removeItem(key);
  if (session) for (const key of PURGED_SESSION_KEYS) session.removeItem(key);
  memory?.clearTradesAndOrders();
  memory?.clearTrackedAssets();
  return removed;
}

/** A sign-in for another user than the last one purges first. */
export function isUserChange(local: Storage, userCode: string): boolean {
  const last = local.getItem("last_user_code");
  return last !== null && last !== "" && last.toUpperCase() !== userCode.toUpperCase();
}
