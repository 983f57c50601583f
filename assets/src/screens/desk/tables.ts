// Sorting and totals of the desk's tables: pure, so the numbers a trader reads are tested.
import { currentLang } from "../../i18n";
import { formatForField, formatNumber } from "../../rules/numbers";
import type { OpenOrder, Position, Trade } from "./data";

export type SortDir = "asc" | "desc";
export interface SortState<K extends string> {
  column: K;
  dir: SortDir;
}

/** Clicking a column: the same column flips the direction, another starts descending (numbers) or ascending (text). */
export function nextSort<K extends string>(current: SortState<K>, key: K, textKeys: readonly K[]): SortState<K> {
  if (current.column === key) return { column: key, dir: current.dir === "asc" ? "desc" : "asc" };
  return { column: key, dir: textKeys.includes(key) ? "asc" : "desc" };
}

/** A stable sort by one member; text compares without case, numbers as numbers. */
export function sortRows<T, K extends keyof T & string>(rows: readonly T[], sort: SortState<K>): T[] {
  const sign = sort.dir === "asc" ? 1 : -1;
  return rows
    .map((row, index) => ({ row, index }))
    .sort((a, b) => {
      const x = a.row[sort.column];
      const y = b.row[sort.column];
      let c: number;
      if (typeof x === "number" && typeof y === "number") c = x - y;
      else c = String(x).localeCompare(String(y), "en", { sensitivity: "base", numeric: true });
      return c !== 0 ? sign * c : a.index - b.index;
    })
    .map((e) => e.row);
}

export interface OrderTotals {
  count: number;
  buyCount: number;
  sellCount: number;
  buyNotional: number;
  sellNotional: number;
}

export function orderTotals(orders: readonly OpenOrder[]): OrderTotals {
  const t: OrderTotals = { count: orders.length, buyCount: 0, sellCount: 0, buyNotional: 0, sellNotional: 0 };
  for (const o of orders) {
    if (o.side === "BUY") { t.buyCount++; t.buyNotional += o.notional; }
    else if (o.side === "SELL") { t.sellCount++; t.sellNotional += o.notional; }
  }
  return t;
}

export interface PositionTotals {
  count: number;
  notional: number;
  unrealizedPnl: number;
}

export function positionTotals(positions: readonly Position[]): PositionTotals {
  let notional = 0;
  let pnl = 0;
  for (const p of positions) { notional += p.notional; pnl += p.unrealizedPnl; }
  return { count: positions.length, notional, unrealizedPnl: pnl };
}

export interface TradeStats {
  count: number;
  buyCount: number;
  sellCount: number;
  buyQuote: number;
  sellQuote: number;
  buyQty: number;
  sellQty: number;
  avgBuyPrice: number;
  avgSellPrice: number;
  commission: number;
  makerShare: number;  // 0..1
}

/** Statistics of executed trades; average prices are volume-weighted, 0 without trades of that side. */
export function tradeStats(trades: readonly Trade[]): TradeStats {
  const s: TradeStats = {
    count: trades.length, buyCount: 0, sellCount: 0, buyQuote: 0, sellQuote: 0, buyQty: 0, sellQty: 0,
    avgBuyPrice: 0, avgSellPrice: 0, commission: 0, makerShare: 0,
  };
  let makers = 0;
  for (const t of trades) {
    if (t.side === "BUY") { s.buyCount++; s.buyQuote += t.quote; s.buyQty += t.quantity; }
    else if (t.side === "SELL") { s.sellCount++; s.sellQuote += t.quote; s.sellQty += t.quantity; }
    s.commission += t.commission;
    if (t.maker) makers++;
  }
  s.avgBuyPrice = s.buyQty > 0 ? s.buyQuote / s.buyQty : 0;
  s.avgSellPrice = s.sellQty > 0 ? s.sellQuote / s.sellQty : 0;
  s.makerShare = trades.length > 0 ? makers / trades.length : 0;
  return s;
}

// ---- number formats (tabular figures in the view) ------------------------------------------

/** A figure in the page language's format (the desk's fields read the same format back). */
export function fmt(value: number, decimals = 2): string {
  return formatNumber(value, currentLang.value, decimals);
}

/** How many decimals a price needs to show (at least 2, at most 8; 2 for what is no price). */
export function priceDecimals(value: number): number {
  const abs = Math.abs(value);
  if (!Number.isFinite(abs) || abs === 0) return 2;
  return abs >= 1000 ? 2 : abs >= 1 ? 4 : Math.min(8, Math.max(2, 2 - Math.floor(Math.log10(abs)) + 3));
}

/** A price with as many decimals as it needs (at least 2, at most 8). */
export function fmtPrice(value: number): string {
  if (!Number.isFinite(value) || value === 0) return value === 0 ? "0.00" : "—";
  return fmt(value, priceDecimals(value));
}

export function fmtQty(value: number): string {
  if (!Number.isFinite(value)) return "—";
  return formatForField(value === 0 ? 0 : value, currentLang.value);
}

/** A dollar amount with its sign in front of the dollar: "-$129.58" (no sign on what prints as 0). */
export function fmtUsd(value: number, decimals = 2): string {
  const body = fmt(Math.abs(value), decimals);
  return `${value < 0 && /[1-9]/.test(body) ? "-" : ""}$${body}`;
}

export function fmtSigned(value: number, decimals = 2): string {
  return (value > 0 ? "+" : "") + fmt(value, decimals);
}

export function fmtTime(ms: number): string {
  if (!ms) return "—";
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
