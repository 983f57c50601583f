// After a fill the five price-weighting parameters start again from their post-fill values.
import { orderUpdateStatus, type OrderUpdatePayload } from "../bridge/events";

export const FILL_RESET_VALUES = {
  hybridPriceMargin: 60,
  last1000TradesWeightInPrice: 70,
  safetyMarginMinProfitRate: 80,
  assetPositionWeightScale: 9,
  bullBearMarketScale: 6,
} as const;

export type FillResetParams = { -readonly [K in keyof typeof FILL_RESET_VALUES]: number };

/** Applies the reset for an `order-update`; returns the new values, or null when it was no fill. */
export function applyFillReset(update: unknown, local: Storage, now: number): FillResetParams | null {
  if (!update || typeof update !== "object") return null;
  if (orderUpdateStatus(update as OrderUpdatePayload) !== "FILLED") return null;
  local.setItem("last_filled_order_time", String(now));
  for (const [key, value] of Object.entries(FILL_RESET_VALUES)) local.setItem(key, String(value));
  return { ...FILL_RESET_VALUES };
}
