// The strict price rule: an automatic buy stays below, and an automatic sell above, the last
// realized trade and the live price by margins that widen with the portfolio's leverage.

import { baseSymbol, isBuyWord, isSellWord } from "../symbols";
import { type RiskContext, rangedSetting, storedNumber, warn } from "./context";
import { type ManualOrdersManager, checkManualOrderBoundaryViolation } from "./manual";

const BASE_MARGIN = 0.004;

export function computeStrictRuleMargins(
  balance: number,
  net: number,
  slPower: number = 5,
): { buyMargin: number; sellMargin: number } {
  const margins = { buyMargin: BASE_MARGIN, sellMargin: BASE_MARGIN };
  if (!(balance > 0)) return margins;
  const r = Math.abs(net) / balance;
  if (!(r > 0.1)) return margins;
  const power = Number.isFinite(slPower) ? Math.min(9, Math.max(1, slPower)) : 5;
  const A = 1 + (0.3 * (power - 5)) / 4;
  const d = Math.min(0.076, Math.max(0, 0.004 + (r - 0.1) * 0.01));
  const m = Math.min(0.12, Math.max(0.004, d * A));
  if (net > 0) margins.buyMargin = m;
  else if (net < 0) margins.sellMargin = m;
  return margins;
}

interface RealizedEntry {
  price?: number;
  side?: "BUY" | "SELL";
  time?: number;
  buyPrice?: number;
  buyTime?: number;
  sellPrice?: number;
  sellTime?: number;
}

/** The last realized trades by base symbol, one map for real and one for paper trading. */
export class RealizedTradeStore {
  private real = new Map<string, RealizedEntry>();
  private paper = new Map<string, RealizedEntry>();

  constructor(private readonly ctx: RiskContext) {}

  private paperMode(): boolean {
    return this.ctx.isPaperTrading?.() === true || this.ctx.storage.getItem("paper_trading_mode") === "true";
  }

  private keys(base: string) {
    const p = this.paperMode() ? "paper_" : "";
    return {
      last: `trade_last_realized_${p}${base}`,
      side: `trade_last_realized_${p}side_${base}`,
      buy: `trade_last_buy_${p}${base}`,
      sell: `trade_last_sell_${p}${base}`,
    };
  }

  saveRealizedTradePrice(symbol: string, side: string, price: number, time?: number): void {
    const base = baseSymbol(symbol);
    if (!base || !(price > 0) || !Number.isFinite(price)) return;
    const at = time ?? this.ctx.now();
    const map = this.paperMode() ? this.paper : this.real;
    const entry = map.get(base) ?? {};
    const s: "BUY" | "SELL" = isBuyWord(side) ? "BUY" : "SELL";
    const keys = this.keys(base);
    const write = (k: string, v: string) => {
      try {
        this.ctx.storage.setItem(k, v);
      } catch (error) {
        warn(this.ctx, "[saveRealizedTradePrice] storage write failed:", error);
      }
    };
    if (entry.time === undefined || at >= entry.time) {
      entry.price = price;
      entry.side = s;
      entry.time = at;
      write(keys.last, String(price));
      write(keys.side, s);
    }
    if (s === "BUY" && (entry.buyTime === undefined || at >= entry.buyTime)) {
      entry.buyPrice = price;
      entry.buyTime = at;
      write(keys.buy, String(price));
    }
    if (s === "SELL" && (entry.sellTime === undefined || at >= entry.sellTime)) {
      entry.sellPrice = price;
      entry.sellTime = at;
      write(keys.sell, String(price));
    }
    map.set(base, entry);
  }

  getLastRealizedTradeDetails(symbol: string): { price: number | null; side: "BUY" | "SELL" | null } {
    const base = baseSymbol(symbol);
    if (!base) return { price: null, side: null };
    const entry = (this.paperMode() ? this.paper : this.real).get(base);
    if (entry?.price !== undefined) return { price: entry.price, side: entry.side ?? null };
    const keys = this.keys(base);
    const price = storedNumber(this.ctx, keys.last);
    const side = this.ctx.storage.getItem(keys.side);
    return {
      price: price !== undefined && price > 0 ? price : null,
      side: side === "BUY" || side === "SELL" ? side : null,
    };
  }
}

export interface StrictBoundaries {
  maxBuyLimit: number | null;
  minSellLimit: number | null;
  lastRealizedPrice: number | null;
  buyMargin: number;
  sellMargin: number;
}

export function getStrictRuleBoundaries(
  ctx: RiskContext,
  trades: RealizedTradeStore,
  symbol: string,
  side: string,
  refPrice?: number,
  balance?: number,
  net?: number,
): StrictBoundaries {
  const none = { maxBuyLimit: null, minSellLimit: null, lastRealizedPrice: null };
  const base = baseSymbol(symbol);
  if (!base) return { ...none, buyMargin: BASE_MARGIN, sellMargin: BASE_MARGIN };
  const s = isBuyWord(side) ? "BUY" : isSellWord(side) ? "SELL" : null;
  let B = balance ?? 0;
  let N = net ?? 0;
  if (!(B > 0) || N === 0) {
    const metrics = ctx.portfolioMetrics();
    B = metrics.totalBalance;
    N = metrics.signedNetPosition;
  }
  const margins = computeStrictRuleMargins(B, N, rangedSetting(ctx, "slPowerScale", 1, 9, 5));
  const last = trades.getLastRealizedTradeDetails(symbol);
  const m = last.price;
  const live = ctx.livePrice?.(symbol);
  const k = refPrice !== undefined && refPrice > 0 ? refPrice : live !== undefined && live > 0 ? live : null;
  if (m === null && k === null) return { ...none, ...margins };

  const buyCaps: number[] = [];
  const sellFloors: number[] = [];
  if (m !== null) {
    buyCaps.push(last.side === "SELL" ? 0.996 * m : 0.992 * m);
    sellFloors.push(last.side === "BUY" ? 1.004 * m : 1.008 * m);
  }
  if (k !== null) {
    buyCaps.push(k * (1 - margins.buyMargin));
    sellFloors.push(k * (1 + margins.sellMargin));
  }
  let lastRealizedPrice: number | null;
  if (m !== null && k !== null) lastRealizedPrice = s === "BUY" ? Math.min(m, k) : s === "SELL" ? Math.max(m, k) : k;
  else lastRealizedPrice = m ?? k;
  return {
    maxBuyLimit: Math.min(...buyCaps),
    minSellLimit: Math.max(...sellFloors),
    lastRealizedPrice,
    ...margins,
  };
}

export interface StrictPriceResult {
  adjustedPrice: number;
  wasClamped: boolean;
  limitPrice: number | null;
  lastRealizedPrice: number | null;
}

export function applyStrictPriceRule(
  ctx: RiskContext,
  trades: RealizedTradeStore,
  registry: ManualOrdersManager,
  symbol: string,
  side: string,
  price: number,
  decimals: number = 2,
  tickerPrice?: number,
  balance?: number,
  net?: number,
): StrictPriceResult {
  if (!symbol || !(price > 0) || !Number.isFinite(price))
    return { adjustedPrice: price, wasClamped: false, limitPrice: null, lastRealizedPrice: null };
  const buy = isBuyWord(side);
  const bounds = getStrictRuleBoundaries(ctx, trades, symbol, buy ? "BUY" : "SELL", tickerPrice, balance, net);
  const f = 10 ** decimals;
  let adjustedPrice = price;
  let wasClamped = false;
  let limitPrice: number | null = null;
  if (buy && bounds.maxBuyLimit !== null) {
    limitPrice = Math.floor(bounds.maxBuyLimit * f + 1e-12) / f;
    if (adjustedPrice > limitPrice + 0.000001) {
      adjustedPrice = limitPrice;
      wasClamped = true;
    }
  } else if (!buy && bounds.minSellLimit !== null) {
    limitPrice = Math.ceil(bounds.minSellLimit * f - 1e-12) / f;
    if (adjustedPrice < limitPrice - 0.000001) {
      adjustedPrice = limitPrice;
      wasClamped = true;
    }
  }
  try {
    const manual = checkManualOrderBoundaryViolation(ctx, registry, symbol, buy ? "BUY" : "SELL", adjustedPrice);
    if (manual.closestManualOrder) {
      const g = manual.closestManualPrice as number;
      const T = manual.allowedBoundaryPrice ?? (buy ? 0.99 * g : 1.01 * g);
      limitPrice = limitPrice === null ? T : buy ? Math.min(limitPrice, T) : Math.max(limitPrice, T);
      if (manual.isViolated) {
        adjustedPrice = T;
        wasClamped = true;
      }
    }
  } catch (error) {
    warn(ctx, "[applyStrictPriceRule] Manual boundary check error:", error);
  }
  return { adjustedPrice, wasClamped, limitPrice, lastRealizedPrice: bounds.lastRealizedPrice };
}
