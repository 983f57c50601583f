// A whole order environment for the order modules: a fake bridge that answers commands from
// handlers (or holds them until the test lets go), in-memory storage, the stores, the paper
// account, the user actions and the risk rules as simple stand-ins. Time is Vitest's fake
// clock, so every time limit and pause runs only when a test moves time forward.
import type { OrderEnv, OrderRecord, AppStoreState, NoticeLevel } from "../../src/rules/orders/env";
import { afterEach, beforeEach, vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface HeldCall {
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

export class FakeBridge {
  calls: Array<{ name: string; args: Record<string, unknown>; at: number }> = [];
  handlers = new Map<string, Handler>();
  held = new Map<string, HeldCall[]>();
  holding = new Set<string>();
  /** The program's check of a call's arguments: a text refuses the call, as the dispatcher does. */
  refuse?: (name: string, args: Record<string, unknown>) => string | undefined;

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }
  /** Calls of `name` stay pending until the test settles them. */
  hold(name: string): this {
    this.holding.add(name);
    return this;
  }
  heldCalls(name: string): HeldCall[] {
    return this.held.get(name) ?? [];
  }
  called(name: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
  names(): string[] {
    return this.calls.map((c) => c.name);
  }
  invoke = (name: string, args: Record<string, unknown>): Promise<unknown> => {
    this.calls.push({ name, args, at: Date.now() });
    const refusal = this.refuse?.(name, args);
    if (refusal !== undefined) return Promise.reject(refusal);
    if (this.holding.has(name)) {
      return new Promise((resolve, reject) => {
        const list = this.held.get(name) ?? [];
        list.push({ args, resolve, reject });
        this.held.set(name, list);
      });
    }
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`unknown command ${name}`);
    try {
      return Promise.resolve(handler(args));
    } catch (reason) {
      return Promise.reject(reason);
    }
  };
}

export class MemoryStorage {
  map = new Map<string, string>();
  getItem(key: string): string | null {
    return this.map.has(key) ? (this.map.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
}

export function normalizeSymbol(symbol: string): string {
  const s = String(symbol ?? "").toUpperCase().replace(/[^A-Z0-9]/g, "");
  if (!s) return "";
  return s.endsWith("USDT") ? s : `${s}USDT`;
}

/** Floors to the step; without a step to 3 decimals. */
export function floorToStep(qty: number, step: number | undefined): number {
  if (!Number.isFinite(qty)) return NaN;
  const s = step && step > 0 ? step : 0.001;
  const decimals = Math.max(0, Math.round(-Math.log10(s)));
  return Number((Math.floor(qty / s + 1e-9) * s).toFixed(decimals));
}

export interface Harness {
  env: OrderEnv;
  bridge: FakeBridge;
  storage: MemoryStorage;
  win: Record<string, unknown>;
  app: AppStoreState;
  events: Array<{ type: string; message: string }>;
  notices: Array<{ level: NoticeLevel; text: string }>;
  dispatched: Array<{ event: string; detail: unknown }>;
  logs: string[];
  actions: { started: Array<{ id: string; name: string; category: string; source: string; timeout: number }>; ended: string[]; active: Set<string> };
  checked: Set<string>;
  positions: Map<string, { long: number; short: number }>;
  paper: {
    on: boolean;
    created: Array<Record<string, unknown>>;
    cancelled: Array<{ symbol: string; orderId: unknown }>;
    closed: Array<unknown[]>;
    openOrders: OrderRecord[];
    required: number;
    available: number;
    createResult: { success: boolean; orderId?: number; error?: string };
  };
  manual: { registered: unknown[][]; unregistered: unknown[]; replaced: unknown[][] };
  metrics: { totalBalance: number; signedNetPosition: number };
  ban: { clear: boolean; recordError?: string };
  recorded: Array<{ name: string; high?: boolean; weight?: number }>;
  voices: string[];
  realized: unknown[][];
  synced: unknown[];
  tickers: Record<string, { price: number }>;
  futuresTickers: Record<string, { price: number }>;
  precision: Map<string, { tickSize: number; stepSize: number }>;
  cap: number;
}

export function makeHarness(): Harness {
  const bridge = new FakeBridge();
  const storage = new MemoryStorage();
  const win: Record<string, unknown> = {};
  const h: Harness = {
    bridge,
    storage,
    win,
    app: {
      isAuthenticated: true,
      binanceEnabled: true,
      accountWebSocketBanUntil: null,
      loggedInUser: { userCode: "U1" },
      marketType: "futures",
      tradingParams: {},
      openOrders: [],
      autoOrderEnabled: true,
    },
    events: [],
    notices: [],
    dispatched: [],
    logs: [],
    actions: { started: [], ended: [], active: new Set() },
    checked: new Set(["BTCUSDT", "ETHUSDT"]),
    positions: new Map(),
    paper: {
      on: false,
      created: [],
      cancelled: [],
      closed: [],
      openOrders: [],
      required: 0,
      available: 0,
      createResult: { success: true, orderId: 9001 },
    },
    manual: { registered: [], unregistered: [], replaced: [] },
    metrics: { totalBalance: 1000, signedNetPosition: 0 },
    ban: { clear: true },
    recorded: [],
    voices: [],
    realized: [],
    synced: [],
    tickers: {},
    futuresTickers: {},
    precision: new Map([
      ["BTCUSDT", { tickSize: 0.1, stepSize: 0.001 }],
      ["ETHUSDT", { tickSize: 0.01, stepSize: 0.001 }],
    ]),
    cap: 50,
    env: undefined as unknown as OrderEnv,
  };
  let actionSeq = 0;
  let manualSeq = 0;
  const say =
    (level: string) =>
    (...args: unknown[]) => {
      h.logs.push(`${level}: ${args.map((a) => (a instanceof Error ? a.message : typeof a === "string" ? a : JSON.stringify(a))).join(" ")}`);
    };
  h.env = {
    invoke: bridge.invoke,
    clock: { now: () => Date.now(), setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) },
    storage,
    win,
    app: { state: () => h.app, addEvent: (type, message) => h.events.push({ type, message }) },
    assets: {
      getSymbolPrecision: (s) => h.precision.get(s),
      isChecked: (s) => h.checked.has(s),
      getCheckedSymbols: () => [...h.checked],
      getAllSymbols: () => [...h.checked],
      recordTradedAsset: () => undefined,
      syncAssetLifecycle: (e) => {
        h.synced.push(e);
      },
    },
    market: {
      getFuturesTicker: (s) => h.futuresTickers[s],
      getFuturesPrice: (s) => h.futuresTickers[s]?.price,
      futuresTickers: () => h.futuresTickers,
      tickers: () => h.tickers,
    },
    paper: {
      isPaperTradingMode: () => h.paper.on,
      createOrder: (req) => {
        h.paper.created.push({ ...req });
        return h.paper.createResult;
      },
      cancelOrder: (symbol, orderId) => {
        h.paper.cancelled.push({ symbol, orderId });
        return { success: true };
      },
      calculateOrderRequiredMargin: () => h.paper.required,
      calculateAvailableMargin: () => h.paper.available,
      getOpenOrders: () => h.paper.openOrders,
      closePosition: (...args) => {
        h.paper.closed.push(args);
      },
    },
    priority: {
      isUserPriorityActive: () => h.actions.active.size > 0,
      getHighestActivePriorityWeight: () => (h.actions.active.size > 0 ? 80 : 0),
      startUserAction: (name, category, source, timeout) => {
        const id = `A${++actionSeq}`;
        h.actions.started.push({ id, name, category, source, timeout });
        h.actions.active.add(id);
        return id;
      },
      endUserAction: (id) => {
        h.actions.ended.push(id);
        h.actions.active.delete(id);
      },
    },
    traffic: {
      checkBanBeforeApiCall: () => h.ban.clear,
      recordCall: async (name, high, weight) => {
        h.recorded.push({ name, high, weight });
        if (h.ban.recordError) throw new Error(h.ban.recordError);
      },
    },
    risk: {
      normalizeSymbol,
      formatQuantityWithStepSize: floorToStep,
      getLivePositionQty: (s) => h.positions.get(s) ?? { long: 0, short: 0 },
      getUpperVolumeLimitPerOrder: () => h.cap,
      calculateUnifiedOrderQty: (_s, _side, base) => ({ finalQty: base }),
      getStrictRuleBoundaries: () => ({ maxBuyLimit: null, minSellLimit: null, lastRealizedPrice: null }),
      applyStrictPriceRule: (_s, _side, price) => ({ adjustedPrice: price, wasClamped: false, limitPrice: null, lastRealizedPrice: null }),
      checkManualOrderBoundaryViolation: () => ({ isViolated: false }),
      getCheckedThresholdPercent: () => 50,
      symbolPositionValue: () => 0,
      getPortfolioMetrics: () => h.metrics,
      generateManualClientOrderId: () => `quor_man_${++manualSeq}`,
      registerManualOrder: (...a) => {
        h.manual.registered.push(a);
      },
      unregisterManualOrder: (id) => {
        h.manual.unregistered.push(id);
      },
      replaceManualOrder: (...a) => {
        h.manual.replaced.push(a);
      },
      saveRealizedTradePrice: (...a) => {
        h.realized.push(a);
      },
    },
    notice: (level, text) => h.notices.push({ level, text }),
    dispatch: (event, detail) => h.dispatched.push({ event, detail }),
    playFilledOrderVoice: (cue) => {
      h.voices.push(cue);
    },
    translate: () => undefined,
    console: { log: say("log"), warn: say("warn"), error: say("error") },
  };
  return h;
}

/** The exchange's side of the live order commands: an order book the bridge answers from. */
export function withExchange(h: Harness): { orders: OrderRecord[]; history: OrderRecord[] } {
  const book = { orders: [] as OrderRecord[], history: [] as OrderRecord[] };
  let nextId = 100;
  h.bridge
    .on("get_futures_position_mode", () => false)
    .on("create_futures_limit_order_smart", (a) => {
      const order = {
        orderId: ++nextId,
        clientOrderId: a.clientOrderId,
        symbol: a.symbol,
        side: a.userDirection === "ALIŞ" ? "BUY" : "SELL",
        price: String(a.price),
        origQty: String(a.quantity),
        status: "NEW",
        positionSide: a.positionSide ?? "BOTH",
      };
      book.orders.push(order);
      book.history.push(order);
      return order;
    })
    .on("get_futures_orders", () => book.orders)
    .on("get_futures_order_history", () => book.history);
  return book;
}

/** The moment every order test starts at. */
export const T0 = 1_700_000_000_000;

/**
 * A fresh harness for each test of the file, on fake time from T0: `take` receives it and adds
 * the file's own world. Real time comes back after each test.
 */
export function freshHarnessEach(take: (h: Harness) => void): void {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    take(makeHarness());
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}

/** Lets `work` run to its end, moving fake time in 50 ms steps for at most `ms`. */
export async function runOut<T>(work: Promise<T>, ms: number): Promise<T> {
  let done = false;
  const out = work.then((v) => {
    done = true;
    return v;
  });
  for (let t = 0; t < ms && !done; t += 50) await vi.advanceTimersByTimeAsync(50);
  return out;
}
