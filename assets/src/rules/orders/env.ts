// What the order modules need of the rest of the interface, as one injected record. The main
// interface installs the real pieces once (installOrderEnv); tests hand each call a fresh one.
// Nothing here reaches the page directly: the bridge, the clock, the stores, the storage and
// the window registries all come in through this record.

export type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/** Every wait and time limit of the order modules reads this clock. */
export interface OrderClock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface OrderRecord {
  [field: string]: unknown;
}

export interface AppStoreState {
  isAuthenticated?: boolean;
  binanceEnabled?: boolean;
  accountWebSocketBanUntil?: number | null;
  loggedInUser?: { userCode?: string | null } | null;
  marketType?: string;
  tradingParams?: { hasShadowSell?: boolean; hasShadowBuy?: boolean } | null;
  openOrders?: OrderRecord[];
  autoOrderEnabled?: boolean;
  isAccountWebSocketConnected?: boolean;
  isListenKeyObtained?: boolean;
  accountWebSocketReconnecting?: boolean;
}

export interface AppStorePort {
  state(): AppStoreState;
  addEvent(type: string, message: string): void;
}

export interface AssetLifecycleEvent {
  type: "order_posted" | "order_cancelled" | "position_closed";
  symbol: string;
  marketType: string;
  hasOtherOrdersOrPos?: boolean;
}

export interface ActiveAssetsPort {
  getSymbolPrecision(symbol: string): { tickSize?: number; stepSize?: number } | undefined;
  isChecked(symbol: string, market: string): boolean;
  getCheckedSymbols(market: string): string[];
  getAllSymbols(market: string): string[];
  recordTradedAsset(symbol: string, market: string): void;
  syncAssetLifecycle(event: AssetLifecycleEvent): void | Promise<void>;
}

export interface MarketDataPort {
  getFuturesTicker(symbol: string): { price?: number | string } | undefined;
  getFuturesPrice(symbol: string): number | undefined;
  futuresTickers(): Record<string, { price?: number | string } | undefined>;
  tickers(): Record<string, { price?: number | string } | undefined>;
}

export interface PaperOrderRequest {
  symbol: string;
  direction: string;
  quantity: number;
  price: number;
  orderType: "LIMIT";
  positionSide?: string;
  clientOrderId?: string;
}

/** The interface's paper account (VirtualTradingManager), as far as these modules use it. */
export interface PaperAccountPort {
  isPaperTradingMode(): boolean;
  createOrder(req: PaperOrderRequest): { success: boolean; orderId?: number | string; error?: string } | Promise<{ success: boolean; orderId?: number | string; error?: string }>;
  cancelOrder(symbol: string, orderId: number | string): { success: boolean } | Promise<{ success: boolean }>;
  calculateOrderRequiredMargin(symbol: string, side: string, quantity: number, price: number): number;
  calculateAvailableMargin(excludeOrderId?: number | string): number;
  getOpenOrders(): OrderRecord[];
  closePosition(symbol: string, positionSide: string, quantity: number, price: number): unknown;
}

/** UserPriorityManager: user actions hold automatic work back. */
export interface UserPriorityPort {
  isUserPriorityActive(): boolean;
  getHighestActivePriorityWeight(): number;
  startUserAction(name: string, category: string, source: string, timeoutMs: number): string;
  endUserAction(id: string): void;
}

/** The ban gate and the request budget (traffic control). */
export interface TrafficPort {
  checkBanBeforeApiCall(): boolean | Promise<boolean>;
  recordCall(name: string, highPriority?: boolean, weight?: number): Promise<void>;
}

export interface StrictRuleBoundaries {
  maxBuyLimit: number | null;
  minSellLimit: number | null;
  lastRealizedPrice: number | null;
}

export interface StrictPriceResult {
  adjustedPrice: number;
  wasClamped: boolean;
  limitPrice: number | null;
  lastRealizedPrice: number | null;
}

/** The risk and sizing rules, the manual-order registry and the portfolio metrics. */
export interface RiskRulesPort {
  normalizeSymbol(symbol: string): string;
  formatQuantityWithStepSize(quantity: number, stepSize: number | undefined): number;
  getLivePositionQty(symbol: string): { long: number; short: number };
  getUpperVolumeLimitPerOrder(side: "BUY" | "SELL"): number;
  calculateUnifiedOrderQty(symbol: string, side: "BUY" | "SELL", baseQty: number, price: number): { finalQty: number } | Promise<{ finalQty: number }>;
  getStrictRuleBoundaries(symbol: string, side: "BUY" | "SELL", referencePrice: number): StrictRuleBoundaries;
  applyStrictPriceRule(symbol: string, side: "BUY" | "SELL", price: number, decimals: number, livePrice: number, totalBalance: number, signedNetPosition: number): StrictPriceResult;
  checkManualOrderBoundaryViolation(symbol: string, side: "BUY" | "SELL", price: number): { isViolated: boolean; reason?: string };
  getCheckedThresholdPercent(checkedCount: number): number | Promise<number>;
  /** A symbol's position value in USDT as the concentration rule counts it. */
  symbolPositionValue(symbol: string): number;
  getPortfolioMetrics(): { totalBalance: number; signedNetPosition: number };
  generateManualClientOrderId(): string;
  registerManualOrder(orderId: number | string, clientOrderId?: string): void;
  unregisterManualOrder(orderId: number | string): void;
  replaceManualOrder(oldId: number | string, newId: number | string | undefined, clientOrderId: string): void;
  saveRealizedTradePrice(symbol: string, side: string, price: number, time: number): void;
}

export type NoticeLevel = "info" | "warning" | "error";

export interface PageLog {
  log(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface OrderEnv {
  invoke: Invoke;
  clock: OrderClock;
  storage: KeyValueStorage;
  /** The window object: the registries every copy of these modules shares. */
  win: Record<string, unknown>;
  app: AppStorePort;
  assets: ActiveAssetsPort;
  market: MarketDataPort;
  paper: PaperAccountPort;
  priority: UserPriorityPort;
  traffic: TrafficPort;
  risk: RiskRulesPort;
  notice(level: NoticeLevel, text: string): void;
  dispatch(event: string, detail: unknown): void;
  playFilledOrderVoice(cue: "L" | "P"): void;
  /** The interface's text of a key in a language ("TR", "EN", "RU", "ZN"); undefined when it has none. */
  translate(key: string, lang: string): string | undefined;
  console: PageLog;
}

const ENV_KEY = "__quorvelOrderEnv";

/** Installs the environment for calls that are not handed one. */
export function installOrderEnv(env: OrderEnv, host: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): void {
  host[ENV_KEY] = env;
}

export function currentOrderEnv(host: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): OrderEnv {
  const env = host[ENV_KEY] as OrderEnv | undefined;
  if (!env) throw new Error("order modules used before installOrderEnv");
  return env;
}

/** A registry on the window object, created empty on first use. */
export function registry<T>(env: OrderEnv, key: string, make: () => T): T {
  let value = env.win[key] as T | undefined;
  if (value === undefined) {
    value = make();
    env.win[key] = value;
  }
  return value;
}

export function sleep(env: OrderEnv, ms: number): Promise<void> {
  return new Promise((resolve) => {
    env.clock.setTimer(resolve, ms);
  });
}

/**
 * Races a command against a timer that fails with a TimeLimitError of `timeoutText`. The
 * command itself goes on in the program; callers that must know how it ended keep `call`.
 */
export function withTimeLimit<T>(
  env: OrderEnv,
  call: Promise<T>,
  ms: number,
  timeoutText: string,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const handle = env.clock.setTimer(() => {
      if (done) return;
      done = true;
      reject(new TimeLimitError(timeoutText));
    }, ms);
    call.then(
      (value) => {
        if (done) return;
        done = true;
        env.clock.clearTimer(handle);
        resolve(value);
      },
      (reason) => {
        if (done) return;
        done = true;
        env.clock.clearTimer(handle);
        reject(reason);
      },
    );
  });
}

/** A command that did not answer within its time limit; it may still complete. */
export class TimeLimitError extends Error {
  constructor(text: string) {
    super(text);
    this.name = "TimeLimitError";
  }
}

// The one reader of a failure's text, shared with the program's bridge.
export { errorText } from "../../bridge/host";

export function toNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return NaN;
}

export function positiveFinite(value: unknown): boolean {
  const n = toNumber(value);
  return Number.isFinite(n) && n > 0;
}

/** The first field of `names` that holds a value. */
export function firstField(record: OrderRecord | null | undefined, names: string[]): unknown {
  if (!record) return undefined;
  for (const name of names) {
    const v = record[name];
    if (v !== undefined && v !== null && v !== "") return v;
  }
  return undefined;
}

export function readJson<T>(env: OrderEnv, key: string): T | undefined {
  try {
    const text = env.storage.getItem(key);
    if (text === null) return undefined;
    return JSON.parse(text) as T;
  } catch {
    return undefined;
  }
}

/** The signed-in user's code, else the stored fallbacks; empty when none. */
export function storedUserCode(env: OrderEnv): string {
  const signedIn = env.app.state().loggedInUser?.userCode;
  if (signedIn) return signedIn;
  const last = env.storage.getItem("last_user_code");
  if (last) return last;
  const current = env.storage.getItem("current_user_code");
  if (current) return current;
  const remembered = readJson<{ userCode?: string }>(env, "remembered_user_login");
  return remembered && typeof remembered.userCode === "string" ? remembered.userCode : "";
}

/** "ALIŞ" reads as "BUY", "SATIŞ" as "SELL"; other values pass upper-cased. */
export function mapSide(direction: string): string {
  const up = String(direction ?? "").trim().toUpperCase();
  if (up === "ALIŞ") return "BUY";
  if (up === "SATIŞ") return "SELL";
  return up;
}

export function baseOf(symbol: string): string {
  return symbol.toUpperCase().replace("USDT", "").trim();
}
