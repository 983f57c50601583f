// What the interface does with an error of its views: a full storage is cleaned up quietly,
// anything else shows the recovery view, and the first such error of a session reloads once.

export const RECOVERY_TITLE = "Otomatik Kurtarma Modu (VDS 7/24)";

export function isStorageQuotaError(error: unknown): boolean {
  if (!error || typeof error !== "object") return typeof error === "string" && /quota/i.test(error);
  const e = error as { name?: unknown; message?: unknown };
  const name = typeof e.name === "string" ? e.name : "";
  const message = typeof e.message === "string" ? e.message : "";
  return name === "QuotaExceededError" || name === "NS_ERROR_DOM_QUOTA_REACHED" || name.includes("Quota")
    || message.toLowerCase().includes("quota");
}

// The cache keys the purge may drop, and the fragments that keep a key whatever it holds.
export const PURGEABLE_PARTS = [
  "tooltip_cached_data", "klines_", "futures_orders_data", "asset_percentages", "last_filled_order_times",
  "quorvel_onchain_alerts", "_asset_pos_amount", "_header_price", "_header_price_ts", "_price_change_24h", "btc_price",
  "bnb_price", "eth_price", "total_position_amount_central", "quorvel_portfolio_holdings", "price_calculation_logs",
  "quorvel_opportunity_notifications_log", "tradeHistory:snapshot:", "asset_proximity_", "chart_",
] as const;

export const PROTECTED_PARTS = [
  "binance_", "usercode", "quorvel_credentials", "quorvel_auth", "quorvel-app-store", "gridbotsessions",
  "selectedgridbotsession", "grid_session_statuses", "loggedinuser", "usercredentials", "vps_", "session_", "auth_",
  "credentials_", "pwa_", "device_id",
] as const;

/** Drops the cache keys, largest value first; returns the keys removed. */
export function purgeStorageCaches(storage: Storage): string[] {
  const found: Array<{ key: string; size: number }> = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null) continue;
    const lower = key.toLowerCase();
    if (!PURGEABLE_PARTS.some((p) => key.includes(p))) continue;
    if (PROTECTED_PARTS.some((p) => lower.includes(p))) continue;
    found.push({ key, size: (storage.getItem(key) ?? "").length });
  }
  found.sort((a, b) => b.size - a.size);
  for (const { key } of found) storage.removeItem(key);
  return found.map((f) => f.key);
}

/** The first non-quota error of a session reloads the page once, marked in `eb_auto_purged`. */
export function shouldAutoRecover(session: Storage): boolean {
  if (session.getItem("eb_auto_purged") === "true") return false;
  session.setItem("eb_auto_purged", "true");
  return true;
}
