// Joins the page's own order handling: the order modules (submission guard, cancel and confirm,
// modify, reconciliation, closer) get the real bridge, storage, stores, paper account, ban gate,
// budget and risk rules; the paper account fills on the stream's tickers; the device sync relays
// the mobile panel's commands to the one command handler. The desk's order actions come out of
// here as plain functions that answer what really happened, "unknown" included.

import { isCommandName } from "../bridge/commands";
import { SWITCH_KEYS, SWITCH_MINI_STATE } from "../bridge/messages";
import type { Traffic } from "../rules/traffic";
import type { Streams } from "../streams";
import type { OrderEnv, OrderRecord, PaperOrderRequest } from "../rules/orders/env";
import {
  loadCancelAndConfirmOrder,
  loadOrderEnv,
  loadOrderModifyService,
  loadOrderReconciliation,
  loadPositionCloser,
  loadSafePostOrder,
} from "../rules/orders/load";
import type { OrderReconciliationResult } from "../rules/orders/orderReconciliation";
import { VirtualTradingManager, type PaperPublication } from "../rules/paper";
import { createRiskRules, type RiskContext, type RiskRules } from "../rules/risk";
import { normalizeSymbol, readNumber, type KeyValueStore } from "../rules/symbols";
import {
  sideQuantityOf,
  CommandHandlerRegistration,
  type CoreAccountPort,
  type CoreOrderItem,
  DeviceSync,
  RemoteCommandHandler,
  type CloudAnswer,
  type Doc,
  type OrderModulesPort,
  type PagePort,
  type PaperPort,
  type RemoteCommandPorts,
  type SyncTimers,
} from "../sync";
import { readBalance, readOrders, readPositions, readTrades, type Balance, type DeskData, type OpenOrder, type Position } from "../screens/desk/data";
import type { DeskOrderActions, OrderOutcome, PanicReport, PlaceRequest } from "../screens/desk/OrderActions";
import { deskAccount, findPlaced, type DeskAccount } from "../rules/deskOrders";
import { OPEN_QUANTITY, openPositions } from "../screens/desk/data";
import { fmtPrice, fmtQty } from "../screens/desk/tables";
import { t } from "../screens/desk/texts";

/** How long the desk reads an account again for what an action changed, and how often. */
const READ_BACK_LIMIT_MS = 6_000;
const READ_BACK_STEP_MS = 300;

/** A refusal for the order's position side: the account's position mode is not the one the order was made for. */
function namesPositionSide(text: string): boolean {
  return /-4061|position side/i.test(text);
}

/** What the user reads of a refusal: the cause in the page's words; the full text goes to the event log. */
function reasonText(text: string): string {
  const s = text.toLowerCase();
  if (/notional|-4164|min(imum)? (order|emir)|5 usdt/.test(s)) return t("reason_min_notional");
  if (/margin|-2019|bakiye|balance insufficient|insufficient/.test(s)) return t("reason_margin");
  if (/ban|418|429|-1003/.test(s)) return t("reason_ban");
  if (/credential|api key|anahtar/.test(s)) return t("reason_keys");
  if (/timeout|no answer|zaman aşımı/.test(s)) return t("reason_timeout");
  if (/-2011|unknown order|does not exist|not open/.test(s)) return t("reason_not_open");
  if (namesPositionSide(text)) return t("reason_position_side");
  if (/in-flight|locked|suppression|dedupe|mükerrer/.test(s)) return t("reason_busy");
  if (/manuel|manual|boundary|sınır|strict/.test(s)) return t("reason_rules");
  return t("reason_refused");
}

export interface WiringClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** What the order wiring takes from the page. */
export interface OrderWiringDeps {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Program events (market tickers); answers the function that stops the subscription. */
  listen?(event: string, handler: (payload: unknown) => void): Promise<() => void> | (() => void);
  storage: KeyValueStore;
  /** The window object: the registries every copy of the order modules shares. */
  win: Record<string, unknown>;
  clock: WiringClock;
  traffic: Pick<Traffic, "ban" | "limiter" | "userPriority"> & Partial<Pick<Traffic, "coordinator" | "ip">>;
  /** The market stream's tickers price the order modules' checks; the paper account's order updates enter the account event broker. */
  streams?: Pick<Streams, "market" | "broker">;
  userCode(): string;
  signedIn(): boolean;
  deviceId(): string;
  cloudBase(): string;
  fetch(url: string, init: { method: string; body?: string; headers?: Record<string, string>; signal?: AbortSignal }): Promise<CloudAnswer>;
  /** The page's notices of the order modules (warnings, refusals). */
  notice?(level: "info" | "warning" | "error", text: string): void;
  /** Page events (`window.dispatchEvent`). */
  dispatch?(event: string, detail: unknown): void;
  /**
   * Whether the page reads the local core (the core proxy mode): the core then holds the
   * account, paper or not, and the desk lists the core's rather than the page's paper account.
   */
  coreActive?(): boolean;
  /** Posts a command to the local core's command route (the panel's bot switch reaches the core so). */
  postCoreCommand?(body: { cmd: string; payload: Doc }): Promise<unknown>;
  /** A GET on the core's local API: with a core in paper mode its paper account is the desk's. */
  coreGet?(path: string): Promise<unknown>;
  /** A POST on the core's local API (its panic route). */
  corePost?(path: string, body?: unknown): Promise<unknown>;
  /** Tells the desk to read orders, positions and balance again. */
  accountChanged?(): void;
  /** An order the account no longer holds (a confirmed cancel): the desk drops its row at once. */
  orderGone?(orderId: string): void;
  runningVersion?(): string;
  /** The device sync's timers, when they differ from the clock's (a timer that runs in the background). */
  syncTimers?: SyncTimers;
  /** The page's own views the panel's commands change; the rest fall back to storage. */
  page?: Partial<PagePort>;
  /**
   * The candles the page holds, keyed "<SYMBOL>_<interval>" (the sideways detector reads them);
   * the market stream's klines when not given.
   */
  klines?(): ReadonlyMap<string, readonly unknown[]>;
  /** The paper account's database (the page's QuorvelDB stores). */
  paperDatabase?: ConstructorParameters<typeof VirtualTradingManager>[0]["database"];
  log?(message: string, detail?: unknown): void;
}

export interface OrderWiring {
  env: OrderEnv;
  paper: VirtualTradingManager;
  risk: RiskRules;
  sync: DeviceSync;
  handler: RemoteCommandHandler;
  registration: CommandHandlerRegistration;
  actions: DeskOrderActions;
  isPaperMode(): boolean;
  /** The one account the desk shows and acts on now. */
  account(): DeskAccount;
  /** The desk's reads, taken from the paper account while paper mode is on. */
  deskData(live: DeskData): DeskData;
  /** A list the core proxy brought, with the page's own paper orders beside it in paper mode. */
  withPaperOrders(list: OpenOrder[]): OpenOrder[];
  /** The start-up reconciliation of the open orders against the exchange (or the paper account). */
  reconcileOrders(): Promise<OrderReconciliationResult>;
  /** A ticker price for the paper account: fills its resting orders. */
  onPaperPrice(symbol: string, price: number): void;
  /** Loads the order modules' scripts now rather than at the first order action. */
  loadModules(): Promise<void>;
  /** Keeps the command handler registered while a device is set and the user signed in. */
  updateRegistration(): void;
  stop(): void;
}

const PAPER_KEY = "paper_trading_mode";

/** The panel's toggles that are one of the three engine switches (the automatic close is none). */
const TOGGLE_SWITCH: Record<Parameters<PagePort["setToggle"]>[0], keyof typeof SWITCH_KEYS | undefined> = {
  autoAlgo: "algoActive",
  agingCheck: "agingEnabled",
  autoOrder: "counterEnabled",
  autoClose: undefined,
};

// The order modules load as scripts of their own on first use; these two small helpers keep
// the wiring from pulling any of them in up front.
function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  const message = (reason as { message?: unknown } | null)?.message;
  if (typeof message === "string") return message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function toNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

function paperFlag(storage: KeyValueStore): boolean {
  return storage.getItem(PAPER_KEY) === "true" || storage.getItem("is_paper_trading") === "true";
}

/** The list of a route's answer, bare or under its key. */
function listIn(answer: unknown, key: string): Doc[] {
  const list = Array.isArray(answer) ? answer : (answer as Doc | null)?.[key];
  return Array.isArray(list) ? (list.filter((x) => x && typeof x === "object") as Doc[]) : [];
}

/** Said when the page is in paper mode but the core it runs trades live: nothing is sent. */
export const CORE_NOT_PAPER = "the local core trades live while this desk is in paper mode, so nothing was sent to it";

function readJsonList(storage: KeyValueStore, key: string): Doc[] {
  try {
    const v = JSON.parse(storage.getItem(key) ?? "null") as unknown;
    return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object") as Doc[]) : [];
  } catch {
    return [];
  }
}

export function installOrderWiring(deps: OrderWiringDeps): OrderWiring {
  const { storage, win, clock } = deps;
  // Only the program's own commands (the dispatcher's table) leave the page.
  const program = (command: string, args: Record<string, unknown>): Promise<unknown> =>
    isCommandName(command) ? deps.invoke(command, args) : Promise.reject(new Error(`${command}: not a command of the program`));
  const log = (message: string, detail?: unknown) => deps.log?.(detail === undefined ? message : `${message} ${errorText(detail)}`);
  const isPaperMode = () => paperFlag(storage);
  /** The one account the page shows and acts on now. */
  const account = (): DeskAccount => deskAccount({ coreRunning: deps.coreActive?.() === true && !!deps.coreGet, paperMode: isPaperMode() });
  const dispatch = (event: string, detail: unknown) => deps.dispatch?.(event, detail);

  // ---- prices: the stream's tickers, else the last one the wiring saw ----
  const seenPrices = new Map<string, number>();
  const livePrice = (symbol: string): number | undefined => {
    const sym = normalizeSymbol(symbol);
    const fromStream = deps.streams?.market.tickers.get(sym)?.price;
    const p = typeof fromStream === "number" && fromStream > 0 ? fromStream : seenPrices.get(sym);
    return p !== undefined && Number.isFinite(p) && p > 0 ? p : undefined;
  };

  // ---- the paper account ----
  const paper = VirtualTradingManager.install({
    storage,
    now: () => clock.now(),
    database: deps.paperDatabase,
    emitPageEvent: (name, detail) => dispatch(name, detail),
    deliverOrderUpdate: (update) => deps.streams?.broker.emitOrderUpdate({ ...update }),
    streamPrice: (symbol) => livePrice(symbol),
    saveRealizedTradePrice: (symbol, side, price, time) => risk.saveRealizedTradePrice(symbol, side, price, time),
    publish: (view: PaperPublication) => {
      // Published under the live keys so every view reads the paper account as it reads the
      // exchange; in live mode the exchange's lists keep them, with a core in paper mode the
      // core's account does.
      if (account() !== "page-paper") return;
      win.__futuresAllOrders = view.openOrders;
      win.__futuresPositions = view.positions;
      deps.accountChanged?.();
    },
    log: (message, error) => log(message, error),
  });
  // Local keys at once, the database when it answers.
  void paper.load();

  /** The core's margin balance as the desk last read it (a core running in paper mode). */
  let coreBalance = 0;

  // ---- the risk rules ----
  /**
   * The signed value of position records, long minus short, at the live price or else the
   * record's own mark or entry price. Takes both forms: the program's one record per symbol
   * (long_qty/short_qty) and the exchange's signed amount per leg.
   */
  const signedNetOf = (records: Doc[]): number => {
    let net = 0;
    for (const p of records) {
      const qty = sideQuantityOf(p, "LONG") - sideQuantityOf(p, "SHORT");
      const price = livePrice(String(p.symbol)) ?? (readNumber(p.mark_price ?? p.markPrice) || readNumber(p.long_entry_price) || readNumber(p.short_entry_price));
      if (Number.isFinite(qty) && Number.isFinite(price)) net += qty * price;
    }
    return net;
  };
  const metrics = () => {
    const a = account();
    if (a === "core-paper") {
      // The core's account as the desk last read it.
      return { totalBalance: coreBalance, signedNetPosition: signedNetOf(Array.isArray(win.__futuresPositions) ? (win.__futuresPositions as Doc[]) : []) };
    }
    if (a === "page-paper") {
      const summary = paper.getBalanceSummary();
      let net = 0;
      for (const p of paper.positionsWithLiquidation()) {
        const qty = readNumber(p.long_qty) - readNumber(p.short_qty);
        net += qty * (livePrice(String(p.symbol)) ?? (readNumber(p.long_entry_price) || readNumber(p.short_entry_price)));
      }
      return { totalBalance: summary.total_margin_balance, signedNetPosition: net };
    }
    const balance = readNumber(storage.getItem(`quorvel_cached_futures_balance_${deps.userCode()}`));
    // The snapshot is the program's positions answer.
    const net = signedNetOf(readJsonList(storage, "futures_positions_snapshot"));
    return { totalBalance: Number.isFinite(balance) ? balance : 0, signedNetPosition: net };
  };
  const checked = (market: string): string[] => {
    try {
      const all = JSON.parse(storage.getItem(`user_active_assets_${deps.userCode()}`) ?? "null") as unknown;
      const list = all && typeof all === "object" ? (all as Record<string, unknown>)[market] ?? (all as Record<string, unknown>).checked : undefined;
      return Array.isArray(list) ? list.map((s) => normalizeSymbol(s)).filter(Boolean) : [];
    } catch {
      return [];
    }
  };
  const riskCtx: RiskContext = {
    storage,
    now: () => clock.now(),
    warn: (message, detail) => log(message, detail),
    info: (message) => log(message),
    portfolioMetrics: metrics,
    marketType: () => "futures",
    isPaperTrading: isPaperMode,
    appOpenOrders: () => (Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as Doc[]) : []),
    checkedSymbols: (market) => checked(market),
    livePrice: (symbol) => livePrice(symbol),
    tickerPrice: (symbol) => livePrice(symbol),
    futuresPositions: () => (Array.isArray(win.__futuresPositions) ? (win.__futuresPositions as Doc[]) : undefined),
    futuresAllOrders: () => (Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as Doc[]) : undefined),
    // Loaded on demand, as the sizing is the only reader.
    sidewaysState: async (symbol) => {
      const { sidewaysStateOf } = await import("../rules/risk/sideways");
      return sidewaysStateOf(deps.klines?.() ?? deps.streams?.market.klines, symbol, clock.now());
    },
  };
  const risk = createRiskRules(riskCtx);

  // ---- the order modules' environment ----
  const { ban, limiter, userPriority } = deps.traffic;
  const env: OrderEnv = {
    invoke: (command, args) => program(command, args),
    clock: { now: () => clock.now(), setTimer: (fn, ms) => clock.setTimeout(fn, ms), clearTimer: (h) => clock.clearTimeout(h) },
    storage,
    win,
    app: {
      state: () => ({
        isAuthenticated: deps.signedIn(),
        binanceEnabled: true,
        loggedInUser: { userCode: deps.userCode() || null },
        marketType: "futures",
        openOrders: Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as OrderRecord[]) : [],
        autoOrderEnabled: storage.getItem("autoOrderEnabled") === "true",
      }),
      addEvent: (type, message) => log(`[${type}] ${message}`),
    },
    assets: {
      getSymbolPrecision: () => undefined,
      isChecked: (symbol, market) => checked(market).includes(normalizeSymbol(symbol)),
      getCheckedSymbols: (market) => checked(market),
      getAllSymbols: (market) => checked(market),
      recordTradedAsset: () => {},
      syncAssetLifecycle: () => {},
    },
    market: {
      getFuturesTicker: (symbol) => {
        const p = livePrice(symbol);
        return p === undefined ? undefined : { price: p };
      },
      getFuturesPrice: (symbol) => livePrice(symbol),
      futuresTickers: () => Object.fromEntries([...seenPrices].map(([s, p]) => [s, { price: livePrice(s) ?? p }])),
      tickers: () => Object.fromEntries([...seenPrices].map(([s, p]) => [s, { price: livePrice(s) ?? p }])),
    },
    paper: {
      isPaperTradingMode: isPaperMode,
      createOrder: (req: PaperOrderRequest) => {
        const made = paper.createOrder(req);
        return made.success ? { success: true, orderId: made.orderId } : { success: false, error: made.error };
      },
      cancelOrder: (symbol, orderId) => paper.cancelOrder(symbol, orderId),
      calculateOrderRequiredMargin: (symbol, side, quantity, price) => paper.calculateOrderRequiredMargin(symbol, side, quantity, price),
      calculateAvailableMargin: (exclude) => paper.calculateAvailableMargin(exclude),
      getOpenOrders: () => paper.getOpenOrders() as unknown as OrderRecord[],
      // The closer goes on to re-post the free quantity after a close: a refused close must raise.
      closePosition: (symbol, side, quantity, price) => {
        const r = paper.closePosition(symbol, side, quantity, price) as { success?: boolean; error?: string } | undefined;
        if (r && r.success === false) throw new Error(r.error ?? `paper close of ${symbol} ${side} refused`);
        return r;
      },
    },
    priority: {
      isUserPriorityActive: () => userPriority.isUserPriorityActive(),
      getHighestActivePriorityWeight: () => userPriority.getHighestActivePriorityWeight(),
      startUserAction: (name, category, source, ms) => userPriority.startUserAction(name, category, source, ms),
      endUserAction: (id) => userPriority.endUserAction(id),
    },
    traffic: {
      checkBanBeforeApiCall: () => ban.gate.checkBanBeforeApiCall(),
      recordCall: (name, high, weight) => limiter.recordCall(name, high, weight),
    },
    risk: {
      normalizeSymbol: (symbol) => normalizeSymbol(symbol),
      formatQuantityWithStepSize: (quantity, step) => risk.formatQuantityWithStepSize(quantity, "", step),
      getLivePositionQty: (symbol) => ({ long: risk.getLivePositionQty(symbol, "long"), short: risk.getLivePositionQty(symbol, "short") }),
      getUpperVolumeLimitPerOrder: (side) => risk.getUpperVolumeLimitPerOrder(side),
      calculateUnifiedOrderQty: async (symbol, side, baseQty, price) => {
        const r = await risk.calculateUnifiedOrderQty(symbol, side, baseQty, price);
        return { finalQty: r.finalQty };
      },
      getStrictRuleBoundaries: (symbol, side, ref) => {
        const b = risk.getStrictRuleBoundaries(symbol, side, ref);
        return { maxBuyLimit: b.maxBuyLimit ?? null, minSellLimit: b.minSellLimit ?? null, lastRealizedPrice: b.lastRealizedPrice ?? null };
      },
      applyStrictPriceRule: (symbol, side, price, decimals, live, balance, net) => {
        const r = risk.applyStrictPriceRule(symbol, side, price, decimals, live, balance, net);
        return { adjustedPrice: r.adjustedPrice, wasClamped: r.wasClamped, limitPrice: r.limitPrice ?? null, lastRealizedPrice: r.lastRealizedPrice ?? null };
      },
      checkManualOrderBoundaryViolation: (symbol, side, price) => risk.checkManualOrderBoundaryViolation(symbol, side, price),
      getCheckedThresholdPercent: (count) => risk.getCheckedThresholdPercent(count),
      symbolPositionValue: (symbol) => {
        const qty = Math.abs(risk.getLivePositionQty(symbol, "long") - risk.getLivePositionQty(symbol, "short"));
        return qty * (livePrice(symbol) ?? 0);
      },
      getPortfolioMetrics: metrics,
      generateManualClientOrderId: () => risk.generateManualClientOrderId(),
      registerManualOrder: (orderId, cid) => risk.registerManualOrder(orderId, cid),
      unregisterManualOrder: (orderId) => risk.unregisterManualOrder(orderId),
      replaceManualOrder: (oldId, newId, cid) => risk.replaceManualOrder(oldId, newId, cid),
      saveRealizedTradePrice: (symbol, side, price, time) => risk.saveRealizedTradePrice(symbol, side, price, time),
    },
    notice: (level, text) => deps.notice?.(level, text),
    dispatch,
    playFilledOrderVoice: () => {},
    translate: () => undefined,
    console: {
      log: (...args) => log(args.map((a) => errorText(a)).join(" ")),
      warn: (...args) => log(args.map((a) => errorText(a)).join(" ")),
      error: (...args) => log(args.map((a) => errorText(a)).join(" ")),
    },
  };
  // Calls that are not handed an environment (the page's other callers) find this one.
  const installed = loadOrderEnv().then((m) => {
    m.installOrderEnv(env, win);
    m.installOrderEnv(env);
  });
  const modules = async () => {
    await installed;
    const [post, cancel, modify, reconcile, closer] = await Promise.all([
      loadSafePostOrder(), loadCancelAndConfirmOrder(), loadOrderModifyService(), loadOrderReconciliation(), loadPositionCloser(),
    ]);
    return {
      postOrder: post.postOrder,
      orderPositionSide: post.orderPositionSide,
      cancelAndConfirmOrder: cancel.cancelAndConfirmOrder,
      modifyOrReplaceOrder: modify.modifyOrReplaceOrder,
      reconcileOrdersOnStartup: reconcile.reconcileOrdersOnStartup,
      closePositionWithFreeQtyPreservation: closer.closePositionWithFreeQtyPreservation,
    };
  };

  // ---- the account's position mode (one-way or hedge) ----
  /**
   * Reads the position mode again into the one the order guard keeps for the page. The user
   * may switch it on the exchange while the page is open, and an order made for the other mode
   * is refused (or, in hedge mode, placed on the wrong leg). A read that fails leaves no mode
   * held, so the next order asks for it itself. Answers the mode read, if any.
   */
  const readPositionMode = async (): Promise<boolean | undefined> => {
    const userCode = deps.userCode();
    if (account() !== "exchange" || !userCode || !deps.signedIn()) return undefined;
    try {
      const answer = await program("get_futures_position_mode", { userCode });
      const hedge = typeof answer === "boolean" ? answer : (answer as Doc | null)?.dualSidePosition;
      if (typeof hedge !== "boolean") throw new Error(`unreadable position mode answer: ${errorText(answer)}`);
      win.__cachedPositionMode = hedge;
      return hedge;
    } catch (reason) {
      delete win.__cachedPositionMode;
      log("[Desk] the position mode could not be read:", reason);
      return undefined;
    }
  };
  /** After a refusal for the position side: the mode is read again, and the user told what it is now. */
  const positionModeReadAgain = async (): Promise<string> => {
    const hedge = await readPositionMode();
    const now = hedge === undefined ? t("position_mode_unread") : t("position_mode_now", { mode: hedge ? t("mode_hedge") : t("mode_one_way") });
    return `${t("reason_position_side")} ${now}`;
  };

  // ---- the desk's actions ----
  /**
   * The client order id of an earlier create for this symbol and side whose outcome is still
   * unknown. A modify cancels first: with the re-post bound to be held back, the order is left.
   */
  const unknownEarlierPost = (symbol: string, side: string): string | undefined => {
    const map = win.__orderPostUnsettled;
    if (!(map instanceof Map)) return undefined;
    const entry = map.get(`${normalizeSymbol(symbol)}:${side}`) as { settled?: unknown; clientOrderId?: unknown } | undefined;
    return entry && !entry.settled ? String(entry.clientOrderId ?? "") : undefined;
  };
  const heldBackText = (symbol: string, side: string, cid: string, orderId: unknown) =>
    `an earlier ${normalizeSymbol(symbol)} ${side} order (${cid}) has no known outcome yet, so order ${String(orderId)} was left as it is`;
  const orderSide = (o: OpenOrder) => (String(o.side).toUpperCase() === "BUY" ? "BUY" : "SELL");
  const positionSideOf = (o: OpenOrder) => (o.positionSide && o.positionSide !== "BOTH" ? o.positionSide : undefined);
  const settled = (text: string): OrderOutcome => ({ outcome: "done", text });
  // The core's lists as its routes answer them. Each read also becomes the page's lists, so the
  // risk rules and the panel's commands see the one account the desk shows.
  const coreOrderRecords = async (): Promise<Doc[]> => {
    const list = listIn(await deps.coreGet!("/api/orders?panel=DESKTOP"), "orders");
    win.__futuresAllOrders = list;
    return list;
  };
  const corePositionRecords = async (): Promise<Doc[]> => {
    const list = listIn(await deps.coreGet!("/api/positions?panel=DESKTOP"), "positions");
    win.__futuresPositions = list;
    return list;
  };
  const coreOrders = async () => readOrders(await coreOrderRecords());
  const corePositions = async () => openPositions(readPositions(await corePositionRecords()));
  /** The trades the core's paper account holds for a symbol, read afresh (under the symbol or its base). */
  const coreTradeRecords = async (symbol: string): Promise<Doc[]> => {
    const answer = (await deps.coreGet!(`/api/refresh-executed-orders?symbol=${encodeURIComponent(symbol)}`)) as Doc | null;
    const map = (answer?.executedOrders ?? {}) as Doc;
    return listIn(map[symbol] ?? map[symbol.replace(/USDT$/, "")], "trades");
  };
  const coreCommand = async (cmd: string, payload: Doc) => {
    if (!deps.postCoreCommand) throw new Error("the core's command route is not reachable");
    // The desk is in paper mode: a core that trades live must not get its orders.
    const status = (await deps.coreGet!("/api/status")) as Doc | null;
    if (status?.isPaperTrading !== true) throw new Error(CORE_NOT_PAPER);
    await deps.postCoreCommand({ cmd, payload });
  };
  /** Reads the list until the check passes (the core's jobs run after its route answered). */
  const readUntil = async <T>(read: () => Promise<T>, done: (v: T) => boolean, limitMs = READ_BACK_LIMIT_MS): Promise<T> => {
    const end = clock.now() + limitMs;
    let last = await read();
    while (!done(last) && clock.now() < end) {
      await new Promise<void>((r) => clock.setTimeout(r, READ_BACK_STEP_MS));
      last = await read();
    }
    return last;
  };
  /** The live list the desk shows, read again now (the order modules check it for duplicates). */
  const exchangeOrders = async (): Promise<OpenOrder[]> =>
    mirrorLiveOrders(readOrders(await program("get_futures_orders", { userCode: deps.userCode() })));
  const openOrdersOf = (a: DeskAccount) =>
    a === "core-paper" ? coreOrders() : a === "page-paper" ? Promise.resolve(paperOrders()) : exchangeOrders();
  const describe = (o: { side: string; symbol: string; price: number; quantity: number }) =>
    t("order_summary", { side: o.side === "BUY" ? t("buy") : t("sell"), symbol: o.symbol, qty: fmtQty(o.quantity), price: fmtPrice(o.price) });
  /** The original order's fate after a replacement that did not go through, in words. */
  const originalFate = async (a: DeskAccount, order: OpenOrder): Promise<string> => {
    try {
      const now = await openOrdersOf(a);
      const still = now.find((o) => o.orderId === order.orderId);
      return still ? t("fate_still_open", { id: order.orderId, order: describe(still) }) : t("fate_cancelled", { id: order.orderId });
    } catch {
      return t("fate_unknown", { id: order.orderId });
    }
  };
  const failed = (text: string, log?: string): OrderOutcome => ({ outcome: "failed", text, ...(log ? { log } : {}) });

  // ---- the core's paper account: orders in, what it holds read back ----
  const byClientId = (cid: string) => (o: Doc) => String(o.clientOrderId ?? o.client_order_id ?? "") === cid;
  /**
   * One order for the core's paper account (its batch command takes market and limit orders
   * with the id given), read back by that id: resting on its book, or filled at once.
   */
  const corePlace = async (item: CoreOrderItem): Promise<{ success: boolean; orderId?: string; price?: number; filled?: boolean; error?: string }> => {
    const market = item.price === undefined;
    await coreCommand("batchClosePositions", {
      items: [{
        symbol: item.symbol, side: item.side, quantity: item.quantity, orderType: market ? "MARKET" : "LIMIT",
        ...(market ? {} : { price: item.price }), ...(item.positionSide ? { positionSide: item.positionSide } : {}),
        clientOrderId: item.clientOrderId,
      }],
      cancelOppositeOrders: false,
      isManual: true,
    });
    const mine = byClientId(item.clientOrderId);
    const held = await readUntil(async () => {
      const resting = market ? undefined : (await coreOrderRecords()).find(mine);
      if (resting) return { orderId: String(resting.orderId ?? resting.order_id ?? ""), price: readNumber(resting.price), filled: false };
      const fill = (await coreTradeRecords(item.symbol)).find(mine);
      return fill ? { orderId: String(fill.order_id ?? fill.orderId ?? ""), price: readNumber(fill.price), filled: true } : undefined;
    }, (v) => v !== undefined);
    if (held) deps.accountChanged?.();
    return held ? { success: true, ...held } : { success: false, error: `the core's paper account holds no order ${item.clientOrderId}` };
  };
  const coreSideQty = async (symbol: string, side: "LONG" | "SHORT") =>
    (await corePositionRecords()).filter((p) => normalizeSymbol(p.symbol) === symbol).reduce((sum, p) => sum + sideQuantityOf(p, side), 0);
  const legOf = (word: unknown): "LONG" | "SHORT" | undefined => {
    const w = String(word ?? "").toUpperCase();
    return w === "BUY" || w === "LONG" ? "LONG" : w === "SELL" || w === "SHORT" ? "SHORT" : undefined;
  };
  /** How much the panic has left to do: open orders of the leg, or open positions on it. */
  const panicLeft = async (what: "orders" | "positions", side: string | null): Promise<number> => {
    const only = side ? legOf(side) : undefined;
    if (what === "orders") {
      return (await coreOrderRecords()).filter((o) => !only || (legOf(o.positionSide ?? o.position_side) ?? legOf(o.side)) === only).length;
    }
    return (await corePositionRecords()).reduce((n, p) => n + (["LONG", "SHORT"] as const)
      .filter((leg) => (!only || only === leg) && sideQuantityOf(p, leg) > OPEN_QUANTITY).length, 0);
  };
  const coreAccount: CoreAccountPort = {
    positionQty: (symbol, side) => coreSideQty(normalizeSymbol(symbol), side),
    openOrders: () => coreOrderRecords(),
    cancelOrders: async (list) => {
      const ids = new Set(list.map((o) => String(o.orderId)));
      await coreCommand("batchCancelOrders", { orders: list.map((o) => ({ symbol: normalizeSymbol(o.symbol), orderId: Number(o.orderId) })) });
      const after = await readUntil(coreOrderRecords, (open) => !open.some((o) => ids.has(String(o.orderId ?? o.order_id))));
      deps.accountChanged?.();
      return [...ids].filter((id) => !after.some((o) => String(o.orderId ?? o.order_id) === id)).length;
    },
    closePosition: async (symbol, side, quantity) => {
      const before = await coreSideQty(symbol, side);
      await coreCommand("closePosition", { symbol, side, quantity });
      const target = Math.max(0, before - quantity) + 1e-9;
      const after = await readUntil(() => coreSideQty(symbol, side), (q) => q <= target);
      deps.accountChanged?.();
      return after <= target ? { success: true }
        : { success: false, error: `the core's paper account still holds ${after} ${symbol} ${side} (held ${before}, asked to close ${quantity})` };
    },
    placeOrder: (item) => corePlace(item),
    panic: async (what, side) => {
      const before = await panicLeft(what, side);
      await coreCommand("panicAction", { actionType: what, ...(side ? { side } : {}) });
      const left = await readUntil(() => panicLeft(what, side), (n) => n === 0);
      deps.accountChanged?.();
      return { done: Math.max(0, before - left), failed: left, errors: left > 0 ? [`${left} ${what} still open on the core's paper account`] : [] };
    },
  };

  /** Rows that stand for one leg of a hedge pair (the other leg may stay open after their close). */
  const hedgeLegs = new WeakSet<Position>();
  const actions: DeskOrderActions = {
    account,
    // The desk opens: the position mode is read as the account has it now, not as it was when
    // the page first asked (the user may have switched it on the exchange since).
    opened: () => { void readPositionMode(); },
    async placeOrder(req: PlaceRequest) {
      const a = account();
      const side = req.side;
      try {
        if (a === "core-paper" && req.type === "MARKET") {
          const placed = await corePlace({ symbol: req.symbol, side, quantity: req.quantity, clientOrderId: risk.generateManualClientOrderId() });
          deps.accountChanged?.();
          if (!placed.success) return failed(t("err_not_on_account"), `[Desk] ${placed.error}`);
          return settled(t("placed_market", { order: describe({ ...req, price: placed.price ?? 0 }) }));
        }
        if (a === "core-paper") {
          const before = new Set((await coreOrders()).map((o) => o.orderId));
          await coreCommand("createOrder", { symbol: req.symbol, side, quantity: req.quantity, price: req.price });
          const after = await readUntil(coreOrders, (list) => findPlaced(list, { ...req }, before) !== undefined);
          deps.accountChanged?.();
          const placed = findPlaced(after, { ...req }, before);
          if (!placed) return failed(t("err_not_on_account"), "[Desk] the core's paper account lists no new order after createOrder");
          return checkPlaced(placed, req);
        }
        const cid = risk.generateManualClientOrderId();
        if (req.type === "MARKET") {
          if (a === "page-paper") {
            const made = paper.createOrder({ symbol: req.symbol, direction: side, quantity: req.quantity, orderType: "MARKET" });
            deps.accountChanged?.();
            return made.success ? settled(t("placed_market", { order: describe({ ...req, price: livePrice(req.symbol) ?? 0 }) }))
              : failed(reasonText(made.error ?? ""), made.error);
          }
          // A hedge-mode account refuses an order without a position side: choose it as the
          // limit road does, from the live opposite leg.
          const { orderPositionSide } = await modules();
          const positionSide = await orderPositionSide({ symbol: req.symbol, direction: side, quantity: req.quantity, source: "desk_order_entry" }, env);
          const made = await program("create_futures_market_order", {
            userCode: deps.userCode(), symbol: req.symbol, side, quantity: req.quantity, ...(positionSide ? { positionSide } : {}),
          }) as Doc | null;
          deps.accountChanged?.();
          const got = readNumber(made?.origQty ?? made?.quantity);
          if (Number.isFinite(got) && Math.abs(got - req.quantity) > 1e-12) {
            return failed(t("err_quantity_differs", { asked: fmtQty(req.quantity), held: fmtQty(got) }));
          }
          return settled(t("placed_market", { order: describe({ ...req, price: readNumber(made?.avgPrice) || 0 }) }));
        }
        const { postOrder } = await modules();
        const out = await postOrder({
          symbol: req.symbol, direction: side, quantity: req.quantity, price: req.price, marketType: "futures",
          source: "desk_order_entry", clientOrderId: cid, skipQuantityRecalc: true, isManual: true, bypassCheckedAsset: true,
        }, env);
        deps.accountChanged?.();
        if (out.outcome === "refused" && a === "exchange" && namesPositionSide(out.error)) return failed(await positionModeReadAgain(), out.error);
        if (out.outcome === "refused") return failed(reasonText(out.error), out.error);
        if (out.outcome === "unknown") return { outcome: "unknown", text: t("unknown_placed", { cid: out.clientOrderId }), log: out.error };
        if (a === "page-paper") return settled(t("placed", { order: describe(req) }));
        const after = await readUntil(exchangeOrders, (list) => list.some((o) => o.clientOrderId === cid || o.orderId === String(out.orderId ?? "")));
        const placed = after.find((o) => o.clientOrderId === cid) ?? after.find((o) => o.orderId === String(out.orderId ?? ""));
        // Gone at once: a limit that crossed the book filled (the positions tell).
        if (!placed) return settled(t("placed_filled", { order: describe(req) }));
        return checkPlaced(placed, req);
      } catch (reason) {
        deps.accountChanged?.();
        const text = errorText(reason);
        if (a === "exchange" && namesPositionSide(text)) return failed(await positionModeReadAgain(), text);
        return failed(reasonText(text), text);
      }
    },
    async modifyOrder(order, price, quantity) {
      const a = account();
      const earlier = a === "exchange" ? unknownEarlierPost(order.symbol, orderSide(order)) : undefined;
      if (earlier !== undefined) return { outcome: "unknown", text: t("held_back", { id: order.orderId }), log: heldBackText(order.symbol, orderSide(order), earlier, order.orderId) };
      const asked = { symbol: order.symbol, side: orderSide(order), price, quantity };
      try {
        if (a === "core-paper") {
          const before = new Set((await coreOrders()).map((o) => o.orderId));
          await coreCommand("editOrder", {
            symbol: order.symbol, orderId: Number(order.orderId), side: orderSide(order), price, quantity,
            ...(positionSideOf(order) ? { positionSide: positionSideOf(order) } : {}),
          });
          const after = await readUntil(coreOrders, (list) => !list.some((o) => o.orderId === order.orderId) && findPlaced(list, asked, before) !== undefined);
          deps.accountChanged?.();
          const placed = findPlaced(after, asked, before);
          if (!placed || after.some((o) => o.orderId === order.orderId)) {
            return failed(`${t("err_modify_not_done")} ${await originalFate(a, order)}`, "[Desk] the core's paper account did not show the replacement");
          }
          return checkPlaced(placed, asked, order);
        }
        const { modifyOrReplaceOrder } = await modules();
        const r = await modifyOrReplaceOrder(
          {
            userCode: deps.userCode(), symbol: order.symbol, orderId: order.orderId, price, quantity, side: orderSide(order),
            ...(positionSideOf(order) ? { positionSide: positionSideOf(order) } : {}), marketType: "futures",
          },
          env,
        );
        deps.accountChanged?.();
        if (r.outcome === "unknown") {
          // What is known is said: an original the program cancelled is gone, whatever became of its replacement.
          const text = r.cancelVerified
            ? t("unknown_modify_cancelled", { id: order.orderId, cid: r.newClientOrderId ?? "" })
            : t("unknown_modify", { id: order.orderId });
          if (r.cancelVerified) deps.orderGone?.(order.orderId);
          return { outcome: "unknown", text, log: r.error };
        }
        if (!r.success && a === "exchange" && namesPositionSide(r.error ?? "")) {
          return failed(`${await positionModeReadAgain()} ${await originalFate(a, order)}`, r.error);
        }
        if (!r.success) return failed(`${reasonText(r.error ?? "")} ${await originalFate(a, order)}`, r.error);
        if (a === "page-paper") return settled(t("modified", { order: describe(asked) }));
        // Read back what the exchange holds under the replacement's id: exactly what was asked, or a failure said so.
        const wanted = (o: OpenOrder) => (r.newClientOrderId !== undefined && o.clientOrderId === r.newClientOrderId) || (r.newOrderId !== undefined && o.orderId === String(r.newOrderId));
        const after = await readUntil(exchangeOrders, (list) => list.some(wanted));
        const placed = after.find(wanted);
        if (!placed) return settled(t("modified_filled", { order: describe(asked) }));
        return checkPlaced(placed, asked, order);
      } catch (reason) {
        deps.accountChanged?.();
        return failed(`${reasonText(errorText(reason))} ${await originalFate(a, order)}`, errorText(reason));
      }
    },
    async cancelOrder(order) {
      const a = account();
      try {
        if (a === "page-paper") {
          const r = paper.cancelOrder(order.symbol, order.orderId);
          deps.accountChanged?.();
          return r.success ? settled(t("cancelled", { id: order.orderId, symbol: order.symbol })) : failed(t("err_not_open", { id: order.orderId }));
        }
        if (a === "core-paper") {
          await coreCommand("cancelOrder", { symbol: order.symbol, orderId: Number(order.orderId) });
          const after = await readUntil(coreOrders, (list) => !list.some((o) => o.orderId === order.orderId));
          deps.accountChanged?.();
          return after.some((o) => o.orderId === order.orderId)
            ? failed(t("err_still_open", { id: order.orderId })) : settled(t("cancelled", { id: order.orderId, symbol: order.symbol }));
        }
        const { cancelAndConfirmOrder } = await modules();
        const r = await cancelAndConfirmOrder(deps.userCode(), order.symbol, order.orderId, "futures", 3, env);
        deps.accountChanged?.();
        if (r.success) {
          deps.orderGone?.(order.orderId);
          return settled(t(r.status === "FILLED" ? "cancel_filled" : "cancelled", { id: order.orderId, symbol: order.symbol }));
        }
        // Not confirmed either way: the order may still stand or be gone.
        if (r.status === "UNKNOWN") return { outcome: "unknown", text: t("unknown_cancel", { id: order.orderId }), log: r.error };
        return failed(t("err_still_status", { id: order.orderId, status: String(r.status) }), r.error);
      } catch (reason) {
        deps.accountChanged?.();
        return failed(reasonText(errorText(reason)), errorText(reason));
      }
    },
    async closePosition(position) {
      // A hedge account's long and short of one symbol share a row: closing it closes each leg
      // (the net alone would leave both legs open, and an even pair could not be closed at all).
      if (position.legs) {
        const { legs, ...row } = position;
        const leg = (p: Position) => { hedgeLegs.add(p); return p; };
        // A refused leg is named: the reason alone does not say which of the two stays open.
        const named = (side: "LONG" | "SHORT", r: OrderOutcome): OrderOutcome =>
          r.outcome === "failed" ? { ...r, text: t("leg_not_closed", { symbol: row.symbol, side, text: r.text }) } : r;
        const long = named("LONG", await actions.closePosition(leg({ ...row, side: "LONG", quantity: legs.long, grossQuantity: legs.long })));
        if (long.outcome !== "done") return { ...long, text: `${long.text} ${t("leg_not_sent", { symbol: row.symbol, side: "SHORT" })}` };
        const short = named("SHORT", await actions.closePosition(leg({ ...row, side: "SHORT", quantity: -legs.short, grossQuantity: legs.short })));
        return { ...short, text: `${long.text} ${short.text}` };
      }
      const side: "LONG" | "SHORT" =
        position.side === "LONG" || position.side === "SHORT" ? position.side : position.quantity >= 0 ? "LONG" : "SHORT";
      const qty = Math.abs(position.quantity);
      if (!(qty > 0) || !Number.isFinite(qty)) return failed(t("err_close_quantity", { symbol: position.symbol }));
      const a = account();
      try {
        if (a === "core-paper") {
          await coreCommand("closePosition", { symbol: position.symbol, side, quantity: qty });
          // The leg asked closed: a hedge pair's other leg may stay.
          const held = (p: Position) => p.symbol === position.symbol && (!hedgeLegs.has(position) || p.side === side || p.side === "BOTH");
          const after = await readUntil(corePositions, (list) => !list.some(held));
          deps.accountChanged?.();
          const left = after.find(held);
          return left ? failed(t("err_position_left", { symbol: position.symbol, qty: fmtQty(Math.abs(left.quantity)) }))
            : settled(t("closed", { symbol: position.symbol, side, qty: fmtQty(qty) }));
        }
        const open = a === "page-paper"
          ? (paper.getOpenOrders() as unknown as OrderRecord[])
          : Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as OrderRecord[]) : [];
        const { closePositionWithFreeQtyPreservation } = await modules();
        const closed = await closePositionWithFreeQtyPreservation({ posSymbol: position.symbol, posSide: side, closeQty: qty, futuresOrders: open }, env);
        deps.accountChanged?.();
        const u = closed.unposted;
        if (!u) return settled(t("closed", { symbol: position.symbol, side, qty: fmtQty(qty) }));
        // The position is closed, but the resting close volume the user had is not all back on
        // the book: the close is not done, and the user is told what is missing.
        const slots = {
          symbol: position.symbol, side, qty: fmtQty(qty),
          free: fmtQty(u.quantity), freeSide: u.side === "BUY" ? t("buy") : t("sell"), price: fmtPrice(u.price),
        };
        return u.outcomeUnknown
          ? { outcome: "unknown", text: t("closed_free_unknown", slots), log: u.error }
          : failed(t("closed_free_not_posted", { ...slots, reason: reasonText(u.error) }), u.error);
      } catch (reason) {
        deps.accountChanged?.();
        const text = errorText(reason);
        // A re-post of the free quantity whose create outlasted its limit.
        return (reason as { outcome?: unknown } | null)?.outcome === "unknown"
          ? { outcome: "unknown", text: t("unknown_close", { symbol: position.symbol }), log: text }
          : failed(reasonText(text), text);
      }
    },
    async panic(): Promise<PanicReport> {
      const a = account();
      const report: PanicReport = { cancelled: 0, closed: 0, failed: 0, errors: [] };
      const take = (answer: unknown, key: "cancelled" | "closed") => {
        const d = (answer && typeof answer === "object" ? answer : {}) as Doc;
        report[key] += readNumber(d[key]) || 0;
        report.failed += readNumber(d.failed) || 0;
        if (Array.isArray(d.errors)) report.errors.push(...d.errors.map((e) => errorText(e)));
      };
      try {
        if (a === "page-paper") {
          const orders = paper.getOpenOrders().length;
          paper.cancelAllOrders();
          const positions = paper.positionsWithLiquidation().length;
          paper.closeAllPositions();
          report.cancelled = orders - paper.getOpenOrders().length;
          report.closed = positions - openPositions(paperPositions()).length;
        } else if (a === "core-paper") {
          if (!deps.corePost) throw new Error("the core's panic route is not reachable");
          const d = (await deps.corePost("/api/panic-close", { cancelOrders: true }) ?? {}) as Doc;
          report.cancelled = readNumber(d.canceledOrders) || 0;
          report.closed = readNumber(d.closedPositions) || 0;
          report.failed = readNumber(d.refusedCount) || 0;
          if (typeof d.error === "string" && d.error) report.errors.push(d.error);
        } else {
          // Orders first, so no resting order reopens a position the next step closes.
          take(await program("panic_close_all_orders", { userCode: deps.userCode(), marketType: "futures" }), "cancelled");
          take(await program("panic_close_all_positions", { userCode: deps.userCode(), marketType: "futures" }), "closed");
        }
      } catch (reason) {
        report.errors.push(errorText(reason));
        report.failed += 1;
      }
      deps.accountChanged?.();
      // What is still open afterwards, as the account lists it (read again for a few seconds:
      // the account may list a cancelled order or a closed position a moment longer).
      try {
        const readLeft = async () => {
          const [orders, positions] = a === "core-paper" ? [await coreOrders(), await corePositions()]
            : a === "page-paper" ? [paperOrders(), openPositions(paperPositions())]
            : [await exchangeOrders(), openPositions(readPositions(await program("get_futures_positions", { userCode: deps.userCode(), marketType: "futures" })))];
          return { orders: orders.length, positions: positions.length };
        };
        const left = await readUntil(readLeft, (l) => l.orders === 0 && l.positions === 0);
        report.ordersLeft = left.orders;
        report.positionsLeft = left.positions;
      } catch (reason) {
        report.errors.push(errorText(reason));
      }
      return report;
    },
  };
  /** A placed order as the account holds it: what was asked, else a failure that says what it holds. */
  function checkPlaced(placed: OpenOrder, asked: { symbol: string; side: string; price: number; quantity: number }, replaced?: OpenOrder): OrderOutcome {
    const sameQty = Math.abs(placed.quantity - asked.quantity) < 1e-12;
    const samePrice = Math.abs(placed.price - asked.price) < 1e-9;
    if (sameQty && samePrice) return settled(t(replaced ? "modified" : "placed", { order: describe(placed) }));
    return failed(t("err_held_differs", { held: describe(placed), asked: describe(asked) }));
  }

  // ---- the desk's reads in paper mode ----
  // The live list the desk shows is the list the order modules check for duplicates. The stored
  // copy is last session's list until the start-up reconciliation has compared it with the
  // exchange (an order gone from it while the program was closed may have filled).
  let reconciled = false;
  const mirrorLiveOrders = (list: OpenOrder[]): OpenOrder[] => {
    const records = list.map((o) => ({
      orderId: o.orderId, order_id: o.orderId, symbol: o.symbol, side: o.side, type: o.type, status: "NEW",
      price: String(o.price), origQty: String(o.quantity), executedQty: String(o.filled), positionSide: o.positionSide || "BOTH", time: o.time,
      ...(o.clientOrderId ? { clientOrderId: o.clientOrderId } : {}),
    }));
    win.__futuresAllOrders = records;
    if (!reconciled) return list;
    try {
      storage.setItem("futures_orders_data", JSON.stringify(records));
    } catch {
      // A full storage keeps the in-memory list.
    }
    return list;
  };
  // One account at a time: a core in paper mode holds the paper account (the page's own is not
  // shown beside it, nor acted on); without a core the page's own paper account serves; live,
  // the exchange through the program's commands.
  const paperOrders = () => readOrders(paper.getOpenOrders());
  const paperPositions = () => readPositions(paper.positionsWithLiquidation());
  const withPaperOrders = (list: OpenOrder[]): OpenOrder[] => list;
  const coreTrades = async (symbol: string) => readTrades(await coreTradeRecords(symbol));
  const deskData = (live: DeskData): DeskData => ({
    ...live,
    tradesAreLocal: () => account() !== "exchange",
    orders: () => {
      const a = account();
      if (a === "page-paper") return Promise.resolve(paperOrders());
      if (a === "core-paper") return coreOrders();
      return live.orders().then(mirrorLiveOrders);
    },
    positions: () => {
      const a = account();
      if (a === "page-paper") return Promise.resolve(openPositions(paperPositions()));
      if (a === "core-paper") return corePositions();
      return live.positions().then(openPositions);
    },
    balance: (): Promise<Balance | null> => {
      const a = account();
      if (a === "page-paper") return Promise.resolve(readBalance(paper.getBalanceSummary()));
      if (a === "core-paper") {
        return deps.coreGet!("/api/balance?panel=DESKTOP").then(readBalance).then((b) => {
          if (b) coreBalance = b.marginBalance;
          return b;
        });
      }
      return live.balance();
    },
    trades: (symbol) => {
      const a = account();
      if (a === "page-paper") return Promise.resolve(readTrades(paper.getExecutedTrades().filter((x) => x.symbol === symbol)));
      if (a === "core-paper") return coreTrades(symbol);
      return live.trades(symbol);
    },
  });

  // ---- the paper account's fills on the tickers ----
  const onPaperPrice = (symbol: string, price: number) => {
    const sym = normalizeSymbol(symbol);
    if (!sym || !Number.isFinite(price) || !(price > 0)) return;
    // The same ticker may arrive twice (the market stream's hook and the program's event);
    // a repeat of the last price has nothing new to fill.
    const previous = seenPrices.get(sym);
    seenPrices.set(sym, price);
    if (previous !== price && account() === "page-paper") paper.onPriceUpdate(sym, price);
  };
  const stops: Array<() => void> = [];
  if (deps.listen) {
    const stopped = deps.listen("market-ticker", (payload) => {
      const p = payload as { symbol?: unknown; s?: unknown; price?: unknown; c?: unknown; lastPrice?: unknown } | null;
      if (!p) return;
      onPaperPrice(String(p.symbol ?? p.s ?? ""), toNumber(p.price ?? p.lastPrice ?? p.c));
    });
    if (typeof stopped === "function") stops.push(stopped);
    else void stopped.then((s) => stops.push(s), () => {});
  }

  // ---- the device sync and the panel's commands ----
  const syncTimers: SyncTimers = deps.syncTimers ?? {
    setTimeout: (fn: () => void, ms: number) => clock.setTimeout(fn, ms),
    clearTimeout: (h: unknown) => clock.clearTimeout(h),
  };
  const sync = new DeviceSync({
    storage,
    now: () => clock.now(),
    timers: syncTimers,
    invoke: (command, args) => program(command, args),
    cloudBase: () => deps.cloudBase(),
    fetch: (url, init) => deps.fetch(url, init),
    emitPageEvent: (name, detail) => dispatch(name, detail),
    signedInUser: () => ({ userCode: deps.userCode() }),
    log: (message, detail) => log(message, detail),
  });

  /** A desk order of the given values (the core's paper account's order commands take the panel's orders). */
  const asDeskOrder = (symbol: string, orderId: string, side: string, price = 0, quantity = 0): OpenOrder => ({
    orderId, symbol: normalizeSymbol(symbol), side, type: "LIMIT", price, quantity, filled: 0, notional: price * quantity, positionSide: "", time: 0,
  });
  const corePaperOrders: Pick<OrderModulesPort, "safePostOrder" | "cancelAndConfirmOrder" | "modifyOrReplaceOrder"> = {
    safePostOrder: async (order) => {
      const out = await actions.placeOrder!({ symbol: normalizeSymbol(order.symbol), side: order.side, type: "LIMIT", price: order.price, quantity: order.quantity });
      return out.outcome === "done" ? { success: true, clientOrderId: order.clientOrderId } : { success: false, error: out.log ?? out.text };
    },
    cancelAndConfirmOrder: async (args) => {
      const out = await actions.cancelOrder(asDeskOrder(args.symbol, String(args.orderId), ""));
      return out.outcome === "done" ? { success: true, status: "CANCELED" } : { success: false, error: out.log ?? out.text };
    },
    modifyOrReplaceOrder: async (args) => {
      const out = await actions.modifyOrder(asDeskOrder(args.symbol, String(args.orderId), args.side, args.price, args.quantity), args.price, args.quantity);
      return out.outcome === "done" ? { success: true, singleCallUsed: true } : { success: false, error: out.log ?? out.text };
    },
  };

  const orders: OrderModulesPort = {
    safePostOrder: async (order) => {
      // The mobile panel's orders go to the one paper account the desk shows.
      if (account() === "core-paper") return corePaperOrders.safePostOrder(order);
      const { postOrder } = await modules();
      const out = await postOrder(
        {
          symbol: order.symbol,
          direction: order.side,
          quantity: order.quantity,
          price: order.price,
          ...(order.positionSide ? { positionSide: order.positionSide } : {}),
          marketType: order.marketType,
          source: order.source,
          clientOrderId: order.clientOrderId,
          skipQuantityRecalc: order.skipQuantityRecalc,
          bypassCheckedAsset: order.bypassCheckedAsset,
          force: order.force,
          priority: order.priority,
          isManual: order.isManual,
        },
        env,
      );
      if (out.outcome === "placed") return { success: true, orderId: out.orderId, clientOrderId: out.clientOrderId ?? order.clientOrderId };
      if (out.outcome === "unknown") return { success: false, clientOrderId: out.clientOrderId, error: out.error };
      return { success: false, error: out.error };
    },
    cancelAndConfirmOrder: async (args) => account() === "core-paper" ? corePaperOrders.cancelAndConfirmOrder(args)
      : (await modules()).cancelAndConfirmOrder(deps.userCode(), args.symbol, args.orderId, args.marketType, 3, env),
    modifyOrReplaceOrder: async (args) => {
      if (account() === "core-paper") return corePaperOrders.modifyOrReplaceOrder(args);
      const earlier = isPaperMode() ? undefined : unknownEarlierPost(args.symbol, args.side);
      if (earlier !== undefined) return { success: false, error: heldBackText(args.symbol, args.side, earlier, args.orderId) };
      return (await modules()).modifyOrReplaceOrder(args, env);
    },
    closePositionWithFreeQtyPreservation: async (args) => {
      try {
        const { closePositionWithFreeQtyPreservation } = await modules();
        const closed = await closePositionWithFreeQtyPreservation(
          {
            posSymbol: args.symbol,
            posSide: args.side,
            closeQty: args.quantity,
            futuresOrders: args.openOrders as OrderRecord[],
            endHeldAction: args.endHeldAction,
          },
          env,
        );
        return closed.unposted ? { success: true, freeQtyNotReposted: { ...closed.unposted } } : { success: true };
      } catch (reason) {
        return { success: false, error: errorText(reason) };
      }
    },
    generateManualClientOrderId: () => risk.generateManualClientOrderId(),
    registerManualOrder: (orderId, cid) => risk.registerManualOrder(orderId, cid),
    registerCloseOrder: (orderId, cid) => risk.manualOrdersManager.registerCloseOrder(orderId, cid),
  };

  const paperPort: PaperPort = {
    createOrder: (args) => {
      const made = paper.createOrder(args);
      return made.success ? { success: true, orderId: made.orderId } : { success: false, orderId: 0, code: made.code, error: made.error };
    },
    cancelOrder: (symbol, orderId) => paper.cancelOrder(symbol, orderId),
    getPositions: (symbol) => paper.getPositions(symbol),
    getOpenOrders: (symbol) => paper.getOpenOrders(symbol),
    cancelAllOrders: (symbol, side) => paper.cancelAllOrders(symbol, side),
    closeAllPositions: (fragment, side) => paper.closeAllPositions(fragment, side),
  };

  // The page's own paper account's orders only when it is the account; otherwise the list the
  // desk last read (the exchange's, or the core's paper account's).
  const pageOrders = (): Doc[] =>
    account() === "page-paper" ? (paper.getOpenOrders() as unknown as Doc[]) : Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as Doc[]) : [];
  const page: PagePort = {
    openOrders: pageOrders,
    removeOrders: (ids) => {
      const gone = new Set(ids.map(String));
      if (Array.isArray(win.__futuresAllOrders)) {
        win.__futuresAllOrders = (win.__futuresAllOrders as Doc[]).filter((o) => !gone.has(String(o.orderId ?? o.order_id)));
      }
      deps.accountChanged?.();
    },
    addOrder: (order) => {
      win.__futuresAllOrders = [...(Array.isArray(win.__futuresAllOrders) ? (win.__futuresAllOrders as Doc[]) : []), order];
      deps.accountChanged?.();
    },
    marketType: () => "futures",
    selectedDirection: () => storage.getItem("futures_selected_direction") ?? "",
    setFuturesDirection: (direction) => storage.setItem("futures_selected_direction", direction),
    autoAlgo: () => SWITCH_KEYS.algoActive.some((k) => storage.getItem(k) === "true"),
    // A switch under both of its key names, and the three engine switches in the device document.
    setToggle: (name, enabled) => {
      const sw = TOGGLE_SWITCH[name];
      if (!sw) {
        storage.setItem("positionAutoClose", String(enabled));
        return;
      }
      for (const key of SWITCH_KEYS[sw]) storage.setItem(key, String(enabled));
      sync.writeDeviceData(SWITCH_MINI_STATE[sw], enabled);
    },
    // Without the page's own hooks a command that needs them says it did nothing.
    fillReset: () => {},
    setLanguage: () => false,
    setChecked: async () => ({ checked: [], saved: false, refused: "not_supported" }),
    openSettings: () => dispatch("quorvel:open-settings", null),
    applySettings: async () => [],
    saveSettings: async () => ({ saved: false, reason: "not_supported" }),
    reload: () => dispatch("quorvel:reload-requested", null),
    refreshCharts: () => {},
    gridSessions: () => [],
    livePrice: (symbol) => livePrice(symbol),
    executedOrderSymbols: (given) => given.slice(0, 10),
    refreshExecutedOrders: async (symbols) => ({ symbols, refreshed: [], failed: symbols.map((symbol) => ({ symbol, error: "not supported here" })) }),
    // The page's coordinator, else none to wait for: the light is there at once.
    trafficLight: async (name, releaseAfterMs) => {
      const coordinator = deps.traffic.coordinator;
      if (!coordinator) return;
      await coordinator.requestGreenLight(name);
      clock.setTimeout(() => coordinator.releaseGreenLight(name), releaseAfterMs);
    },
    ...deps.page,
  };

  const ports: RemoteCommandPorts = {
    now: () => clock.now(),
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    storage,
    sync,
    invoke: (command, args) => program(command, args),
    emitPageEvent: (name, detail) => dispatch(name, detail),
    log: (message, detail) => log(message, detail),
    isPaperMode,
    isSignedIn: () => deps.signedIn(),
    exchangeEnabled: () => true,
    signedInUserCode: () => deps.userCode() || undefined,
    deviceId: () => deps.deviceId() || undefined,
    banState: () => {
      const s = ban.gate.getBanStatus();
      const ipRestrictionActive = deps.traffic.ip?.state.active === true;
      return { isBanned: s.isBanned, banUntil: s.isBanned ? clock.now() + s.remainingMs : null, ipRestrictionActive };
    },
    liftExpiredBan: () => {
      ban.gate.checkBanBeforeApiCall();
    },
    holdUserAction: (name, category, ms, source) => {
      const id = userPriority.startUserAction(name, category, source, ms);
      return () => userPriority.endUserAction(id);
    },
    evaluateOrderRiskLimits: (input) => risk.evaluateOrderRiskLimits(input),
    orders,
    paper: paperPort,
    coreAccount: () => (account() === "core-paper" ? coreAccount : undefined),
    page,
    runningVersion: () => deps.runningVersion?.() ?? "0.0.0",
    postCoreCommand: deps.postCoreCommand,
  };
  const handler = new RemoteCommandHandler(ports);
  const registration = new CommandHandlerRegistration(sync, handler);

  const updateRegistration = () => {
    const device = deps.deviceId();
    if (device && sync.currentDeviceId !== device.trim().toUpperCase()) sync.initialise(device, deps.userCode());
    registration.update({
      deviceSet: Boolean(device),
      signedIn: deps.signedIn(),
      paperMode: isPaperMode(),
      remembered: Boolean(storage.getItem("remembered_user_login")),
    });
  };

  return {
    env,
    paper,
    risk,
    sync,
    handler,
    registration,
    actions,
    isPaperMode,
    account,
    deskData,
    withPaperOrders,
    reconcileOrders: async () => {
      const { reconcileOrdersOnStartup } = await modules();
      const result = await reconcileOrdersOnStartup(deps.userCode(), "futures", env);
      reconciled = true;
      log(`[OrderReconciliation] ${result.reconciledCount} reconciled, ${result.filledOrdersDetected.length} fills found`);
      deps.accountChanged?.();
      return result;
    },
    onPaperPrice,
    loadModules: async () => {
      await modules();
    },
    updateRegistration,
    stop: () => {
      sync.stop();
      registration.update({ deviceSet: false, signedIn: false, paperMode: false, remembered: false });
      for (const s of stops.splice(0)) s();
    },
  };
}
