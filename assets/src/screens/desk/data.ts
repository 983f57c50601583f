// What the desk shows and the port it reads it through. The port is small on purpose: the
// program's commands, the core's local API or a test double can all stand behind it.

export interface OpenOrder {
  orderId: string;
  symbol: string;
  side: "BUY" | "SELL" | string;
  type: string;
  price: number;
  quantity: number;
  filled: number;
  notional: number;
  positionSide: string;
  time: number;
  /** The id the placing side gave the order (the desk reads its own orders back by it). */
  clientOrderId?: string;
}

export interface Position {
  symbol: string;
  side: "LONG" | "SHORT" | "BOTH" | string;
  quantity: number;
  entryPrice: number;
  markPrice: number;
  /** Long plus short quantity, unsigned: what the value is taken of. */
  grossQuantity: number;
  notional: number;
  unrealizedPnl: number;
  leverage: number;
  liquidationPrice: number;
  /** A hedge account's long and short of one symbol in one row (side "BOTH"): each leg's size. */
  legs?: { long: number; short: number };
}

export interface Trade {
  id: string;
  symbol: string;
  side: string;
  price: number;
  quantity: number;
  quote: number;
  commission: number;
  commissionAsset: string;
  time: number;
  maker: boolean;
}

export interface Balance {
  marginBalance: number;
  walletBalance: number;
  availableBalance: number;
  unrealizedPnl: number;
}

export interface Candle {
  time: number;  // open time, ms
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export interface Ticker {
  symbol: string;
  price: number;
  changePercent: number;
  high: number;
  low: number;
  volume: number;
}

export interface GridSession {
  id: string;
  symbol: string;
  status: string;
  lower: number;
  upper: number;
  gridCount: number;
  triggers: number;
  pnl: number;
}

export interface TrackedAssets {
  checked: string[];
  nonchecked: string[];
  traded: string[];
}

export type Unsubscribe = () => void;

export interface DeskData {
  orders(): Promise<OpenOrder[]>;
  positions(): Promise<Position[]>;
  balance(): Promise<Balance | null>;
  trades(symbol: string): Promise<Trade[]>;
  klines(symbol: string, interval: string, limit: number): Promise<Candle[]>;
  gridSessions(): Promise<GridSession[]>;
  trackedAssets(): Promise<TrackedAssets>;
  onKlines(handler: (symbol: string, interval: string, candles: Candle[]) => void): Unsubscribe;
  onTicker(handler: (ticker: Ticker) => void): Unsubscribe;
  /** Tells the desk that orders or positions changed (account events); it reloads them. */
  onAccountChange(handler: () => void): Unsubscribe;
  /**
   * Whether the trades are read from a paper account on this machine, so a change of the
   * account reads them again too (an exchange's trade history is read only when asked for: it
   * is heavy and would hold the exchange's budget from the orders read).
   */
  tradesAreLocal?(): boolean;
}

// ---- reading the program's records -----------------------------------------------------------

type Rec = Record<string, unknown>;

export function num(v: unknown, fallback = 0): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : Number.NaN;
  return Number.isFinite(n) ? n : fallback;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" || typeof v === "bigint" ? String(v) : "";
}

function records(v: unknown): Rec[] {
  return Array.isArray(v) ? v.filter((x): x is Rec => Boolean(x) && typeof x === "object") : [];
}

export function readOrders(answer: unknown): OpenOrder[] {
  return records(answer).map((o) => {
    const price = num(o.price);
    const quantity = num(o.origQty ?? o.quantity);
    return {
      orderId: str(o.orderId ?? o.order_id),
      symbol: str(o.symbol),
      side: str(o.side).toUpperCase(),
      type: str(o.type),
      price,
      quantity,
      filled: num(o.executedQty),
      notional: price * quantity,
      positionSide: str(o.positionSide),
      time: num(o.time ?? o.updateTime),
      ...(str(o.clientOrderId ?? o.client_order_id) ? { clientOrderId: str(o.clientOrderId ?? o.client_order_id) } : {}),
    };
  });
}

/** A quantity this small is no position (the exchange lists every symbol, most at 0). */
export const OPEN_QUANTITY = 1e-9;

/** The rows that are positions: a long or short quantity held. */
export function openPositions(rows: readonly Position[]): Position[] {
  return rows.filter((p) => p.grossQuantity > OPEN_QUANTITY);
}

/** One row per position record, as the core lists them (a symbol's long and short in one). */
export function readPositions(answer: unknown): Position[] {
  return records(answer).map((p) => {
    if ("positionAmt" in p || "positionAmount" in p) {
      const amount = num(p.positionAmt ?? p.positionAmount);
      const mark = num(p.markPrice);
      // One-way mode answers positionSide "BOTH": the sign of the amount is the side ("BOTH"
      // here would read as a long and a short held together).
      const held = str(p.positionSide).toUpperCase();
      return {
        symbol: str(p.symbol),
        side: held === "LONG" || held === "SHORT" ? held : amount >= 0 ? "LONG" : "SHORT",
        quantity: amount,
        entryPrice: num(p.entryPrice),
        markPrice: mark,
        grossQuantity: Math.abs(amount),
        notional: Math.abs(amount) * mark,
        unrealizedPnl: num(p.unRealizedProfit ?? p.unrealizedProfit),
        leverage: num(p.leverage),
        liquidationPrice: num(p.liquidationPrice),
      };
    }
    const longQty = num(p.long_qty);
    const shortQty = Math.abs(num(p.short_qty));
    const net = longQty - shortQty;
    const mark = num(p.mark_price);
    const long = longQty >= shortQty;
    return {
      symbol: str(p.symbol),
      side: longQty > 0 && shortQty > 0 ? "BOTH" : long ? "LONG" : "SHORT",
      quantity: net,
      entryPrice: num(long ? p.long_entry_price : p.short_entry_price),
      markPrice: mark,
      grossQuantity: longQty + shortQty,
      notional: (longQty + shortQty) * mark,
      unrealizedPnl: num(p.long_unrealized_pnl) + num(p.short_unrealized_pnl),
      leverage: num(p.leverage),
      liquidationPrice: num(p.liquidation_price),
      ...(longQty > 0 && shortQty > 0 ? { legs: { long: longQty, short: shortQty } } : {}),
    };
  });
}

/**
 * A position priced at the last ticker when its record carries no mark price (the core's paper
 * records answer 0): the value from the ticker, and the profit from it when the record has none
 * and one entry price stands for the whole position.
 */
export function withLivePrice(p: Position, tickerPrice: number | undefined): Position {
  const single = p.side !== "BOTH" && p.entryPrice > 0;
  if (p.markPrice > 0) {
    // A record that answers a zero profit beside a mark away from its entry (a position the
    // account has not revalued yet): its profit from its own mark.
    if (p.unrealizedPnl === 0 && single && p.markPrice !== p.entryPrice) return { ...p, unrealizedPnl: (p.markPrice - p.entryPrice) * p.quantity };
    return p;
  }
  if (!tickerPrice || !Number.isFinite(tickerPrice) || tickerPrice <= 0) return p;
  return {
    ...p,
    markPrice: tickerPrice,
    notional: p.grossQuantity * tickerPrice,
    unrealizedPnl: p.unrealizedPnl !== 0 || !single ? p.unrealizedPnl : (tickerPrice - p.entryPrice) * p.quantity,
  };
}

export function readTrades(answer: unknown): Trade[] {
  return records(answer).map((t, i) => {
    const price = num(t.price);
    const quantity = num(t.quantity ?? t.qty);
    const buyer = t.is_buyer ?? t.isBuyer ?? t.buyer;
    return {
      id: str(t.id ?? t.order_id ?? t.orderId) || String(i),
      symbol: str(t.symbol),
      side: str(t.side).toUpperCase() || (buyer === true ? "BUY" : buyer === false ? "SELL" : ""),
      price,
      quantity,
      quote: num(t.quote_qty ?? t.quoteQty, price * quantity),
      commission: num(t.commission),
      commissionAsset: str(t.commission_asset ?? t.commissionAsset),
      time: num(t.time),
      maker: Boolean(t.is_maker ?? t.maker),
    };
  });
}

export function readBalance(answer: unknown): Balance | null {
  if (typeof answer === "number") {
    return answer > 0 ? { marginBalance: answer, walletBalance: answer, availableBalance: answer, unrealizedPnl: 0 } : null;
  }
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Rec;
  const margin = num(a.total_margin_balance ?? a.marginBalance, Number.NaN);
  if (!Number.isFinite(margin)) return null;
  return {
    marginBalance: margin,
    walletBalance: num(a.total_wallet_balance ?? a.walletBalance, margin),
    availableBalance: num(a.available_balance ?? a.availableBalance),
    unrealizedPnl: num(a.total_unrealized_profit ?? a.unrealizedProfit),
  };
}

export function readCandles(answer: unknown): Candle[] {
  const out: Candle[] = [];
  if (!Array.isArray(answer)) return out;
  for (const k of answer) {
    // Both the record form and Binance's array form [openTime, open, high, low, close, volume, …].
    const r: Rec | null = Array.isArray(k)
      ? { openTime: k[0], open: k[1], high: k[2], low: k[3], close: k[4], volume: k[5] }
      : (k as Rec | null);
    if (!r) continue;
    const time = num(r.openTime ?? r.time, Number.NaN);
    if (!Number.isFinite(time)) continue;
    out.push({ time, open: num(r.open), high: num(r.high), low: num(r.low), close: num(r.close), volume: num(r.volume) });
  }
  return out;
}

/** A `market-klines` payload: {symbol, interval, klines} or a bare list with `symbol`. */
export function readKlineEvent(payload: unknown): { symbol: string; interval: string; candles: Candle[] } | null {
  if (Array.isArray(payload)) {
    const first = payload[0] as Rec | undefined;
    const symbol = str(first?.symbol);
    return symbol ? { symbol, interval: "15m", candles: readCandles(payload) } : null;
  }
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Rec;
  const symbol = str(p.symbol);
  if (!symbol) return null;
  return { symbol, interval: str(p.interval) || "15m", candles: readCandles(p.klines) };
}

export function readTicker(payload: unknown): Ticker | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Rec;
  const symbol = str(p.symbol);
  const price = num(p.price ?? p.lastPrice);
  if (!symbol || !(price > 0)) return null;
  return {
    symbol,
    price,
    changePercent: num(p.priceChangePercent ?? p.price_change_percent ?? p.changePercent),
    high: num(p.high ?? p.highPrice),
    low: num(p.low ?? p.lowPrice),
    volume: num(p.volume),
  };
}

export function readGridSessions(answer: unknown): GridSession[] {
  let list = answer;
  if (typeof list === "string") {
    try { list = JSON.parse(list); } catch { return []; }
  }
  if (list && typeof list === "object" && !Array.isArray(list) && Array.isArray((list as Rec).sessions)) {
    list = (list as Rec).sessions;
  }
  return records(list).map((s) => {
    const params = (s.params && typeof s.params === "object" ? s.params : {}) as Rec;
    return {
      id: str(s.id),
      symbol: str(s.symbol ?? params.symbol),
      status: str(s.status).toLowerCase() || "stopped",
      lower: num(params.lowerPrice ?? s.lowerPrice),
      upper: num(params.upperPrice ?? s.upperPrice),
      gridCount: num(params.gridCount ?? s.gridCount),
      triggers: num(s.totalTriggers),
      pnl: num(s.totalPnL ?? s.pnl),
    };
  });
}

export function readTrackedAssets(answer: unknown): TrackedAssets {
  let a = answer;
  if (typeof a === "string") {
    try { a = JSON.parse(a); } catch { a = null; }
  }
  const rec = (a && typeof a === "object" ? (("assets" in (a as Rec)) ? (a as Rec).assets : a) : {}) as Rec;
  const parsed = typeof rec === "string" ? (() => { try { return JSON.parse(rec) as Rec; } catch { return {}; } })() : rec;
  const list = (v: unknown): string[] => {
    if (Array.isArray(v)) return v.filter((x): x is string => typeof x === "string");
    if (v && typeof v === "object") return list((v as Rec).futures);
    return [];
  };
  return { checked: list(parsed.checked), nonchecked: list(parsed.nonchecked), traded: list(parsed.traded) };
}
