// The market stream: the program holds the exchange connection (`connect_binance_websocket`),
// the page follows it through the program's events. Only the newest connect goes on, events of
// an older connection are ignored, and a stream that went quiet or lost its listeners is
// connected again by itself.
import { signal } from "@preact/signals";
import type { Ticker as ProgramTicker } from "../bridge/events";
import type { ApiRateLimiter } from "../rules/traffic/rateLimiter";
import type { BanGate } from "../rules/traffic/banGate";
import { errorText, randomText, sleep, type Random, type TimerId } from "../rules/traffic/ports";
import { DataFlowMonitor } from "./dataFlowMonitor";
import { normalSymbol, type MarketType, type StreamBaseDeps } from "./page";

export type MarketState = "connecting" | "connected" | "disconnected" | "error";

export const ALWAYS_STREAMED = ["BTCUSDT", "ETHUSDT", "BNBUSDT"];
export const DEFAULT_INTERVAL = "15m";
export const MANUAL_HOLD_MS = 15_000;
export const CONNECTING_FRESH_MS = 30_000;
export const TICKER_FRESH_MS = 120_000;
export const TICKER_FRESH_HIDDEN_MS = 600_000;
export const SCRIPT_WAIT_TRIES = 12;
export const SCRIPT_WAIT_MS = 250;
export const CONNECTED_FALLBACK_MS = 5000;
export const RECOVERY_EVERY_MS = 60_000;
export const RECOVERY_ATTEMPT_AGE_MS = 20_000;
export const VISIBLE_CHECK_DELAY_MS = 2000;
export const STALE_DATA_MS = 60_000;
export const KLINE_CACHE_MAX_AGE_MS = 720 * 3600_000;
export const SKIP_TEXT = "✅ WebSocket already covers requested symbols and is healthy. Skipping reconnect.";

const MARKET_EVENTS = ["market-ticker", "market-klines", "ws-ready", "ws-connecting", "ws-connected", "ws-disconnected"] as const;

/** A ticker as the program sends it, with the time the page received it. */
export interface Ticker extends ProgramTicker {
  receivedAt: number;
}

export interface MarketStreamDeps extends StreamBaseDeps {
  gate: Pick<BanGate, "checkBanBeforeApiCall">;
  limiter: Pick<ApiRateLimiter, "recordCall">;
  /** The stream's standing symbols (fixed ones, grid sessions, tracked symbols); the set in view is added here. */
  baseSymbols: () => string[];
  /** In paper mode each ticker with a price goes to the paper account. */
  onPaperPrice?: (symbol: string, price: number) => void;
  /** The held candles of a symbol and interval after an update, and the candles that came. */
  onKlines?: (symbol: string, interval: string, klines: unknown[], incoming: unknown[]) => void;
  random?: Random;
}

const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};
const pick = (p: Record<string, unknown>, ...keys: string[]) => keys.map((k) => p[k]).find((v) => v !== undefined && v !== null);

export class MarketStream {
  readonly state = signal<MarketState>("disconnected");
  readonly tickers = new Map<string, Ticker>();
  readonly klines = new Map<string, unknown[]>();
  readonly monitor: DataFlowMonitor;
  readonly symbolsInView = new Set<string>();
  connectionId: string | null = null;
  listenersAttached = false;
  streamSymbols: string[] = [];
  streamMarketType: MarketType | null = null;
  streamInterval: string | null = null;
  lastTickerAt: number | null = null;
  lastAttemptAt = 0;
  connectStartedAt = 0;
  manualHoldUntil = 0;
  reconnecting = false;
  private token: string | null = null;
  private running: Promise<void> | null = null;
  private unlisten: Array<() => void> = [];
  private recoveryTimer: TimerId | undefined;
  private lastWrites = new Map<string, number>();
  private readonly random: Random;

  constructor(private readonly deps: MarketStreamDeps) {
    this.random = deps.random ?? Math.random;
    this.monitor = new DataFlowMonitor(deps.clock, () => void this.forceReconnect());
  }

  /** Opens (or keeps) the stream for the symbols wanted; one connect runs at a time. */
  async connectWebSocket(symbols: string[], options: { forced?: boolean } = {}): Promise<void> {
    const { page } = this.deps;
    if (page.isHubView()) return;
    if (page.isCoreProxyActive()) {
      this.state.value = "connected";
      page.startCoreProxy?.();
      return;
    }
    while (this.running) await this.running.catch(() => undefined);
    const run = this.connect(symbols, options.forced ?? false);
    this.running = run;
    try {
      await run;
    } finally {
      if (this.running === run) this.running = null;
    }
  }

  get loading(): boolean {
    return this.running !== null;
  }

  async disconnectWebSocket(options: { manual?: boolean } = {}): Promise<void> {
    this.monitor.stop();
    if (options.manual) this.manualHoldUntil = this.deps.clock.now() + MANUAL_HOLD_MS;
    this.token = null;
    this.detach();
    this.streamSymbols = [];
    this.streamMarketType = null;
    await this.deps.bridge.invoke("disconnect_binance_websocket").catch(() => undefined);
    this.state.value = "disconnected";
  }

  /** Every symbol the stream should carry: the standing ones and the set in view. */
  fullSymbols(): string[] {
    return unique([...this.deps.baseSymbols(), ...this.symbolsInView].map(normalSymbol));
  }

  /** Symbols the user looks at; one that joins starts a forced reconnect. */
  addSymbolsInView(symbols: string[]): void {
    let joined = false;
    for (const s of symbols.map(normalSymbol)) {
      if (!s || this.symbolsInView.has(s)) continue;
      this.symbolsInView.add(s);
      joined = true;
    }
    if (joined) void this.forceReconnect();
  }

  /** A new interval connects again with the standing symbols only. */
  async intervalChanged(): Promise<void> {
    await this.connectWebSocket(this.deps.baseSymbols()).catch(() => undefined);
  }

  async forceReconnect(): Promise<void> {
    const { page, clock, log } = this.deps;
    if (page.isHubView() || !page.isSignedIn() || this.reconnecting) return;
    if (this.state.value === "connecting" && clock.now() - this.connectStartedAt <= CONNECTING_FRESH_MS) return;
    this.reconnecting = true;
    try {
      this.state.value = "connecting";
      this.connectStartedAt = clock.now();
      await this.disconnectWebSocket({ manual: false });
      this.state.value = "connecting";
      await sleep(clock, 1000);
      await this.connectWebSocket(this.fullSymbols(), { forced: true });
      log("WebSocket reconnected", "success");
    } catch (reason) {
      log(`WebSocket reconnect error: ${errorText(reason)}`, "error");
      this.state.value = "error";
    } finally {
      this.reconnecting = false;
    }
  }

  /** Listener recovery every minute from the page's start. */
  startRecovery(): void {
    this.deps.clock.clearInterval(this.recoveryTimer);
    this.recoveryTimer = this.deps.clock.setInterval(() => void this.recover(), RECOVERY_EVERY_MS);
  }

  stopRecovery(): void {
    this.deps.clock.clearInterval(this.recoveryTimer);
    this.recoveryTimer = undefined;
  }

  async recover(): Promise<void> {
    const { page, clock } = this.deps;
    const now = clock.now();
    if (now < this.manualHoldUntil && !this.reconnecting) return;
    if (this.loading) return;
    const symbols = this.streamSymbols.length > 0 ? this.streamSymbols : [...this.tickers.keys()];
    if (!page.isSignedIn() || symbols.length === 0) return;
    const st = this.state.value;
    const missing = !this.listenersAttached;
    if (!(st === "disconnected" || st === "error" || st === "connecting" || missing)) return;
    const attemptOld = now - this.lastAttemptAt > RECOVERY_ATTEMPT_AGE_MS;
    const fresh = page.isHidden() ? TICKER_FRESH_HIDDEN_MS : TICKER_FRESH_MS;
    const due =
      (missing && (st !== "connecting" || attemptOld)) ||
      (this.lastTickerAt !== null && now - this.lastTickerAt > fresh) ||
      (st === "connecting" && attemptOld) ||
      ((st === "disconnected" || st === "error") && this.lastTickerAt === null && attemptOld);
    if (due) await this.connectWebSocket(symbols).catch(() => undefined);
  }

  /** The page became visible: `tabBecameVisible`, then the stream check 2 s later. */
  pageVisible(): void {
    this.deps.pageEvent("tabBecameVisible", { timestamp: this.deps.clock.now() });
    this.deps.clock.setTimeout(() => void this.streamCheck(), VISIBLE_CHECK_DELAY_MS);
  }

  networkBack(): void {
    this.deps.log("📶 Network connection restored, checking WebSocket...", "info");
    void this.streamCheck();
  }

  networkLost(): void {
    this.state.value = "disconnected";
  }

  async streamCheck(): Promise<void> {
    const { page, clock } = this.deps;
    if (!page.isSignedIn() || this.reconnecting || this.state.value === "connecting") return;
    const last = this.monitor.lastData();
    if (last === null) return;
    if (clock.now() - last > STALE_DATA_MS || !this.monitor.checkFlow()) await this.forceReconnect();
  }

  dispose(): void {
    this.stopRecovery();
    this.monitor.stop();
    this.detach();
    this.token = null;
  }

  private async connect(wanted: string[], forced: boolean): Promise<void> {
    const { page, clock, bridge, log } = this.deps;
    try {
      if (!page.isSignedIn()) throw new Error("Login required");
      const marketType = page.marketType();
      const interval = page.selectedInterval() || DEFAULT_INTERVAL;
      const list = streamable(unique([...wanted.map(normalSymbol), ...ALWAYS_STREAMED]), marketType);
      if (!forced && this.keepable(list, marketType, interval)) {
        log(SKIP_TEXT, "info");
        return;
      }
      if (!forced && clock.now() < this.manualHoldUntil) return;

      const token = `${clock.now()}_${randomText(this.random, 8)}`;
      this.token = token;
      const current = () => this.token === token;
      this.connectionId = null;
      this.purgeOldKlines();

      let tries = 0;
      while (!page.scriptInterfaceReady()) {
        if (++tries > SCRIPT_WAIT_TRIES) throw new Error("desktop bridge not available");
        await sleep(clock, SCRIPT_WAIT_MS);
        if (!current()) return;
      }

      this.detach();
      await bridge.invoke("disconnect_binance_websocket").catch(() => undefined);
      await sleep(clock, 100);
      if (!current()) return;
      this.lastAttemptAt = clock.now();
      this.connectStartedAt = clock.now();
      this.state.value = "connecting";

      await this.attach(token);
      if (!current()) return;

      this.streamMarketType = marketType;
      this.streamInterval = interval;
      this.streamSymbols = list;
      if (list.length === 0) {
        this.state.value = "connected";
        return;
      }

      await this.testConnection();
      if (!current()) return;
      await bridge.invoke("set_market_type", { marketType }).catch((reason: unknown) => {
        log(`set_market_type failed: ${errorText(reason)}`, "warning");
      });
      if (!current()) return;
      await bridge.invoke("connect_binance_websocket", { symbols: list, interval });
      this.monitor.start();
      clock.setTimeout(() => {
        if (current() && this.state.value === "connecting" && this.tickers.size > 0) this.state.value = "connected";
      }, CONNECTED_FALLBACK_MS);
    } catch (reason) {
      this.state.value = "error";
      log(`WebSocket connection error: ${errorText(reason)}`, "error");
      throw reason;
    }
  }

  /** The exchange connectivity test is an exchange read: it asks the gate and the budget. */
  private async testConnection(): Promise<void> {
    try {
      if (!this.deps.gate.checkBanBeforeApiCall()) return;
      await this.deps.limiter.recordCall("test_binance_connection");
      await this.deps.bridge.invoke("test_binance_connection");
    } catch {
      // a failed test does not stop the connect
    }
  }

  private keepable(list: string[], marketType: MarketType, interval: string): boolean {
    if (!this.listenersAttached || this.streamMarketType !== marketType || this.streamInterval !== interval) return false;
    if (!list.every((s) => this.streamSymbols.includes(s))) return false;
    const now = this.deps.clock.now();
    const st = this.state.value;
    const fresh = this.deps.page.isHidden() ? TICKER_FRESH_HIDDEN_MS : TICKER_FRESH_MS;
    return (
      st === "connected" ||
      (st === "connecting" && now - this.connectStartedAt < CONNECTING_FRESH_MS) ||
      (this.lastTickerAt !== null && now - this.lastTickerAt < fresh)
    );
  }

  private async attach(token: string): Promise<void> {
    const { bridge } = this.deps;
    const current = () => this.token === token;
    const idOf = (p: unknown): string | null => {
      const id = p && typeof p === "object" ? (p as Record<string, unknown>).connectionId : undefined;
      return typeof id === "string" || typeof id === "number" ? String(id) : null;
    };
    const handlers: Record<(typeof MARKET_EVENTS)[number], (p: unknown) => void> = {
      "market-ticker": (p) => this.onTicker(p),
      "market-klines": (p) => this.onKlines(p),
      "ws-ready": () => {
        this.state.value = "connected";
      },
      "ws-connecting": (p) => {
        if (!current()) return;
        this.connectionId = idOf(p) ?? this.connectionId;
        this.state.value = "connecting";
      },
      "ws-connected": (p) => {
        if (!current()) return;
        this.connectionId = idOf(p) ?? this.connectionId;
        this.state.value = "connected";
      },
      "ws-disconnected": (p) => {
        if (!current()) return;
        const id = idOf(p);
        if (this.connectionId === null) this.connectionId = id;
        else if (id !== null && id !== this.connectionId) return;
        this.state.value = "disconnected";
      },
    };
    const stops = await Promise.all(MARKET_EVENTS.map((event) => bridge.listen(event, handlers[event])));
    if (!current()) {
      stops.forEach((stop) => stop());
      return;
    }
    this.unlisten = stops;
    this.listenersAttached = true;
  }

  private detach(): void {
    this.unlisten.forEach((stop) => stop());
    this.unlisten = [];
    this.listenersAttached = false;
  }

  private onTicker(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const p = payload as Record<string, unknown>;
    if (typeof p.symbol !== "string") return;
    const now = this.deps.clock.now();
    const symbol = normalSymbol(p.symbol);
    const ticker: Ticker = {
      symbol,
      price: num(pick(p, "price", "lastPrice")),
      priceChange: num(pick(p, "priceChange", "price_change")),
      priceChangePercent: num(pick(p, "priceChangePercent", "price_change_percent")),
      high: num(pick(p, "high", "highPrice")),
      low: num(pick(p, "low", "lowPrice")),
      volume: num(p.volume),
      receivedAt: now,
    };
    this.tickers.set(symbol, ticker);
    if (this.deps.page.isPaperMode() && ticker.price > 0) this.deps.onPaperPrice?.(symbol, ticker.price);
    if (ticker.price > 0) {
      this.lastTickerAt = now;
      this.monitor.recordTicker();
      if (this.state.value !== "connected") this.state.value = "connected";
    }
    const { pageEvent } = this.deps;
    if (symbol === "BTCUSDT") {
      this.throttledWrite("btc_price", String(ticker.price));
      this.throttledWrite("btc_price_change_24h", String(ticker.priceChangePercent));
      pageEvent("btcPriceUpdated", { price: String(ticker.price), priceChangePercent: ticker.priceChangePercent });
    } else if (symbol === "ETHUSDT") {
      this.throttledWrite("eth_price", String(ticker.price));
      this.throttledWrite("eth_price_change_24h", String(ticker.priceChangePercent));
      pageEvent("ethPriceUpdated", { price: String(ticker.price), priceChangePercent: ticker.priceChangePercent });
    } else if (symbol === "BNBUSDT") {
      this.throttledWrite("bnb_price", String(ticker.price));
      pageEvent("bnbPriceUpdated", { price: ticker.price });
    }
    pageEvent("market-ticker", { symbol, price: ticker.price, priceChangePercent: ticker.priceChangePercent });
  }

  private onKlines(payload: unknown): void {
    let symbol: unknown;
    let interval: unknown = DEFAULT_INTERVAL;
    let list: unknown;
    if (Array.isArray(payload)) {
      list = payload;
      symbol = (payload as { symbol?: unknown }).symbol;
    } else if (payload && typeof payload === "object") {
      const p = payload as Record<string, unknown>;
      symbol = p.symbol;
      interval = p.interval ?? DEFAULT_INTERVAL;
      list = p.klines;
    }
    if (typeof symbol !== "string" || !Array.isArray(list)) return;
    const key = `${normalSymbol(symbol)}_${String(interval)}`;
    const held = mergeKlines(this.klines.get(key) ?? [], list);
    this.klines.set(key, held);
    this.monitor.recordKline();
    this.deps.onKlines?.(normalSymbol(symbol), String(interval), held, list);
  }

  // Prices are written at most once a second each: tickers come many times a second.
  private throttledWrite(key: string, value: string): void {
    const now = this.deps.clock.now();
    const last = this.lastWrites.get(key);
    if (last !== undefined && now - last < 1000) return;
    this.lastWrites.set(key, now);
    this.deps.store.setItem(key, value);
  }

  private purgeOldKlines(): void {
    const { store, clock } = this.deps;
    for (const key of store.keys()) {
      if (!key.startsWith("klines_")) continue;
      try {
        const stamp = (JSON.parse(store.getItem(key) ?? "null") as { timestamp?: unknown } | null)?.timestamp;
        if (typeof stamp !== "number" || clock.now() - stamp > KLINE_CACHE_MAX_AGE_MS) store.removeItem(key);
      } catch {
        store.removeItem(key);
      }
    }
  }
}

export const KLINES_KEPT = 1000;

const openTimeOf = (k: unknown): number | null => {
  const t = Array.isArray(k) ? k[0] : k && typeof k === "object" ? (k as Record<string, unknown>).openTime : undefined;
  return typeof t === "number" && Number.isFinite(t) ? t : null;
};

/**
 * The program sends the running candle one at a time (and whole lists when it has them): a
 * candle replaces the held one of the same open time, others join in time order, the newest
 * 1000 are kept. Candles without an open time replace the list as they are.
 */
export function mergeKlines(held: unknown[], incoming: unknown[]): unknown[] {
  if (incoming.some((k) => openTimeOf(k) === null)) return incoming.slice(-KLINES_KEPT);
  const byTime = new Map<number, unknown>();
  for (const k of held) {
    const t = openTimeOf(k);
    if (t !== null) byTime.set(t, k);
  }
  for (const k of incoming) byTime.set(openTimeOf(k) as number, k);
  return [...byTime.entries()].sort((a, b) => a[0] - b[0]).map(([, k]) => k).slice(-KLINES_KEPT);
}

function unique(list: string[]): string[] {
  return [...new Set(list.filter((s) => s.length > 0))];
}

/** On the futures market the lira pairs have no stream; the list goes out sorted. */
export function streamable(symbols: string[], marketType: MarketType): string[] {
  const kept = marketType === "futures" ? symbols.filter((s) => s !== "USDTTRY" && !s.endsWith("TRY")) : symbols;
  return [...kept].sort();
}
