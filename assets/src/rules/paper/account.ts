// The page's simulated USDT-margined futures account. In paper mode the order gate, the order
// maintenance helpers and the remote commands hand their orders here instead of the exchange;
// each ticker fills what its price reaches, and the account publishes itself under the live
// account's keys and events so that the views work alike in both modes.

import {
  KeyValueStore,
  baseSymbol,
  isBuyWord,
  isSellWord,
  normalizeSymbol,
  readJson,
  readNumber,
  round,
  storeKeys,
} from "../symbols";
import { calculateLiquidationPrice, calculateSymbolMaintMargin, DUST, getSymbolBracket } from "./brackets";

export { calculateSymbolMaintMargin, getSymbolBracket };

export const INITIAL_BALANCE = 1000;
const MAX_TRADES = 500;
const MAX_CACHED_TRADES = 100;
const DEFAULT_LEVERAGE = 10;
export const INSUFFICIENT_MARGIN_CODE = -2019;
export const INSUFFICIENT_MARGIN_TEXT =
  "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: {0}, Kullanılabilir: {1}";

export interface PaperOrder {
  order_id: number;
  orderId: number;
  symbol: string;
  side: "BUY" | "SELL";
  quantity: number;
  origQty: string;
  qty: string;
  price: string;
  status: "NEW" | "FILLED" | "CANCELED";
  type: string;
  position_side: string;
  positionSide: string;
  client_order_id: string;
  clientOrderId: string;
  time: number;
  update_time: number;
  updateTime: number;
  executed_quantity: string;
  cum_quote: string;
}

export interface PaperPosition {
  symbol: string;
  long_qty: number;
  short_qty: number;
  long_entry_price: number;
  short_entry_price: number;
  updatedAt?: number;
}

export interface PaperTrade {
  id: number;
  tradeId: number;
  orderId: number;
  symbol: string;
  side: "BUY" | "SELL";
  price: number;
  qty: number;
  quantity: number;
  time: number;
  tradeTime: number;
  realizedPnl: number;
  pnl: number;
  isBuyer: boolean;
  positionSide: string;
  is_maker: boolean;
  isMaker: boolean;
  isMakerSide: boolean;
}

export interface PaperAccountRecord {
  balance: number;
  initialBalance: number;
  totalPnl: number;
  winCount: number;
  lossCount: number;
}

export interface CreateOrderArgs {
  symbol: string;
  direction: string;
  quantity: number;
  price?: number;
  orderType?: string;
  positionSide?: string;
  clientOrderId?: string;
  bypassMarginCheck?: boolean;
}

export type CreateOrderResult =
  | { success: true; orderId: number; order: PaperOrder }
  | { success: false; orderId: 0; code?: number; error: string };

/** The order update the account event broker hands to the views, as the live stream's. */
export interface PaperOrderUpdate {
  symbol: string;
  orderId: string;
  clientOrderId: string;
  side: string;
  orderType: string;
  timeInForce: "GTC";
  originalQuantity: string;
  originalPrice: string;
  avgPrice: string;
  executionType: string;
  orderStatus: string;
  lastFilledQty: string;
  cumulativeFilledQty: string;
  lastFilledPrice: string;
  orderTradeTime: number;
  isMakerSide: boolean;
  isReduceOnly: boolean;
  marketType: "futures";
}

export interface PaperSnapshot {
  account: PaperAccountRecord & { id: "main_paper_account"; updatedAt: number };
  orders: PaperOrder[];
  positions: PaperPosition[];
  trades: PaperTrade[];
}

/** The page's database stores of the account (paperAccount, paperOrders, paperPositions, paperTrades). */
export interface PaperDatabase {
  load(): Promise<Partial<PaperSnapshot>>;
  save(snapshot: PaperSnapshot): Promise<void>;
  clear(): Promise<void>;
}

/** What the account publishes for the views after every change. */
export interface PaperPublication {
  openOrders: PaperOrder[];
  trades: PaperTrade[];
  positions: PublishedPosition[];
  marginBalance: number;
  walletBalance: number;
  totalBalance: number;
  netPositionValue: number;
}

export interface PublishedPosition {
  symbol: string;
  long_qty: number;
  longQty: number;
  short_qty: number;
  shortQty: number;
  long_entry_price: number;
  short_entry_price: number;
  markPrice: string;
  unrealizedProfit: string;
  positionAmt: string;
  entryPrice: string;
}

export type TrackedAssetsNote = "order_posted" | "order_cancelled" | "order_filled" | "position_closed";

/** Everything the account reaches outside itself; all but storage and clock are optional. */
export interface PaperAccountPorts {
  storage: KeyValueStore;
  now(): number;
  random?(): number;
  database?: PaperDatabase;
  /** The page's paper flag (`isPaperTradingMode` of the page). */
  pageFlag?(): boolean;
  emitPageEvent?(name: string, detail: unknown): void;
  deliverOrderUpdate?(update: PaperOrderUpdate): void;
  tellTrackedAssets?(symbol: string, note: TrackedAssetsNote, detail?: { hasOrders: boolean; hasPosition: boolean }): void;
  /** The last realized trade price store of the strict price rule. */
  saveRealizedTradePrice?(symbol: string, side: string, price: number, time: number): void;
  /** The market stream's ticker price of a symbol, when it has one. */
  streamPrice?(symbol: string): number | undefined;
  /** The interface text of a key in a language, when the tables have it. */
  text?(key: string, lang: string): string | undefined;
  publish?(view: PaperPublication): void;
  log?(message: string, error?: unknown): void;
}

function finite(...values: number[]): boolean {
  return values.every((v) => Number.isFinite(v));
}

function positiveFinite(v: number): boolean {
  return Number.isFinite(v) && v > 0;
}

function numberText(v: number): string {
  return String(v);
}

function emptyAccount(): PaperAccountRecord {
  return { balance: INITIAL_BALANCE, initialBalance: INITIAL_BALANCE, totalPnl: 0, winCount: 0, lossCount: 0 };
}

function readPaperFlag(storage: KeyValueStore): boolean {
  return storage.getItem("paper_trading_mode") === "true" || storage.getItem("is_paper_trading") === "true";
}

let instance: VirtualTradingManager | undefined;

export class VirtualTradingManager {
  private account: PaperAccountRecord = emptyAccount();
  private orders: PaperOrder[] = [];
  private positions = new Map<string, PaperPosition>();
  private trades: PaperTrade[] = [];
  private prices = new Map<string, number>();
  private matching = false;
  private ready = false;

  constructor(private readonly ports: PaperAccountPorts) {
    this.loadLocal();
  }

  /** Makes the page's one account; later calls of `getInstance` answer it. */
  static install(ports: PaperAccountPorts): VirtualTradingManager {
    instance = new VirtualTradingManager(ports);
    return instance;
  }

  static getInstance(): VirtualTradingManager {
    if (!instance) throw new Error("paper account: not installed");
    return instance;
  }

  /** Every position of the page's account with its leverage and liquidation prices. */
  static getPositions(): Array<Record<string, unknown>> {
    return VirtualTradingManager.getInstance().positionsWithLiquidation();
  }

  isPaperTradingMode(): boolean {
    return readPaperFlag(this.ports.storage) || this.ports.pageFlag?.() === true;
  }

  isPaperTrading(): boolean {
    return this.isPaperTradingMode();
  }

  isReady(): boolean {
    return this.ready;
  }

  get balance(): number {
    return this.account.balance;
  }

  accountRecord(): PaperAccountRecord {
    return { ...this.account };
  }

  // ---- loading and saving ----

  private loadLocal(): void {
    const s = this.ports.storage;
    const balance = readNumber(s.getItem("quorvel_paper_balance"));
    this.account.balance = Number.isFinite(balance) ? balance : INITIAL_BALANCE;
    if (!Number.isFinite(balance)) this.writeKey("quorvel_paper_balance", INITIAL_BALANCE.toFixed(2));
    const orders = readJson(s, "quorvel_paper_orders");
    if (Array.isArray(orders)) this.orders = orders as PaperOrder[];
    const positions = readJson(s, "quorvel_paper_positions");
    if (Array.isArray(positions)) for (const p of positions as PaperPosition[]) this.positions.set(p.symbol, p);
    const trades = readJson(s, "quorvel_paper_trades");
    if (Array.isArray(trades)) this.trades = (trades as PaperTrade[]).slice(0, MAX_TRADES);
  }

  /**
   * Reads the database; its account record and non-empty lists win over the local keys. A
   * database without an account record gets the account the local keys hold (the move from
   * page storage, once: afterwards the database has its record).
   */
  async load(): Promise<void> {
    try {
      const db = this.ports.database;
      const stored = (await db?.load()) ?? {};
      if (db && !stored.account) {
        await db.save(this.snapshot());
        this.log(`[PaperTrading] account moved into the page database (${this.orders.length} orders, ${this.positions.size} positions, ${this.trades.length} trades)`);
      }
      if (stored.account) {
        const { balance, initialBalance, totalPnl, winCount, lossCount } = stored.account;
        this.account = { balance, initialBalance, totalPnl, winCount, lossCount };
      }
      if (stored.orders?.length) this.orders = stored.orders.map((o) => ({ ...o, order_id: Number(o.order_id) }));
      if (stored.positions?.length) {
        this.positions.clear();
        for (const p of stored.positions) this.positions.set(p.symbol, p);
      }
      if (stored.trades?.length) this.trades = stored.trades.slice(0, MAX_TRADES);
    } catch (error) {
      this.log("[PaperTrading] database read failed:", error);
    }
    this.ready = true;
    this.publish();
  }

  private snapshot(): PaperSnapshot {
    const now = this.ports.now();
    return {
      account: { id: "main_paper_account", ...this.account, updatedAt: now },
      orders: this.orders.map((o) => ({ ...o })),
      positions: [...this.positions.values()].map((p) => ({ ...p, updatedAt: now })),
      trades: this.trades.slice(0, MAX_TRADES),
    };
  }

  private save(): void {
    this.writeKey("quorvel_paper_balance", this.account.balance.toFixed(2));
    this.writeKey("quorvel_paper_orders", JSON.stringify(this.orders));
    this.writeKey("quorvel_paper_positions", JSON.stringify([...this.positions.values()]));
    this.writeKey("quorvel_paper_trades", JSON.stringify(this.trades));
    this.writeKey("paper_trading_balance", this.account.balance.toFixed(2));
    this.writeKey("executed_trades_paper", JSON.stringify(this.trades));
    const db = this.ports.database;
    if (db) db.save(this.snapshot()).catch((error) => this.log("[PaperTrading] database save failed:", error));
    this.publish();
  }

  private writeKey(key: string, value: string): void {
    try {
      this.ports.storage.setItem(key, value);
    } catch (error) {
      this.log(`[PaperTrading] storage write failed (${key}):`, error);
    }
  }

  private removeKey(key: string): void {
    try {
      this.ports.storage.removeItem(key);
    } catch (error) {
      this.log(`[PaperTrading] storage remove failed (${key}):`, error);
    }
  }

  private log(message: string, error?: unknown): void {
    this.ports.log?.(message, error);
  }

  private emit(name: string, detail: unknown): void {
    try {
      this.ports.emitPageEvent?.(name, detail);
    } catch (error) {
      this.log(`[PaperTrading] event ${name} failed:`, error);
    }
  }

  // ---- prices, leverage, positions ----

  leverageOf(symbol: string): number {
    const sym = normalizeSymbol(symbol);
    for (const key of [`${sym}_leverage`, `${baseSymbol(sym)}_leverage`]) {
      const v = readNumber(this.ports.storage.getItem(key));
      if (Number.isInteger(v) && v > 0) return v;
    }
    return DEFAULT_LEVERAGE;
  }

  /** The last price the account was given for the symbol; 0 when none. */
  private latestPrice(symbol: string): number {
    const sym = normalizeSymbol(symbol);
    const latest = this.prices.get(sym) ?? this.prices.get(baseSymbol(sym));
    return latest !== undefined && latest > 0 ? latest : 0;
  }

  currentPrice(symbol: string): number {
    const sym = normalizeSymbol(symbol);
    const base = baseSymbol(sym);
    const latest = this.latestPrice(sym);
    if (latest > 0) return latest;
    for (const key of [`${sym}_header_price`, `${base}_header_price`]) {
      const v = readNumber(this.ports.storage.getItem(key));
      if (v > 0) return v;
    }
    return 0;
  }

  private positionOf(symbol: string): PaperPosition {
    const sym = normalizeSymbol(symbol);
    let p = this.positions.get(sym);
    if (!p) {
      p = { symbol: sym, long_qty: 0, short_qty: 0, long_entry_price: 0, short_entry_price: 0 };
      this.positions.set(sym, p);
    }
    return p;
  }

  private netOf(symbol: string): number {
    const p = this.positions.get(normalizeSymbol(symbol));
    return p ? p.long_qty - p.short_qty : 0;
  }

  private unrealizedOf(p: PaperPosition): number {
    const net = p.long_qty - p.short_qty;
    if (net === 0) return 0;
    const entry = net > 0 ? p.long_entry_price : p.short_entry_price;
    const price = this.currentPrice(p.symbol) || entry;
    return net > 0 ? net * (price - entry) : -net * (entry - price);
  }

  getPositions(symbol?: string): PaperPosition[] | PaperPosition {
    if (symbol === undefined) return [...this.positions.values()].map((p) => ({ ...p }));
    const p = this.positions.get(normalizeSymbol(symbol));
    return p
      ? { ...p }
      : { symbol: normalizeSymbol(symbol), long_qty: 0, short_qty: 0, long_entry_price: 0, short_entry_price: 0 };
  }

  getOpenOrders(symbol?: string): PaperOrder[] {
    const sym = symbol === undefined ? undefined : normalizeSymbol(symbol);
    return this.orders.filter((o) => o.status === "NEW" && (sym === undefined || o.symbol === sym)).map((o) => ({ ...o }));
  }

  getExecutedTrades(): PaperTrade[] {
    return this.trades.map((t) => ({ ...t }));
  }

  getFilledOrders(): PaperTrade[] {
    return this.getExecutedTrades();
  }

  // ---- margin ----

  /** What an order's quantity adds beyond the opposite position it would reduce. */
  private uncoveredQty(symbol: string, buy: boolean, quantity: number): number {
    const net = this.netOf(symbol);
    const opposite = buy ? Math.max(0, -net) : Math.max(0, net);
    return Math.max(0, quantity - opposite);
  }

  calculateAvailableMargin(excludeOrderId?: number | string): number {
    let available = this.account.balance;
    for (const p of this.positions.values()) {
      available += this.unrealizedOf(p);
      const net = p.long_qty - p.short_qty;
      if (net === 0) continue;
      const entry = net > 0 ? p.long_entry_price : p.short_entry_price;
      const price = this.currentPrice(p.symbol) || entry || 1;
      available -= (Math.abs(net) * price) / this.leverageOf(p.symbol);
    }
    for (const o of this.orders) {
      if (o.status !== "NEW" || String(o.orderId) === String(excludeOrderId)) continue;
      const price = readNumber(o.price);
      if (!(o.quantity > 0) || !(price > 0)) continue;
      const qty = this.uncoveredQty(o.symbol, o.side === "BUY", o.quantity);
      available -= (qty * price) / this.leverageOf(o.symbol);
    }
    const rounded = round(available, 2);
    return Number.isFinite(rounded) ? Math.max(0, rounded) : 0;
  }

  /** The margin held by the positions and the open orders, unrounded. */
  private marginInUse(): number {
    let used = 0;
    for (const p of this.positions.values()) {
      const net = Math.abs(p.long_qty - p.short_qty);
      if (net === 0) continue;
      const entry = p.long_qty >= p.short_qty ? p.long_entry_price : p.short_entry_price;
      used += (net * (this.currentPrice(p.symbol) || entry || 1)) / this.leverageOf(p.symbol);
    }
    for (const o of this.orders) {
      const price = readNumber(o.price);
      if (o.status === "NEW" && o.quantity > 0 && price > 0) used += (o.quantity * price) / this.leverageOf(o.symbol);
    }
    return used;
  }

  calculateOrderRequiredMargin(symbol: string, side: string, quantity: number, price?: number): number {
    try {
      if (!(quantity > 0)) return 0;
      const qty = this.uncoveredQty(symbol, isBuyWord(side), quantity);
      if (qty === 0) return 0;
      const at = price !== undefined && price > 0 ? price : this.currentPrice(symbol) || 1;
      const need = round((qty * at) / this.leverageOf(symbol), 2);
      return Number.isNaN(need) ? Infinity : need;
    } catch {
      return Infinity;
    }
  }

  calculateLiquidationPrice(
    symbol: string,
    longQty: number,
    shortQty: number,
    longEntry: number,
    shortEntry: number,
    _leverage?: number,
  ): number {
    const sym = normalizeSymbol(symbol);
    return calculateLiquidationPrice({
      symbol: sym,
      longQty,
      shortQty,
      longEntry,
      shortEntry,
      balance: this.account.balance,
      positions: [...this.positions.values()]
        .filter((p) => p.long_qty > 0 || p.short_qty > 0)
        .map((p) => ({
          symbol: p.symbol,
          longQty: p.long_qty,
          shortQty: p.short_qty,
          longEntry: p.long_entry_price,
          shortEntry: p.short_entry_price,
        })),
      priceOf: (s) => this.currentPrice(s),
    });
  }

  getSymbolBracket(symbol: string, notional: number) {
    return getSymbolBracket(symbol, notional);
  }

  calculateSymbolMaintMargin(symbol: string, longQty: number, shortQty: number, price: number): number {
    return calculateSymbolMaintMargin(symbol, longQty, shortQty, price);
  }

  getBalanceSummary() {
    let unrealized = 0;
    for (const p of this.positions.values()) unrealized += this.unrealizedOf(p);
    return {
      total_wallet_balance: round(this.account.balance, 2),
      total_unrealized_profit: round(unrealized, 2),
      total_margin_balance: round(this.account.balance + unrealized, 2),
      available_balance: this.calculateAvailableMargin(),
    };
  }

  positionsWithLiquidation(): Array<Record<string, unknown>> {
    return [...this.positions.values()].map((p) => {
      const leverage = this.leverageOf(p.symbol);
      const liq = this.calculateLiquidationPrice(
        p.symbol,
        p.long_qty,
        p.short_qty,
        p.long_entry_price,
        p.short_entry_price,
        leverage,
      );
      const row: Record<string, unknown> = {
        ...p,
        leverage,
        margin_type: "cross",
        liquidation_price: liq,
        liquidationPrice: liq,
      };
      if (p.long_qty > 0) row.long_liquidation_price = liq;
      if (p.short_qty > 0) row.short_liquidation_price = liq;
      return row;
    });
  }

  // ---- orders ----

  private language(): string {
    const s = this.ports.storage;
    return s.getItem("quorvel_language") || s.getItem("quormob_lang") || "TR";
  }

  createOrder(args: CreateOrderArgs): CreateOrderResult {
    try {
      const symbol = normalizeSymbol(args.symbol);
      const buy = isBuyWord(args.direction);
      const type = String(args.orderType || "LIMIT").toUpperCase();
      const market = type === "MARKET";
      const quantity = Number(args.quantity);
      const price = Number(args.price ?? 0);
      // A limit order rests at its price; a market order may leave it to the ticker.
      if (!symbol || !positiveFinite(quantity) || (market ? !(Number.isFinite(price) && price >= 0) : !positiveFinite(price)))
        return {
          success: false,
          orderId: 0,
          error: `Invalid paper order: quantity and price must be positive finite numbers (quantity=${args.quantity}, price=${args.price})`,
        };
      const reference = price > 0 ? price : this.currentPrice(symbol);
      const notional = quantity * reference;
      // The margin it would hold, beside what the account holds already, must stay a number.
      if (!Number.isFinite(notional) || !Number.isFinite(this.marginInUse() + notional / this.leverageOf(symbol)))
        return { success: false, orderId: 0, error: outOfRange(quantity, price) };

      if (!args.bypassMarginCheck) {
        const need = this.calculateOrderRequiredMargin(symbol, buy ? "BUY" : "SELL", quantity, price > 0 ? price : undefined);
        const available = this.calculateAvailableMargin();
        if (!Number.isFinite(need)) return { success: false, orderId: 0, error: outOfRange(quantity, price) };
        if (need > available) {
          const template = this.ports.text?.("err_insufficient_margin_paper", this.language()) ?? INSUFFICIENT_MARGIN_TEXT;
          return {
            success: false,
            orderId: 0,
            code: INSUFFICIENT_MARGIN_CODE,
            error: template.replace("{0}", `$${need.toFixed(2)}`).replace("{1}", `$${available.toFixed(2)}`),
          };
        }
      }

      const now = this.ports.now();
      const id = now + Math.floor(this.random() * 10_000);
      const positionSide = args.positionSide || "BOTH";
      const clientOrderId = args.clientOrderId || `paper_${id}`;
      const order: PaperOrder = {
        order_id: id,
        orderId: id,
        symbol,
        side: buy ? "BUY" : "SELL",
        quantity,
        origQty: numberText(quantity),
        qty: numberText(quantity),
        price: numberText(price),
        status: "NEW",
        type,
        position_side: positionSide,
        positionSide,
        client_order_id: clientOrderId,
        clientOrderId,
        time: now,
        update_time: now,
        updateTime: now,
        executed_quantity: "0",
        cum_quote: "0",
      };
      this.orders.push(order);
      this.save();
      this.emit("ensureMarketDataSymbol", { symbol });
      this.deliver(order, { executionType: "NEW", orderStatus: "NEW", isMakerSide: true });
      this.emit("futuresOrdersUpdated", { orders: this.getOpenOrders() });
      this.ports.tellTrackedAssets?.(symbol, "order_posted");

      let current = this.currentPrice(symbol);
      if (!(current > 0)) current = this.ports.streamPrice?.(symbol) ?? 0;
      if (current > 0 && (market || (buy && price >= current) || (!buy && price <= current)))
        this.onPriceUpdate(symbol, current);
      const stored = this.orders.find((o) => o.orderId === id) ?? order;
      return { success: true, orderId: id, order: { ...stored } };
    } catch (error) {
      this.log("[PaperTrading] createOrder failed:", error);
      return { success: false, orderId: 0, error: String(error instanceof Error ? error.message : error) };
    }
  }

  private random(): number {
    return (this.ports.random ?? Math.random)();
  }

  private deliver(
    order: PaperOrder,
    change: {
      executionType: string;
      orderStatus: string;
      isMakerSide: boolean;
      fillPrice?: number;
      isReduceOnly?: boolean;
      orderType?: string;
    },
  ): void {
    const filled = change.fillPrice !== undefined;
    const update: PaperOrderUpdate = {
      symbol: order.symbol,
      orderId: String(order.orderId),
      clientOrderId: order.clientOrderId,
      side: order.side,
      orderType: change.orderType ?? order.type,
      timeInForce: "GTC",
      originalQuantity: order.origQty,
      originalPrice: order.price,
      avgPrice: filled ? numberText(change.fillPrice as number) : "0",
      executionType: change.executionType,
      orderStatus: change.orderStatus,
      lastFilledQty: filled ? order.origQty : "0",
      cumulativeFilledQty: filled ? order.origQty : "0",
      lastFilledPrice: filled ? numberText(change.fillPrice as number) : "0",
      orderTradeTime: this.ports.now(),
      isMakerSide: change.isMakerSide,
      isReduceOnly: change.isReduceOnly ?? false,
      marketType: "futures",
    };
    try {
      this.ports.deliverOrderUpdate?.(update);
    } catch (error) {
      this.log("[PaperTrading] order update delivery failed:", error);
    }
  }

  cancelOrder(symbol: string | undefined, orderId: number | string): { success: boolean } {
    const sym = symbol ? normalizeSymbol(symbol) : undefined;
    const order = this.orders.find(
      (o) => String(o.orderId) === String(orderId) && o.status === "NEW" && (sym === undefined || o.symbol === sym),
    );
    if (!order) return { success: false };
    const now = this.ports.now();
    order.status = "CANCELED";
    order.update_time = now;
    order.updateTime = now;
    this.save();
    this.deliver(order, { executionType: "CANCELED", orderStatus: "CANCELED", isMakerSide: false });
    this.emit("futuresOrdersUpdated", { orders: this.getOpenOrders() });
    this.ports.tellTrackedAssets?.(order.symbol, "order_cancelled", {
      hasOrders: this.getOpenOrders(order.symbol).length > 0,
      hasPosition: this.hasPosition(order.symbol),
    });
    return { success: true };
  }

  cancelAllOrders(symbol?: string, side?: string): number {
    const sym = symbol ? normalizeSymbol(symbol) : undefined;
    const all = side === undefined || side === null || side === "" || String(side).toUpperCase() === "ALL";
    const wanted = all ? undefined : isBuyWord(side) ? "BUY" : isSellWord(side) ? "SELL" : null;
    // A side that names neither cancels nothing rather than everything.
    if (wanted === null) return 0;
    let count = 0;
    for (const o of this.getOpenOrders(sym)) {
      if (wanted && o.side !== wanted) continue;
      if (this.cancelOrder(o.symbol, o.orderId).success) count++;
    }
    return count;
  }

  private hasPosition(symbol: string): boolean {
    const p = this.positions.get(normalizeSymbol(symbol));
    return !!p && (p.long_qty > 0 || p.short_qty > 0);
  }

  // ---- fills ----

  /** Fills the orders of the symbol that the price reaches. */
  onPriceUpdate(symbol: string, price: number): void {
    if (!this.isPaperTradingMode() || !positiveFinite(price) || this.matching) return;
    this.matching = true;
    try {
      const sym = normalizeSymbol(symbol);
      this.prices.set(sym, price);
      this.prices.set(baseSymbol(sym), price);
      let filledAny = false;
      for (const order of this.orders) {
        if (order.symbol !== sym || order.status !== "NEW" || !(order.quantity > 0)) continue;
        const market = order.type === "MARKET";
        const limit = readNumber(order.price);
        if (!market && !(limit > 0)) continue;
        let fill: { price: number; maker: boolean } | undefined;
        if (market) fill = { price, maker: false };
        else if (order.side === "BUY" && price <= limit) fill = limit > price ? { price, maker: false } : { price: limit, maker: true };
        else if (order.side === "SELL" && price >= limit) fill = limit < price ? { price, maker: false } : { price: limit, maker: true };
        if (fill && this.fillOrder(order, fill.price, fill.maker)) filledAny = true;
      }
      if (filledAny) {
        this.save();
        this.emit("futuresOrdersUpdated", { orders: this.getOpenOrders() });
        this.emit("futuresPositionsUpdated", { positions: this.getPositions() });
        this.emit("paperTradingOrderFilled", { symbol: sym, price });
        this.emit("orderFilled", { symbol: sym, cleanSymbol: baseSymbol(sym), price, marketType: "futures" });
        const closed = !this.hasPosition(sym) && this.getOpenOrders(sym).length === 0;
        this.ports.tellTrackedAssets?.(sym, closed ? "position_closed" : "order_filled");
      }
    } catch (error) {
      this.log("[PaperTrading] onPriceUpdate failed:", error);
    } finally {
      this.matching = false;
    }
  }

  /** One order's fill; an order whose numbers would not stay finite is left open. */
  private fillOrder(order: PaperOrder, price: number, maker: boolean): boolean {
    const cumQuote = order.quantity * price;
    const trial = this.previewFill(order.symbol, order.side === "BUY", order.quantity, price);
    if (!finite(cumQuote) || !trial) {
      this.log(`[PaperTrading] fill skipped, numbers out of range: #${order.orderId}`);
      return false;
    }
    const now = this.ports.now();
    order.status = "FILLED";
    order.executed_quantity = order.origQty;
    order.cum_quote = cumQuote.toFixed(4);
    order.update_time = now;
    order.updateTime = now;
    const realized = this.applyPositionFill(order.symbol, order.side, order.quantity, price);
    this.ports.saveRealizedTradePrice?.(order.symbol, order.side, price, now);
    this.recordTrade(order.orderId, order.symbol, order.side, price, order.quantity, realized, order.positionSide, maker);
    this.deliver(order, { executionType: "TRADE", orderStatus: "FILLED", isMakerSide: maker, fillPrice: price });
    return true;
  }

  /** Whether a fill keeps the balance, results and the position finite. */
  private previewFill(symbol: string, buy: boolean, quantity: number, price: number): boolean {
    const p = this.positions.get(symbol) ?? { symbol, long_qty: 0, short_qty: 0, long_entry_price: 0, short_entry_price: 0 };
    const copy = { ...p };
    const realized = fillPosition(copy, buy, quantity, price);
    return (
      finite(realized, this.account.balance + realized, this.account.totalPnl + realized) &&
      finite(copy.long_qty, copy.short_qty, copy.long_entry_price, copy.short_entry_price) &&
      finite(copy.long_qty * price, copy.short_qty * price)
    );
  }

  private applyPositionFill(symbol: string, side: string, quantity: number, price: number): number {
    const p = this.positionOf(symbol);
    const realized = fillPosition(p, side === "BUY", quantity, price);
    if (realized !== 0) {
      this.account.balance += realized;
      this.account.totalPnl += realized;
      if (realized > 0) this.account.winCount++;
      else this.account.lossCount++;
    }
    p.updatedAt = this.ports.now();
    this.writePositionKeys(p);
    return realized;
  }

  private writePositionKeys(p: PaperPosition): void {
    for (const name of [p.symbol, baseSymbol(p.symbol)]) {
      this.writeKey(`${name}_long_qty`, numberText(p.long_qty));
      this.writeKey(`${name}_short_qty`, numberText(p.short_qty));
      this.writeKey(`${name}_net_position`, numberText(p.long_qty - p.short_qty));
    }
  }

  private recordTrade(
    orderId: number,
    symbol: string,
    side: "BUY" | "SELL",
    price: number,
    qty: number,
    realized: number,
    positionSide: string,
    maker: boolean,
  ): PaperTrade {
    const now = this.ports.now();
    const id = now + Math.floor(this.random() * 1000);
    const trade: PaperTrade = {
      id,
      tradeId: id,
      orderId,
      symbol,
      side,
      price,
      qty,
      quantity: qty,
      time: now,
      tradeTime: now,
      realizedPnl: realized,
      pnl: realized,
      isBuyer: side === "BUY",
      positionSide,
      is_maker: maker,
      isMaker: maker,
      isMakerSide: maker,
    };
    this.trades.unshift(trade);
    if (this.trades.length > MAX_TRADES) this.trades.length = MAX_TRADES;
    this.cacheTrade(trade);
    return trade;
  }

  private cacheTrade(trade: PaperTrade): void {
    type Cache = { assetGroups: Record<string, PaperTrade[]>; avgPrices: Record<string, { buy: string; sell: string }> };
    const read = readJson(this.ports.storage, "tooltip_cached_data_paper") as Partial<Cache> | undefined;
    const cache: Cache = { assetGroups: read?.assetGroups ?? {}, avgPrices: read?.avgPrices ?? {} };
    const list = [trade, ...(cache.assetGroups[trade.symbol] ?? [])].slice(0, MAX_CACHED_TRADES);
    const mean = (side: string) => {
      const prices = list.filter((t) => t.side === side).map((t) => Number(t.price));
      return prices.length ? `$${(prices.reduce((a, b) => a + b, 0) / prices.length).toFixed(4)}` : "-";
    };
    const avg = { buy: mean("BUY"), sell: mean("SELL") };
    for (const name of [trade.symbol, baseSymbol(trade.symbol)]) {
      cache.assetGroups[name] = list;
      cache.avgPrices[name] = avg;
    }
    this.writeKey("tooltip_cached_data_paper", JSON.stringify(cache));
    this.emit("tooltipCachedDataUpdated", { symbol: trade.symbol, trade });
  }

  closePosition(symbol: string, side: "LONG" | "SHORT" | string, quantity?: number, price?: number): {
    success: boolean;
    realizedPnl: number;
  } {
    try {
      const sym = normalizeSymbol(symbol);
      const long = String(side).toUpperCase() === "LONG";
      const p = this.positions.get(sym);
      const held = p ? (long ? p.long_qty : p.short_qty) : 0;
      if (!(held > 0)) return { success: false, realizedPnl: 0 };
      if (quantity !== undefined && quantity !== null && !positiveFinite(quantity)) return { success: false, realizedPnl: 0 };
      const qty = quantity ? Math.min(quantity, held) : held;
      if (price !== undefined && price !== null && price !== 0 && !positiveFinite(price)) return { success: false, realizedPnl: 0 };
      let at = price && price > 0 ? price : 0;
      if (!at)
        for (const key of [`${sym}_header_price`, `${baseSymbol(sym)}_header_price`]) {
          const v = readNumber(this.ports.storage.getItem(key));
          if (v > 0) {
            at = v;
            break;
          }
        }
      // Then the account's own latest price of the symbol: a close at the entry price would
      // realize nothing whatever the market did.
      if (!at) at = this.latestPrice(sym);
      if (!at) at = (long ? p?.long_entry_price : p?.short_entry_price) || 1;
      const closeSide = long ? "SELL" : "BUY";
      if (!this.previewFill(sym, closeSide === "BUY", qty, at)) return { success: false, realizedPnl: 0 };

      const realized = this.applyPositionFill(sym, closeSide, qty, at);
      const now = this.ports.now();
      this.ports.saveRealizedTradePrice?.(sym, closeSide, at, now);
      this.recordTrade(now, sym, closeSide, at, qty, realized, long ? "LONG" : "SHORT", false);
      this.save();
      const closeOrder: PaperOrder = {
        order_id: now,
        orderId: now,
        symbol: sym,
        side: closeSide,
        quantity: qty,
        origQty: numberText(qty),
        qty: numberText(qty),
        price: numberText(at),
        status: "FILLED",
        type: "MARKET",
        position_side: long ? "LONG" : "SHORT",
        positionSide: long ? "LONG" : "SHORT",
        client_order_id: `paper_close_${now}`,
        clientOrderId: `paper_close_${now}`,
        time: now,
        update_time: now,
        updateTime: now,
        executed_quantity: numberText(qty),
        cum_quote: (qty * at).toFixed(4),
      };
      this.deliver(closeOrder, {
        executionType: "TRADE",
        orderStatus: "FILLED",
        isMakerSide: false,
        fillPrice: at,
        isReduceOnly: true,
        orderType: "MARKET",
      });
      this.emit("futuresPositionsUpdated", { positions: this.getPositions() });
      this.emit("paperTradingOrderFilled", { symbol: sym, price: at });
      this.emit("orderFilled", { symbol: sym, cleanSymbol: baseSymbol(sym), price: at, marketType: "futures" });
      this.ports.tellTrackedAssets?.(sym, "position_closed");
      return { success: true, realizedPnl: realized };
    } catch (error) {
      this.log("[PaperTrading] closePosition failed:", error);
      return { success: false, realizedPnl: 0 };
    }
  }

  closeAllPositions(fragment?: string, side?: string): number {
    const named = side ? String(side).toUpperCase() : "ALL";
    // "BOTH" (the page's word for both legs) is all of them; a side that names neither closes
    // nothing rather than both, as the cancel does.
    const wanted = named === "BOTH" ? "ALL" : named;
    if (wanted !== "ALL" && wanted !== "LONG" && wanted !== "SHORT") return 0;
    const needle = fragment ? String(fragment).toUpperCase() : "";
    let closed = 0;
    for (const p of [...this.positions.values()]) {
      if (needle && !p.symbol.includes(needle)) continue;
      if (wanted !== "SHORT" && p.long_qty > 0 && this.closePosition(p.symbol, "LONG").success) closed++;
      if (wanted !== "LONG" && p.short_qty > 0 && this.closePosition(p.symbol, "SHORT").success) closed++;
    }
    return closed;
  }

  // ---- publication and reset ----

  publish(): void {
    if (!this.isPaperTradingMode()) return;
    const open = this.getOpenOrders();
    const rows: PublishedPosition[] = [];
    const map: Record<string, { long_qty: number; short_qty: number }> = {};
    let unrealized = 0;
    let netValue = 0;
    for (const p of this.positions.values()) {
      const net = p.long_qty - p.short_qty;
      const entry = net >= 0 ? p.long_entry_price : p.short_entry_price;
      const mark = this.currentPrice(p.symbol) || entry;
      const u = this.unrealizedOf(p);
      unrealized += u;
      netValue += net * mark;
      rows.push({
        symbol: p.symbol,
        long_qty: p.long_qty,
        longQty: p.long_qty,
        short_qty: p.short_qty,
        shortQty: p.short_qty,
        long_entry_price: p.long_entry_price,
        short_entry_price: p.short_entry_price,
        markPrice: numberText(mark),
        unrealizedProfit: numberText(u),
        positionAmt: numberText(net),
        entryPrice: numberText(entry),
      });
      for (const name of [p.symbol, baseSymbol(p.symbol)]) map[name] = { long_qty: p.long_qty, short_qty: p.short_qty };
      this.writePositionKeys(p);
    }
    const margin = this.account.balance + unrealized;
    this.writeKey("futures_orders_data", JSON.stringify(open));
    this.writeKey("futures_positions_snapshot", JSON.stringify(rows));
    this.writeKey("futures_positions_map", JSON.stringify(map));
    this.writeKey("paper_trading_header_net_position_value", numberText(netValue));
    this.writeKey("paper_trading_header_total_balance", margin.toFixed(2));
    this.writeKey("paper_trading_balance", this.account.balance.toFixed(2));
    try {
      this.ports.publish?.({
        openOrders: open,
        trades: this.getExecutedTrades(),
        positions: rows,
        marginBalance: margin,
        walletBalance: this.account.balance,
        totalBalance: margin,
        netPositionValue: netValue,
      });
    } catch (error) {
      this.log("[PaperTrading] publication failed:", error);
    }
  }

  reset(): void {
    this.account = emptyAccount();
    this.orders = [];
    this.positions.clear();
    this.trades = [];
    this.prices.clear();
    this.writeKey("quorvel_paper_balance", "1000");
    this.writeKey("paper_trading_balance", "1000");
    for (const key of ["quorvel_paper_orders", "quorvel_paper_positions", "quorvel_paper_trades", "executed_trades_paper", "tooltip_cached_data_paper"])
      this.removeKey(key);
    for (const key of storeKeys(this.ports.storage))
      if (/_long_qty$|_short_qty$|_net_position$/.test(key) || key.startsWith("tradeHistory:snapshot:")) this.removeKey(key);
    const db = this.ports.database;
    if (db)
      db.clear()
        .then(() => db.save(this.snapshot()))
        .catch((error) => this.log("[PaperTrading] database reset failed:", error));
    this.publish();
  }

  resetAll(): void {
    this.reset();
  }
}

function outOfRange(quantity: number, price: number): string {
  return `Invalid paper order: notional, margin or balance out of range (quantity=${quantity}, price=${price})`;
}

/**
 * Applies a fill to a position and answers its realized result: the opposite side closes first.
 * Quantities are binary fractions (0.1 + 0.2 − 0.3 is 5.55e-17): a fill within dust of the
 * opposite side closes it whole, and a side left with dust is cleared with its entry price.
 */
export function fillPosition(p: PaperPosition, buy: boolean, quantity: number, price: number): number {
  if (buy ? p.short_qty <= DUST : p.long_qty <= DUST) {
    if (buy) clearShort(p);
    else clearLong(p);
  }
  const oppositeQty = buy ? p.short_qty : p.long_qty;
  let realized = 0;
  let rest = quantity;
  if (oppositeQty > 0) {
    const closed = Math.abs(oppositeQty - quantity) <= DUST ? oppositeQty : Math.min(oppositeQty, quantity);
    realized = buy ? closed * (p.short_entry_price - price) : closed * (price - p.long_entry_price);
    if (buy) {
      p.short_qty -= closed;
      if (p.short_qty <= DUST) clearShort(p);
    } else {
      p.long_qty -= closed;
      if (p.long_qty <= DUST) clearLong(p);
    }
    rest = quantity - closed;
  }
  if (rest > DUST) {
    if (buy) {
      const total = p.long_qty + rest;
      p.long_entry_price = (p.long_qty * p.long_entry_price + rest * price) / total;
      p.long_qty = total;
    } else {
      const total = p.short_qty + rest;
      p.short_entry_price = (p.short_qty * p.short_entry_price + rest * price) / total;
      p.short_qty = total;
    }
  }
  return realized;
}

function clearLong(p: PaperPosition): void {
  p.long_qty = 0;
  p.long_entry_price = 0;
}

function clearShort(p: PaperPosition): void {
  p.short_qty = 0;
  p.short_entry_price = 0;
}
