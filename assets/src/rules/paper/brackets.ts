// Maintenance brackets and the cross-margin liquidation estimate of the paper account. The
// tables follow the exchange's USDT-margined tiers for the bases the desk trades most.

import { baseSymbol } from "../symbols";

export interface Bracket {
  rate: number;
  amountOff: number;
}

type Tier = [below: number, rate: number, amountOff: number];

const BTC: Tier[] = [
  [50_000, 0.004, 0],
  [250_000, 0.005, 50],
  [1_000_000, 0.01, 1300],
  [5_000_000, 0.025, 16_300],
  [Infinity, 0.05, 141_300],
];
const ETH: Tier[] = [
  [10_000, 0.005, 0],
  [100_000, 0.0065, 15],
  [500_000, 0.01, 365],
  [2_000_000, 0.02, 5365],
  [Infinity, 0.05, 65_365],
];
const MAJOR: Tier[] = [
  [10_000, 0.005, 0],
  [50_000, 0.01, 50],
  [250_000, 0.025, 800],
  [Infinity, 0.05, 7050],
];
const OTHER: Tier[] = [
  [5000, 0.0065, 0],
  [25_000, 0.01, 17.5],
  [100_000, 0.025, 392.5],
  [Infinity, 0.05, 2892.5],
];
const MAJOR_BASES = new Set(["SOL", "BNB", "XRP", "DOGE", "ADA", "LINK", "LTC"]);

function tiersOf(symbol: string): Tier[] {
  const base = baseSymbol(symbol);
  if (base === "BTC") return BTC;
  if (base === "ETH") return ETH;
  return MAJOR_BASES.has(base) ? MAJOR : OTHER;
}

/** The bracket of a notional (USDT); a bound belongs to the tier above it. */
export function getSymbolBracket(symbol: string, notional: number): Bracket {
  const tiers = tiersOf(symbol);
  const tier = tiers.find(([below]) => notional < below) ?? tiers[tiers.length - 1];
  return { rate: tier[1], amountOff: tier[2] };
}

export function calculateSymbolMaintMargin(
  symbol: string,
  longQty: number,
  shortQty: number,
  price: number,
): number {
  if (!(price > 0)) return 0;
  let total = 0;
  for (const qty of [longQty, shortQty]) {
    if (!(qty > 0)) continue;
    const notional = qty * price;
    const b = getSymbolBracket(symbol, notional);
    total += Math.max(0, notional * b.rate - b.amountOff);
  }
  return total;
}

export interface LiquidationPosition {
  symbol: string;
  longQty: number;
  shortQty: number;
  longEntry: number;
  shortEntry: number;
}

export interface LiquidationInput {
  symbol: string;
  longQty: number;
  shortQty: number;
  longEntry: number;
  shortEntry: number;
  balance: number;
  positions: LiquidationPosition[];
  /** The current price of a symbol, 0 when unknown. */
  priceOf(symbol: string): number;
}

/** A quantity at or below this is nothing: the remainder binary fractions leave behind. */
export const DUST = 1e-8;

function unrealized(p: LiquidationPosition, price: number): number {
  let u = 0;
  if (p.longEntry > 0) u += p.longQty * (price - p.longEntry);
  if (p.shortEntry > 0) u += p.shortQty * (p.shortEntry - price);
  return u;
}

/** The price at which the account's equity meets the maintenance margin; 0 when there is none. */
export function calculateLiquidationPrice(input: LiquidationInput): number {
  const { symbol, longQty: L, shortQty: S } = input;
  const largerEntry = L >= S ? input.longEntry : input.shortEntry;
  let p0 = input.priceOf(symbol);
  if (!(p0 > 0)) p0 = largerEntry > 0 ? largerEntry : input.longEntry > 0 ? input.longEntry : input.shortEntry;
  if (!(p0 > 0) || (!(L > DUST) && !(S > DUST))) return 0;

  let U = 0;
  let K = 0;
  let M: number | undefined;
  for (const pos of input.positions) {
    if (pos.symbol === symbol) {
      U += unrealized(pos, p0);
      M = calculateSymbolMaintMargin(symbol, pos.longQty, pos.shortQty, p0);
      continue;
    }
    let price = input.priceOf(pos.symbol);
    if (!(price > 0)) price = pos.longQty >= pos.shortQty ? pos.longEntry : pos.shortEntry;
    U += unrealized(pos, price);
    K += calculateSymbolMaintMargin(pos.symbol, pos.longQty, pos.shortQty, price);
  }
  if (M === undefined) {
    U += unrealized({ symbol, longQty: L, shortQty: S, longEntry: input.longEntry, shortEntry: input.shortEntry }, p0);
    M = calculateSymbolMaintMargin(symbol, L, S, p0);
  }
  const E = Math.max(0, input.balance + U);
  if (E - K - M <= 0) return p0;

  let P = p0;
  let next = 0;
  for (let pass = 0; pass < 4; pass++) {
    const lb = L > DUST ? getSymbolBracket(symbol, L * P) : { rate: 0, amountOff: 0 };
    const sb = S > DUST ? getSymbolBracket(symbol, S * P) : { rate: 0, amountOff: 0 };
    const lq = L > DUST ? L : 0;
    const sq = S > DUST ? S : 0;
    const D = lq * lb.rate + sq * sb.rate + (sq - lq);
    if (Math.abs(D) < 1e-12) return 0;
    next = (E - K + lb.amountOff + sb.amountOff + (sq - lq) * p0) / D;
    if (!Number.isFinite(next) || !(next > 0)) return 0;
    if ((D < 0 && next >= p0) || (D > 0 && next <= p0)) return 0;
    if (Math.abs(next - P) <= p0 * 1e-10) break;
    P = next;
  }
  return next > 0 ? next : 0;
}
