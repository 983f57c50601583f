// Sizing of the orders the interface places itself: the per-order volume cap, flooring to the
// symbol's step, the live position read from the page's caches and the unified quantity.

import { baseSymbol, isBuyWord, normalizeSymbol, readJson, readNumber, round, sameSymbol } from "../symbols";
import { type RiskContext, type Row, rangedSetting, storedNumber, warn } from "./context";

const DEFAULT_CAP = 50;
const LEVERAGE_FACTORS = [1, 2 / 3, 1 / 2, 1 / 3, 1 / 4, 1 / 5, 1 / 6, 1 / 8];
export const MIN_ORDER_VALUE = 5.1;

function capFrom(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value >= 10 && value <= 1000 ? value : undefined;
}

function leverageIndex(ratio: number): number {
  const bounds = [0.5, 1, 2, 3, 4, 5, 6];
  const i = bounds.findIndex((b) => ratio < b);
  return i === -1 ? 7 : i;
}

/** The funding rate of the cache: the mean of BTC's and ETH's when both are non-zero. */
export function cachedFundingRate(ctx: RiskContext): number {
  const cache = readJson(ctx.storage, "quorvel_funding_rates_cache") as Record<string, { rate?: unknown }> | undefined;
  if (!cache || typeof cache !== "object") return 0;
  const rateOf = (a: string, b: string) => {
    const v = readNumber((cache[a] ?? cache[b])?.rate);
    return Number.isFinite(v) ? v : 0;
  };
  const btc = rateOf("BTCUSDT", "BTC");
  const eth = rateOf("ETHUSDT", "ETH");
  if (btc !== 0 && eth !== 0) return (btc + eth) / 2;
  return btc !== 0 ? btc : eth;
}

export function getUpperVolumeLimitPerOrder(ctx: RiskContext, side: string): number {
  let cap = DEFAULT_CAP;
  try {
    const buy = isBuyWord(side);
    const key = buy ? "upperVolumeLimitPerBuyOrder" : "upperVolumeLimitPerOrder";
    const text = ctx.storage.getItem(key);
    if (text !== null) {
      const v = parseInt(text, 10);
      if (v >= 10 && v <= 1000) cap = v;
    } else {
      const params = ctx.tradingParams?.() ?? {};
      const own = ctx.isPaperTrading?.() ? params.paper : params.real;
      cap = capFrom(own?.[key]) ?? capFrom(params.general?.[key]) ?? DEFAULT_CAP;
    }
    try {
      const { totalBalance: B, signedNetPosition: N } = ctx.portfolioMetrics();
      if (!(B > 0) || !(Math.abs(N) > 5) || (N > 0) !== buy) return cap;
      let index = leverageIndex(Math.abs(N) / B);
      const F = cachedFundingRate(ctx);
      if (((N > 5 && F >= 0.0001) || (N < -5 && F <= -0.0001)) && index >= 1) index = Math.min(7, index + 1);
      const factor = LEVERAGE_FACTORS[index];
      if (factor === 1) return cap;
      const D = cap * factor;
      return D >= 15 ? Math.max(15, Math.round(D / 5) * 5) : Math.max(MIN_ORDER_VALUE, round(D, 1));
    } catch (error) {
      warn(ctx, "getUpperVolumeLimitPerOrder metric calculation error:", error);
      return cap;
    }
  } catch (error) {
    warn(ctx, "getUpperVolumeLimitPerOrder read error:", error);
    return DEFAULT_CAP;
  }
}

/** The decimals a step size stands for. */
export function stepDecimals(step: number): number {
  if (!(Number.isFinite(step) && step > 0) || step >= 1) return 0;
  const text = String(step);
  const exp = /e-(\d+)$/.exec(text);
  if (exp) return Number(exp[1]);
  const r = Math.round(-Math.log10(step));
  if (r >= 1 && r <= 8) return r;
  const dot = text.indexOf(".");
  return dot === -1 ? 0 : text.length - dot - 1;
}

export function formatQuantityWithStepSize(ctx: RiskContext, quantity: number, symbol: string, stepSize?: number): number {
  if (!(typeof quantity === "number" && Number.isFinite(quantity) && quantity > 0)) return 0;
  const record = ctx.precision?.(String(symbol ?? "").trim().toUpperCase());
  const step = typeof stepSize === "number" && stepSize > 0 ? stepSize : record?.stepSize;
  if (typeof step === "number" && step > 0) {
    const q = quantity / step;
    if (!Number.isFinite(q)) return quantity;
    const floored = Math.floor(q + 1e-12) * step;
    const d = stepDecimals(step);
    return d > 0 ? round(floored, d) : floored;
  }
  const k = record?.stepDecimals ?? 3;
  return Math.floor(quantity * 10 ** k + 1e-12) / 10 ** k;
}

function qtyField(entry: Row | undefined, side: "long" | "short"): number {
  if (!entry) return 0;
  const v = readNumber(side === "long" ? entry.long_qty ?? entry.longQty : entry.short_qty ?? entry.shortQty);
  return Number.isFinite(v) ? v : 0;
}

/** The live long or short quantity: the first cache that knows a non-zero one answers. */
export function getLivePositionQty(ctx: RiskContext, symbol: string, side: "long" | "short"): number {
  const sym = normalizeSymbol(symbol);
  const base = baseSymbol(sym);
  const fromList = (list: unknown) =>
    Array.isArray(list) ? qtyField((list as Row[]).find((e) => e && sameSymbol(e.symbol, sym)), side) : 0;
  const sources: Array<() => number> = [
    () => fromList(ctx.futuresPositions?.()),
    () => fromList(readJson(ctx.storage, "futures_positions_snapshot")),
    () => {
      const map = readJson(ctx.storage, "futures_positions_map") as Record<string, Row> | undefined;
      if (!map || typeof map !== "object") return 0;
      return qtyField(map[sym], side) || qtyField(map[base], side);
    },
    () => (storedNumber(ctx, `${sym}_${side}_qty`) ?? 0) || (storedNumber(ctx, `${base}_${side}_qty`) ?? 0),
  ];
  for (const source of sources) {
    try {
      const v = source();
      if (v !== 0 && Number.isFinite(v)) return Math.abs(v);
    } catch {
      // an unreadable source is skipped
    }
  }
  return 0;
}

export interface UnifiedQtyResult {
  finalQty: number;
  globalMultiplier: number;
  assetMultiplier: number;
}

const REDUCE_PAIRS: Array<[below: number, s: number, k: number, share: number]> = [
  [2, 1.4, 0.1, 1 / 2],
  [3, 1.8, 0.12, 1 / 3],
  [4, 2.2, 0.14, 1 / 4],
  [5, 2.6, 0.16, 1 / 5],
  [6, 3.0, 0.18, 1 / 6],
  [Infinity, 3.5, 0.2, 1 / 8],
];

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

export async function calculateUnifiedOrderQty(
  ctx: RiskContext,
  symbolIn: string,
  direction: string,
  baseQty: number,
  price: number,
): Promise<UnifiedQtyResult> {
  const symbol = String(symbolIn ?? "").trim().toUpperCase();
  const buy = isBuyWord(direction);
  const globalMultiplier = 1;
  // Nothing to size: a quantity that is not a positive number never becomes an order.
  if (!(Number.isFinite(baseQty) && baseQty > 0)) return { finalQty: 0, globalMultiplier, assetMultiplier: 1 };
  if (!Number.isFinite(price)) price = 0;
  let assetMultiplier = 1;
  let e = 0;
  let reducing = false;
  const { totalBalance: B, signedNetPosition: N } = ctx.portfolioMetrics();
  if (B > 0) {
    try {
      const net = ctx.storage.getItem(`${symbol}_net_position`);
      if (net !== null) {
        const v = Number(net);
        e = Number.isFinite(v) ? v : 0;
      } else {
        e = (storedNumber(ctx, `${symbol}_long_qty`) ?? 0) - (storedNumber(ctx, `${symbol}_short_qty`) ?? 0) + (storedNumber(ctx, `${symbol}_grid_pos`) ?? 0);
      }
      let n = N;
      if (N === 0 && e !== 0) n = e * (price > 0 ? price : 1);
      reducing =
        (n < -10 && buy) || (n > 10 && !buy) || (n >= -10 && n <= 10 && ((e < -0.0001 && buy) || (e > 0.0001 && !buy)));
      if (reducing) {
        const W = rangedSetting(ctx, "assetPositionWeightScale", 1, 10, 9);
        const o = clamp((W - 1) / 8, 0, 1);
        const S = rangedSetting(ctx, "slPowerScale", 1, 9, 5);
        const x = 1 + (0.35 * (S - 5)) / 4;
        const t = Math.abs(n) / B;
        const y =
          t < 0.5 ? 0.3 + 0.7 * clamp(1 - t / 0.5, 0, 1) : t < 1 ? 0.3 : t < 2 ? 0.55 : t < 3 ? 0.8 : t < 6 ? 1 : 1.15;
        const F = Math.max(1, y);
        assetMultiplier = Math.max(y, Math.min(F, y + (F - y) * o ** 1.4));
        if (t >= 1 && price > 0) {
          const [, s, k, share] = REDUCE_PAIRS.find(([below]) => t < below) as (typeof REDUCE_PAIRS)[number];
          const A = 1 + (s - 1) * x;
          const E = clamp(k * x, 0.1, 0.35);
          const M = Math.max(MIN_ORDER_VALUE / price, baseQty * share);
          if (baseQty > 0) {
            assetMultiplier = Math.max(assetMultiplier, (M * A) / baseQty);
            if (e !== 0)
              assetMultiplier = Math.min(Math.abs(e) / baseQty, Math.max(assetMultiplier, (Math.abs(e) * E) / baseQty));
          }
        }
      } else {
        try {
          const state = await ctx.sidewaysState?.(symbol);
          if (state?.isSideways && state.sidewaysIntensity > 0) {
            assetMultiplier = Math.max(0.4, 1 - 0.6 * state.sidewaysIntensity);
            ctx.info?.(
              `📊 [SIDEWAYS QTY REDUCTION] ${symbol} ${direction} (birikim yönü): sidewaysQtyMult=${assetMultiplier.toFixed(4)}, intensity=${state.sidewaysIntensity.toFixed(3)}, duration=${(state.durationSeconds ?? 0).toFixed(0)}s`,
            );
          }
        } catch (error) {
          warn(ctx, "[SIDEWAYS QTY REDUCTION] Error:", error);
          assetMultiplier = 1;
        }
      }
    } catch (error) {
      warn(ctx, "Quantity risk adjustment error:", error);
    }
  }
  let finalQty = baseQty * globalMultiplier * assetMultiplier;
  if (reducing) {
    finalQty = Math.max(finalQty, 0.3 * baseQty);
    if (e !== 0) finalQty = Math.max(finalQty, 0.1 * Math.abs(e));
  }
  if (price > 0 && finalQty * price < MIN_ORDER_VALUE) finalQty = MIN_ORDER_VALUE / price;
  ctx.info?.(
    `ℹ️ Qty Scaling [${symbol} ${direction}]: base=${baseQty.toFixed(5)}, final=${finalQty.toFixed(5)}, globalMult=${globalMultiplier.toFixed(4)}, assetMult=${assetMultiplier.toFixed(4)}`,
  );
  return { finalQty, globalMultiplier, assetMultiplier };
}
