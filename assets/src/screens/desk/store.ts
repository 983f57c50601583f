// The desk's state: each table loads with a time limit and says loading, empty, ready or what
// went wrong; tickers and account events keep it current.
import { batch, signal, type Signal } from "@preact/signals";
import { errorText } from "../../bridge";
import type { Balance, DeskData, GridSession, OpenOrder, Position, Ticker, Trade, TrackedAssets, Unsubscribe } from "./data";

export const LOAD_LIMIT_MS = 15_000;
/** Account events come in bursts (a grid fill moves several orders); one reload per burst. */
export const ACCOUNT_RELOAD_DELAY_MS = 150;
/**
 * A reload after an account change that could not read the orders or positions (a held
 * request, a slow exchange) is tried again after 5, 10 and 20 s: the change may have no
 * further event to bring the lists back.
 */
export const ACCOUNT_RETRY_MS = 5_000;
export const ACCOUNT_RETRIES = 3;

export type Load<T> =
  | { state: "loading" }
  | { state: "ready"; value: T; at: number }
  | { state: "error"; error: string };

export interface StoreClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageClock: StoreClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
};


export class DeskStore {
  readonly orders = signal<Load<OpenOrder[]>>({ state: "loading" });
  readonly positions = signal<Load<Position[]>>({ state: "loading" });
  readonly balance = signal<Load<Balance | null>>({ state: "loading" });
  readonly trades = signal<Load<Trade[]>>({ state: "loading" });
  readonly grid = signal<Load<GridSession[]>>({ state: "loading" });
  readonly tracked = signal<Load<TrackedAssets>>({ state: "loading" });
  readonly tickers = signal<Record<string, Ticker>>({});
  readonly symbol = signal<string>("BTCUSDT");
  readonly interval = signal<string>("15m");
  /** Counts the requests to load the chart's candles again (a remote refresh, a wake from sleep). */
  readonly chartReload = signal(0);

  private stops: Unsubscribe[] = [];
  private inFlight = new Map<string, Promise<void>>();
  private rereads = new Map<string, Promise<void>>();
  private reloadTimer: unknown;
  private retryTimer: unknown;
  private retries = 0;
  private pendingTickers: Record<string, Ticker> | null = null;

  constructor(readonly data: DeskData, private readonly clock: StoreClock = pageClock) {}

  /**
   * Runs one read under the time limit into its signal; `what` names it in the error text.
   * A read of the same list already under way is joined, not repeated.
   */
  load<T>(target: Signal<Load<T>>, what: string, read: () => Promise<T>, quiet = false,
          variant = "", current: () => boolean = () => true, fresh = false): Promise<void> {
    const key = `${what}|${variant}`;
    const running = this.inFlight.get(key);
    if (running && fresh) {
      // The account changed after the running read began: its answer may predate the change,
      // so one more read follows it (joined by every later change meanwhile).
      let again = this.rereads.get(key);
      if (!again) {
        again = running.then(() => {
          this.rereads.delete(key);
          return this.load(target, what, read, quiet, variant, current);
        });
        this.rereads.set(key, again);
      }
      return again;
    }
    if (running) return running;
    const run = this.runLoad(target, what, read, quiet, current).finally(() => this.inFlight.delete(key));
    this.inFlight.set(key, run);
    return run;
  }

  /** Drops an order the account confirmed gone, before the next read lists the rest. */
  dropOrder(orderId: string): void {
    const o = this.orders.value;
    if (o.state === "ready") this.orders.value = { ...o, value: o.value.filter((x) => x.orderId !== orderId) };
  }

  /** Shows a list read elsewhere (the session take-over reads orders and balance itself). */
  put<T>(target: Signal<Load<T>>, value: T): void {
    target.value = { state: "ready", value, at: this.clock.now() };
  }

  private async runLoad<T>(target: Signal<Load<T>>, what: string, read: () => Promise<T>, quiet: boolean,
                           current: () => boolean): Promise<void> {
    if (!quiet || target.value.state !== "ready") target.value = { state: "loading" };
    let handle: unknown;
    const limit = new Promise<never>((_, reject) => {
      handle = this.clock.setTimeout(
        () => reject(new Error(`no answer within ${LOAD_LIMIT_MS / 1000} s`)), LOAD_LIMIT_MS);
    });
    try {
      const value = await Promise.race([read(), limit]);
      if (current()) target.value = { state: "ready", value, at: this.clock.now() };
    } catch (reason) {
      if (current()) target.value = { state: "error", error: `Could not load ${what}: ${errorText(reason)}` };
    } finally {
      this.clock.clearTimeout(handle);
    }
  }

  /** `fresh`: the account changed, so a read already running does not answer for it. */
  loadOrders(quiet = false, fresh = false) { return this.load(this.orders, "open orders", () => this.data.orders(), quiet, "", undefined, fresh); }
  loadPositions(quiet = false, fresh = false) { return this.load(this.positions, "positions", () => this.data.positions(), quiet, "", undefined, fresh); }
  loadBalance(quiet = false, fresh = false) { return this.load(this.balance, "the balance", () => this.data.balance(), quiet, "", undefined, fresh); }
  loadTrades(quiet = false, fresh = false) {
    const symbol = this.symbol.value;
    return this.load(this.trades, "trades", () => this.data.trades(symbol), quiet, symbol, () => this.symbol.value === symbol, fresh);
  }
  loadGrid() { return this.load(this.grid, "grid sessions", () => this.data.gridSessions()); }
  loadTracked() { return this.load(this.tracked, "tracked assets", () => this.data.trackedAssets()); }

  /** Loads everything and follows tickers and account events until dispose(). */
  start(): Promise<void> {
    this.stops.push(this.data.onTicker((t) => this.takeTicker(t)));
    this.stops.push(this.data.onAccountChange(() => this.scheduleAccountReload()));
    return Promise.all([
      this.loadOrders(), this.loadPositions(), this.loadBalance(), this.loadTrades(), this.loadGrid(), this.loadTracked(),
    ]).then(() => undefined);
  }

  /** Tickers arrive many per second; they are applied together once per frame. */
  takeTicker(t: Ticker): void {
    if (this.pendingTickers === null) {
      this.pendingTickers = {};
      const apply = () => {
        const pending = this.pendingTickers;
        this.pendingTickers = null;
        if (pending) this.tickers.value = { ...this.tickers.value, ...pending };
      };
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(apply);
      else queueMicrotask(apply);
    }
    this.pendingTickers[t.symbol] = t;
  }

  /**
   * Reads the account again after it changed: orders, positions, balance and, from a paper
   * account, the trades of the selected symbol (a fill is a new trade), each shown as it was
   * until its new answer.
   */
  reloadAccount(): Promise<void> {
    const reads = [this.loadOrders(true, true), this.loadPositions(true, true), this.loadBalance(true, true)];
    if (this.data.tradesAreLocal?.() === true) reads.push(this.loadTrades(true, true));
    return Promise.all(reads).then(() => {
      const failed = this.orders.value.state === "error" || this.positions.value.state === "error";
      if (!failed) {
        this.retries = 0;
        return;
      }
      if (this.retryTimer !== undefined || this.retries >= ACCOUNT_RETRIES) return;
      const wait = ACCOUNT_RETRY_MS * 2 ** this.retries;
      this.retries += 1;
      this.retryTimer = this.clock.setTimeout(() => {
        this.retryTimer = undefined;
        void this.reloadAccount();
      }, wait);
    });
  }

  scheduleAccountReload(): void {
    if (this.reloadTimer !== undefined) return;
    this.reloadTimer = this.clock.setTimeout(() => {
      this.reloadTimer = undefined;
      void this.reloadAccount();
    }, ACCOUNT_RELOAD_DELAY_MS);
  }

  selectSymbol(symbol: string): void {
    if (symbol === this.symbol.value) return;
    batch(() => { this.symbol.value = symbol; });
    void this.loadTrades();
  }

  /** Empties every list (the user changed); the next start() loads the new user's. */
  clear(): void {
    batch(() => {
      for (const s of [this.orders, this.positions, this.balance, this.trades, this.grid, this.tracked] as Signal<Load<unknown>>[]) {
        s.value = { state: "loading" };
      }
      this.tickers.value = {};
    });
  }

  dispose(): void {
    for (const stop of this.stops) stop();
    this.stops = [];
    if (this.reloadTimer !== undefined) this.clock.clearTimeout(this.reloadTimer);
    this.reloadTimer = undefined;
    if (this.retryTimer !== undefined) this.clock.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.retries = 0;
  }
}

/** The value of a ready load, else undefined. */
export function loaded<T>(load: Load<T>): T | undefined {
  return load.state === "ready" ? load.value : undefined;
}
