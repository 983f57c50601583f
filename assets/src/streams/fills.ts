// Fill processing of the account's order updates: a FILLED update becomes one trade record in
// the trade caches and one set of page events. The stream can repeat an update, so the last
// (market, symbol, fill time, order id) is remembered and a repeat is ignored.
import type { Clock, KeyValueStore, PageEvents } from "../rules/traffic/ports";
import { baseOf, normalSymbol } from "./page";

export const TRADE_CACHE_HOURS = 672;
export const TRADE_CACHE_MAX = 1000;
export const EXECUTED_MAX = 2000;
export const EXECUTED_PER_SYMBOL_MAX = 1000;

export interface TradeRecord {
  symbol: string;
  order_id: string;
  orderId: string;
  clientOrderId: string;
  client_order_id: string;
  c: string;
  side: "BUY" | "SELL";
  quantity: number;
  price: number;
  quote_qty: number;
  commission: number;
  commission_asset: string;
  time: number;
  is_buyer: boolean;
  is_maker: boolean;
  trade_count: number;
}

interface SymbolTrades {
  trades: TradeRecord[];
  avgBuyPrice: number;
  avgSellPrice: number;
  updatedAt: number;
}

export interface FillHooks {
  /** The last realized trade price and side of the symbol (the order modules read it). */
  setLastRealizedTrade?(symbol: string, price: number, side: "BUY" | "SELL"): void;
  /** The sideways detector counts the fill. */
  countFill?(symbol: string): void;
}

const first = (p: Record<string, unknown>, keys: string[]): number | null => {
  for (const k of keys) {
    const v = p[k];
    const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
    if (Number.isFinite(n) && n !== 0) return n;
  }
  return null;
};

const textOf = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

function readJson<T>(store: KeyValueStore, key: string, fallback: T): T {
  try {
    const raw = store.getItem(key);
    return raw ? (JSON.parse(raw) as T) : fallback;
  } catch {
    return fallback;
  }
}

const sameTrade = (a: TradeRecord, b: TradeRecord) => a.orderId === b.orderId && a.time === b.time && a.symbol === b.symbol;

function withTrade(list: TradeRecord[], trade: TradeRecord, max: number): TradeRecord[] {
  const rest = list.filter((t) => !sameTrade(t, trade));
  return [trade, ...rest].sort((a, b) => b.time - a.time).slice(0, max);
}

export class FillProcessor {
  readonly executed: TradeRecord[] = [];
  private lastKey: string | null = null;
  // The caches are large JSON texts: a text that has not changed since this processor wrote
  // or read it is not parsed again.
  private parsed = new Map<string, { raw: string; value: unknown }>();

  constructor(
    private readonly clock: Clock,
    private readonly store: KeyValueStore,
    private readonly pageEvent: PageEvents,
    private readonly hooks: FillHooks = {},
  ) {}

  /** Answers the trade when the update was a new fill. */
  process(update: Record<string, unknown>): TradeRecord | null {
    const status = textOf(update.orderStatus ?? update.status);
    if (status !== "FILLED") return null;
    const marketType = update.marketType === "spot" ? "spot" : "futures";
    const symbol = normalSymbol(textOf(update.symbol));
    if (!symbol) return null;
    const cleanSymbol = baseOf(symbol);
    let time = first(update, ["orderTradeTime", "transactionTime", "timestamp"]) ?? this.clock.now();
    if (time < 1e12) time *= 1000;
    const orderId = textOf(update.orderId);
    const key = `${marketType}|${symbol}|${time}|${orderId}`;
    if (key === this.lastKey) return null;
    this.lastKey = key;

    const price = first(update, ["lastFilledPrice", "price", "avgPrice", "originalPrice"]) ?? 0;
    const quantity = first(update, ["cumulativeFilledQty", "lastFilledQty", "originalQuantity", "quantity"]) ?? 0;
    const sideText = textOf(update.side).toUpperCase();
    const side = sideText.includes("BUY") || sideText.includes("ALIŞ") || sideText.includes("ALIS") ? "BUY" : "SELL";

    this.stampTimes(symbol, cleanSymbol, time);
    if (price > 0) {
      this.hooks.setLastRealizedTrade?.(symbol, price, side);
      this.hooks.countFill?.(symbol);
    }

    const clientOrderId = textOf(update.clientOrderId ?? update.c);
    const trade: TradeRecord = {
      symbol, order_id: orderId, orderId, clientOrderId, client_order_id: clientOrderId, c: clientOrderId,
      side, quantity, price, quote_qty: price * quantity, commission: 0, commission_asset: "",
      time, is_buyer: side === "BUY", is_maker: false, trade_count: 1,
    };
    this.cacheTrade(`tooltip_cached_data_${marketType}`, trade);
    this.cacheTrade("tooltip_cached_data", trade);
    const kept = withTrade(this.executed, trade, EXECUTED_MAX);
    this.executed.splice(0, this.executed.length, ...kept);
    const perSymbolKey = `executed_trades_${symbol}`;
    const perSymbol = this.read<TradeRecord[]>(perSymbolKey, []);
    this.write(perSymbolKey, withTrade(Array.isArray(perSymbol) ? perSymbol : [], trade, EXECUTED_PER_SYMBOL_MAX));

    this.pageEvent("orderFilled", {
      marketType, symbol, cleanSymbol, price, side, orderId, filledQuantity: quantity, filledTime: time, trade,
    });
    this.pageEvent("executed_trades_updated", { symbol, cleanSymbol, marketType, trade });
    this.pageEvent("tooltipCachedDataUpdated");
    this.pageEvent("refreshFilledOrders", { symbol, cleanSymbol, marketType });
    this.pageEvent("filledOrderDetected", { symbol, cleanSymbol, marketType, orderData: update });
    return trade;
  }

  private stampTimes(symbol: string, cleanSymbol: string, time: number): void {
    const times = readJson<Record<string, number>>(this.store, "last_filled_order_times", {});
    for (const s of [symbol, cleanSymbol]) if (!(times[s] >= time)) times[s] = time;
    this.store.setItem("last_filled_order_times", JSON.stringify(times));
    const fresh = Number(this.store.getItem("freshness_last_filled_at") ?? "0");
    this.store.setItem("freshness_last_filled_at", String(Math.max(Number.isFinite(fresh) ? fresh : 0, time)));
  }

  private cacheTrade(key: string, trade: TradeRecord): void {
    const cache = this.read<Record<string, SymbolTrades>>(key, {});
    const now = this.clock.now();
    const oldest = now - TRADE_CACHE_HOURS * 3600_000;
    const held = Array.isArray(cache[trade.symbol]?.trades) ? cache[trade.symbol].trades : [];
    const trades = withTrade(held, trade, TRADE_CACHE_MAX).filter((t) => t.time >= oldest);
    const mean = (side: "BUY" | "SELL") => {
      const of = trades.filter((t) => t.side === side && t.price > 0);
      return of.length > 0 ? of.reduce((s, t) => s + t.price, 0) / of.length : 0;
    };
    cache[trade.symbol] = { trades, avgBuyPrice: mean("BUY"), avgSellPrice: mean("SELL"), updatedAt: now };
    this.write(key, cache);
  }

  private read<T>(key: string, fallback: T): T {
    const raw = this.store.getItem(key);
    if (raw === null) return fallback;
    const held = this.parsed.get(key);
    if (held && held.raw === raw) return held.value as T;
    try {
      const value = JSON.parse(raw) as T;
      return value && typeof value === "object" ? value : fallback;
    } catch {
      return fallback;
    }
  }

  private write(key: string, value: unknown): void {
    const raw = JSON.stringify(value);
    this.store.setItem(key, raw);
    this.parsed.set(key, { raw, value });
  }
}
