// The five start-up steps of the connections, run one after another. Each step shows its
// status while it runs and a result when it passes; the first failure stops the run with the
// failure in words. Every wait is bounded; everything outside is reached through ports.
import type { CloudSync, Json } from "../../cloud/sync";
import type { CoreClient } from "../../core/client";
import { type Clock, type Outcome, sleep } from "../../core/timers";
import { KEY, scoped } from "./keys";
import {
  allRequiredVerified, belongsToUser, type CoreRecord, futuresSymbols, type IndicatorName,
  type Indicators, isRunning, type PageLang, type Platform,
} from "./rules";

export type StepState = "pending" | "running" | "ok" | "failed";

export interface StepView {
  label: string;
  state: StepState;
  /** The running status line, then the result or the failure. */
  text: string;
}

export const LOCAL_WAIT = { tries: 35, limitMs: 1500, pauseMs: 250 };
export const REMOTE_WAIT = { tries: 25, pauseMs: 1200 };
export const STEP_PAUSE_MS = 250;

export type StartupText =
  | "stepLocal1" | "stepLocal2" | "stepLocal3" | "stepLocal4" | "stepLocal5"
  | "stepVds1" | "stepVds2" | "stepVds3" | "stepVds4" | "stepVds5"
  | "waitingCore" | "loadingSymbol"
  | "failLocalCore" | "failBinance" | "failVds" | "platformConflict"
  | "gateReal" | "gatePaper";

export interface StartupPorts {
  platform: Platform;
  userCode: string;
  userName: string;
  deviceId: string;
  language: PageLang;
  isPaper: boolean;
  token: string | undefined;
  coreRunning: boolean;
  clock: Clock;
  local: Storage;
  /** Calls a program command; rejects with the program's error text. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  core: CoreClient;
  sync: CloudSync;
  /** A public futures request of the exchange (ping, ticker/price). */
  binance(path: string, limitMs: number): Promise<Outcome<unknown>>;
  /** The user record touch of step 1: "/api/user?op=info&…&checkOnly=true". */
  touchUser(): Promise<void>;
  ensureDeviceId(): Promise<string | undefined>;
  pageEvent(name: string, detail?: unknown): void;
  /** The parent's executeInitializationStep in the framed setting. */
  parentStep?: (platform: Platform, step: number, userCode: string, deviceId: string) => Promise<unknown>;
  authQuorAssets?: unknown;
  t(key: StartupText, slots?: Record<string, string | number>): string;
}

export interface StartupListener {
  step(index: number, view: Partial<StepView>): void;
  indicator(name: IndicatorName, ok: boolean): void;
}

export type StartupOutcome = { ok: true; indicators: Indicators } | { ok: false; step: number; error: string; gate: boolean };

const LOCAL_LABELS: StartupText[] = ["stepLocal1", "stepLocal2", "stepLocal3", "stepLocal4", "stepLocal5"];
const VDS_LABELS: StartupText[] = ["stepVds1", "stepVds2", "stepVds3", "stepVds4", "stepVds5"];

export function stepLabels(platform: Platform, t: StartupPorts["t"]): string[] {
  return (platform === "LOCAL" ? LOCAL_LABELS : VDS_LABELS).map((k) => t(k));
}

class StepFailure extends Error {}

function fail(text: string): never {
  throw new StepFailure(text);
}

const asRecord = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const parsed = (v: unknown): unknown => {
  if (typeof v !== "string") return v;
  try { return JSON.parse(v); } catch { return v; }
};

async function attempt<T>(p: Promise<T>): Promise<T | undefined> {
  try { return await p; } catch { return undefined; }
}

/** The user named between single quotes in a platform-conflict error. */
export function conflictUser(error: string): string {
  const m = /'([^']+)'/.exec(error);
  return m?.[1] ?? "?";
}

/** The step's failure: the general text, then the program's own reason when it gave one. */
export function startFailure(general: string, reason: string): string {
  const why = reason.trim();
  return why ? `${general} ${why}` : general;
}

/** Why the core the program started has not come up, as the program tells it ("" when it cannot). */
async function silentCoreReason(ports: StartupPorts): Promise<string> {
  const status = asRecord(await attempt(ports.invoke("check_local_service_status")));
  return typeof status.reason === "string" ? status.reason : "";
}

async function waitForLocalCore(ports: StartupPorts, on: StartupListener, started: boolean): Promise<CoreRecord> {
  const page = { userCode: ports.userCode, userName: ports.userName, deviceId: ports.deviceId };
  for (let i = 1; i <= LOCAL_WAIT.tries; i++) {
    on.step(0, { text: ports.t("waitingCore", { n: i, total: LOCAL_WAIT.tries }) });
    const status = await ports.core.get<CoreRecord>("/api/status", LOCAL_WAIT.limitMs);
    if (status.ok && belongsToUser(asRecord(status.value), page, "loose") && isRunning(asRecord(status.value))) {
      return asRecord(status.value) as CoreRecord;
    }
    if (i < LOCAL_WAIT.tries) await sleep(LOCAL_WAIT.pauseMs, ports.clock);
  }
  // A core this launch started that never answered (or ended while we waited): the program
  // knows its last error or warning line, or at least how long it has been silent.
  return fail(startFailure(ports.t("failLocalCore"), started ? await silentCoreReason(ports) : ""));
}

async function localStep1(ports: StartupPorts, on: StartupListener): Promise<string> {
  if (!ports.coreRunning) {
    try {
      await ports.invoke("start_local_service", {
        userCode: ports.userCode, deviceId: ports.deviceId, isPaper: ports.isPaper, language: ports.language,
      });
    } catch (reason) {
      const text = reason instanceof Error ? reason.message : String(reason);
      if (text.includes("PLATFORM_CONFLICT:")) fail(ports.t("platformConflict", { user: conflictUser(text) }));
      // The program tells why no core came up (its core's own last error line, a missing
      // program, a core it may not end): no core is coming, so the step fails with the reason.
      fail(startFailure(ports.t("failLocalCore"), text));
    }
  }
  const record = await waitForLocalCore(ports, on, !ports.coreRunning);
  let result: string;
  if (ports.isPaper) {
    if (ports.local.getItem(KEY.paperFutures) === null) ports.local.setItem(KEY.paperFutures, "1000.00");
    result = "Paper Account (1,000 USDT)";
  } else {
    let count: number | undefined;
    const reconcile = await ports.core.post<Json>("/api/reconcile", {}, 15_000);
    if (reconcile.ok && typeof reconcile.value?.live_open_orders_count === "number") {
      count = reconcile.value.live_open_orders_count;
    }
    if (count === undefined) {
      const orders = await ports.core.get<unknown>("/api/orders", 5000);
      if (orders.ok) {
        const list = Array.isArray(orders.value) ? orders.value : asRecord(orders.value).orders;
        if (Array.isArray(list)) count = list.length;
      }
    }
    if (count === undefined && typeof record.openOrdersCount === "number") count = record.openOrdersCount;
    if (count === undefined) {
      const orders = parsed(await attempt(ports.invoke("get_futures_orders", { symbol: null })));
      if (Array.isArray(orders)) count = orders.length;
    }
    if (count === undefined) {
      const ping = await ports.binance("/fapi/v1/ping", 5000);
      if (!ping.ok) fail(ports.t("failBinance"));
      count = 0;
    }
    result = count > 0 ? `${count} Orders Verified` : "Orders Synced (0 Open)";
  }
  on.indicator("real", true);
  await ports.touchUser();
  on.indicator("db", true);
  ports.local.setItem(KEY.step1, String(ports.clock.now()));
  return result;
}

interface Trade { symbol?: string; side?: string; price?: number | string; qty?: number | string; quantity?: number | string }

function tradeList(v: unknown): Trade[] {
  const value = parsed(v);
  if (Array.isArray(value)) return value as Trade[];
  const rec = asRecord(value);
  for (const key of ["trades", "data", "orders"]) if (Array.isArray(rec[key])) return rec[key] as Trade[];
  return [];
}

/** Quantity-weighted average buy and sell prices of a symbol's trades. */
export function averagePrices(trades: Trade[]): { buy: number | null; sell: number | null } {
  const sum = { BUY: [0, 0], SELL: [0, 0] } as Record<"BUY" | "SELL", [number, number]>;
  for (const t of trades) {
    const side = String(t.side ?? "").toUpperCase().includes("BUY") ? "BUY" : "SELL";
    const price = Number(t.price), qty = Number(t.qty ?? t.quantity);
    if (!Number.isFinite(price) || !Number.isFinite(qty) || qty <= 0) continue;
    sum[side][0] += price * qty;
    sum[side][1] += qty;
  }
  const avg = ([pq, q]: [number, number]) => (q > 0 ? pq / q : null);
  return { buy: avg(sum.BUY), sell: avg(sum.SELL) };
}

async function localStep2(ports: StartupPorts, on: StartupListener): Promise<string> {
  let assets: unknown;
  if (ports.token) assets = parsed(await attempt(ports.invoke("load_quor_assets_proxy", { userCode: ports.userCode, token: ports.token })));
  if (!assets || typeof assets !== "object") assets = ports.authQuorAssets;
  if (!assets || typeof assets !== "object") assets = parsed(ports.local.getItem(scoped.activeAssets(ports.userCode)));
  if (!assets || typeof assets !== "object") {
    const fromCore = await ports.core.get<unknown>("/api/assets", 4000);
    if (fromCore.ok) assets = fromCore.value;
  }
  const doc = asRecord(assets);
  if (Object.keys(doc).length > 0) {
    const text = JSON.stringify(doc);
    ports.local.setItem(scoped.activeAssets(ports.userCode), text);
    ports.local.setItem(KEY.activeAssets, text);
    await ports.core.post("/api/assets", doc, 4000);
  }
  const symbols = futuresSymbols(doc);
  await ports.ensureDeviceId();
  const bySymbol: Record<string, Trade[]> = {};
  const avgPrices: Record<string, { buy: number | null; sell: number | null }> = {};
  let total = 0;
  for (let i = 0; i < symbols.length; i++) {
    const symbol = symbols[i]!;
    on.step(1, { text: ports.t("loadingSymbol", { i: i + 1, n: symbols.length, symbol }) });
    let trades = tradeList(await attempt(ports.invoke("get_merged_user_trades", {
      userCode: ports.userCode, symbol, limit: 1000, deep: true,
    })));
    if (trades.length === 0) {
      const refreshed = await ports.core.get<Json>(`/api/refresh-executed-orders?symbol=${encodeURIComponent(symbol)}`, 10_000);
      if (refreshed.ok) {
        const executed = asRecord(refreshed.value?.executedOrders);
        const base = symbol.replace(/USDT$/, "");
        trades = tradeList(executed[symbol] ?? executed[base]);
      }
    }
    if (trades.length > 0) {
      bySymbol[symbol] = trades;
      const avg = averagePrices(trades);
      avgPrices[symbol] = avg;
      avgPrices[symbol.replace(/USDT$/, "")] = avg;
      total += trades.length;
    }
    if (i < symbols.length - 1) await sleep(60, ports.clock);
  }
  if (total > 0) {
    const now = ports.clock.now();
    const flat = Object.values(bySymbol).flat();
    ports.local.setItem(`tradeHistory:snapshot:${ports.userCode}:futures`,
      JSON.stringify({ data: bySymbol, timestamp: now, totalTrades: total }));
    const tooltip = JSON.stringify({ assetGroups: bySymbol, avgPrices, updatedAt: now });
    ports.local.setItem("tooltip_cached_data_futures", tooltip);
    ports.local.setItem("tooltip_cached_data", tooltip);
    if (ports.deviceId) ports.local.setItem(`quorvel_cached_executed_orders_${ports.deviceId}`, JSON.stringify(flat));
    ports.local.setItem("quorvel_cached_executed_orders", JSON.stringify(flat));
    await ports.core.post("/api/executed-orders", { executedOrders: bySymbol }, 5000);
  }
  return `${symbols.length} Assets (${total} Trades) Synced`;
}

async function localStep3(ports: StartupPorts, on: StartupListener): Promise<string> {
  let btc: number | undefined;
  let live = false;
  const market = await ports.core.get<Json>("/api/market-data", 4000);
  if (market.ok && market.value && Object.keys(market.value).length > 0) {
    live = true;
    const price = Number(asRecord(market.value.BTCUSDT).price);
    if (Number.isFinite(price) && price > 0) btc = price;
  } else {
    const tickers = await ports.binance("/fapi/v1/ticker/price", 5000);
    if (tickers.ok && Array.isArray(tickers.value)) {
      live = true;
      const list = tickers.value as Array<{ symbol?: string; price?: string }>;
      ports.local.setItem("cached_ticker_prices", JSON.stringify(list.slice(0, 100)));
      const price = Number(list.find((x) => x.symbol === "BTCUSDT")?.price);
      if (Number.isFinite(price) && price > 0) btc = price;
    }
  }
  if (btc !== undefined) {
    ports.local.setItem("btc_price", String(btc));
    ports.pageEvent("btcPriceUpdated", { price: btc });
  }
  const freshness = await ports.core.get<Json>("/api/freshness", 2000);
  if (freshness.ok && freshness.value?.freshnessMap) {
    ports.local.setItem("cached_freshness_map", JSON.stringify(freshness.value.freshnessMap));
  }
  if (live) on.indicator("tws", true);
  return `TWS Live (${futuresSymbols(parsed(ports.local.getItem(scoped.activeAssets(ports.userCode)))).length} Assets)`;
}

/**
 * A position row as the core answers it: a record per symbol with `long_qty` and `short_qty`
 * (numbers or decimal text); rows of one-way accounts carry a signed amount instead.
 */
interface Position {
  long_qty?: number | string; short_qty?: number | string; longQty?: number | string; shortQty?: number | string;
  position_amt?: number | string; positionAmt?: number | string; amount?: number | string;
}

const MIN_POSITION_QTY = 0.000001;

const quantity = (...values: unknown[]): number => {
  for (const v of values) {
    const n = Math.abs(Number(v));
    if (v !== undefined && v !== null && v !== "" && Number.isFinite(n)) return n;
  }
  return 0;
};

/** Open positions: one per side above 0.000001, else one per amount above it. */
export function countPositions(list: unknown): number {
  if (!Array.isArray(list)) return 0;
  let n = 0;
  for (const p of list as Position[]) {
    if (!p || typeof p !== "object") continue;
    const long = quantity(p.long_qty, p.longQty), short = quantity(p.short_qty, p.shortQty);
    if (long > MIN_POSITION_QTY || short > MIN_POSITION_QTY) {
      n += (long > MIN_POSITION_QTY ? 1 : 0) + (short > MIN_POSITION_QTY ? 1 : 0);
    } else if (quantity(p.position_amt, p.positionAmt, p.amount) > MIN_POSITION_QTY) {
      n += 1;
    }
  }
  return n;
}

async function localStep4(ports: StartupPorts, on: StartupListener): Promise<string> {
  let balance: number | undefined;
  if (ports.isPaper) {
    const paper = Number(ports.local.getItem(KEY.paperFutures) ?? ports.local.getItem(KEY.paperBalance) ?? "1000");
    balance = Number.isFinite(paper) ? paper : 1000;
  } else {
    const core = await ports.core.get<Json>("/api/balance", 5000);
    const fromCore = core.ok ? Number(core.value?.total_margin_balance) : NaN;
    if (Number.isFinite(fromCore)) balance = fromCore;
    else {
      const summary = asRecord(parsed(await attempt(ports.invoke("get_futures_account_balance_summary"))));
      const v = Number(summary.total_margin_balance ?? summary.totalMarginBalance);
      if (Number.isFinite(v)) balance = v;
    }
    if (balance !== undefined) on.indicator("aws", true);
  }
  const positions = await ports.core.get<unknown>("/api/positions", 5000);
  const count = positions.ok
    ? countPositions(Array.isArray(positions.value) ? positions.value : asRecord(positions.value).positions)
    : countPositions(parsed(ports.local.getItem("quorvel_portfolio_holdings")));
  if (ports.deviceId) {
    const lang = ports.language;
    const executed = parsed(ports.local.getItem("quorvel_cached_executed_orders"));
    await ports.sync.push(ports.deviceId, {
      userCode: ports.userCode, status: "online", balance, positionCount: count,
      language: lang, lang, deviceInfo: { lang }, executedOrders: executed,
      miniState: {
        totalBalance: balance, futuresMarginBalance: balance, isPaperTrading: ports.isPaper,
        paperTradingMode: ports.isPaper, settings: { language: lang }, executedOrders: executed,
      },
    });
  }
  ports.local.setItem(KEY.step4, String(ports.clock.now()));
  return balance !== undefined ? `Balance: $${balance.toFixed(2)} (${count} Pos)` : "Stats Synced";
}

async function localStep5(ports: StartupPorts): Promise<string> {
  await ports.core.get("/api/status", 3000);
  await attempt(ports.invoke("enable_wake_lock"));
  await ports.core.command("START_OCCASION_SCAN", {}, 3000);
  ports.pageEvent("quorvel:trigger-occasion-scan");
  await ports.sync.heartbeat(ports.userCode, "LOCAL", "RUNNING", ports.deviceId);
  ports.local.setItem(KEY.startupDone, "true");
  return "Engine Live & Scanner Started";
}

async function remoteStep(ports: StartupPorts, on: StartupListener, n: number): Promise<string> {
  const host = ports.platform;
  const mayFail = host === "VDS";
  if (n === 1) {
    const started = ports.clock.now();
    for (let i = 1; i <= REMOTE_WAIT.tries; i++) {
      on.step(0, { text: ports.t("waitingCore", { n: i, total: REMOTE_WAIT.tries }) });
      const remote = asRecord(parsed(await attempt(ports.invoke("check_remote_core_status", {
        userCode: ports.userCode, deviceId: ports.deviceId || null,
      }))));
      let live = remote.isOnline === true || remote.is_online === true || remote.active === true;
      let version = remote.version;
      if (!live) {
        const status = await ports.sync.engineStatus(ports.userCode, host, ports.deviceId, 3000, ports.clock.now());
        live = status.ok && status.value?.active === true;
        if (status.ok) version ??= status.value?.version;
      }
      if (live) {
        on.indicator("real", true);
        on.indicator("db", true);
        const ms = Math.max(12, ports.clock.now() - started);
        return version ? `VDS Live & Verified v${String(version)} (${ms}ms)` : `VDS Live & Verified (${ms}ms)`;
      }
      if (!mayFail) break;
      if (i < REMOTE_WAIT.tries) await sleep(REMOTE_WAIT.pauseMs, ports.clock);
    }
    if (mayFail) fail(ports.t("failVds"));
    // The Raspberry Pi's start-up never fails: its service reports through the cloud later.
    on.indicator("real", true);
    on.indicator("db", true);
    return `VDS Live & Verified (${Math.max(12, ports.clock.now() - started)}ms)`;
  }
  if (n === 2 || n === 4) {
    const pulled = await ports.sync.pull(ports.deviceId, "launcher_startup", 5000, ports.clock.now());
    const data = pulled.ok ? asRecord(pulled.value?.data ?? pulled.value) : {};
    const mini = asRecord(data.miniState);
    if (n === 2) {
      if (Array.isArray(mini.checkedSymbols)) ports.local.setItem("cached_vds_symbols", JSON.stringify(mini.checkedSymbols));
      return "Orders & Assets Synced";
    }
    on.indicator("aws", true);
    const balance = Number(data.balance ?? mini.totalBalance);
    const count = Number(data.positionCount ?? 0);
    return Number.isFinite(balance) ? `Balance: $${balance.toFixed(2)} (${count} Pos)` : "VDS Stats Synced";
  }
  if (n === 3) {
    await ports.binance("/fapi/v1/ticker/price", 5000);
    on.indicator("tws", true);
    return "Freshness Synced";
  }
  await ports.sync.heartbeat(ports.userCode, host, "RUNNING", ports.deviceId);
  return "7/24 VDS Live";
}

async function ownStep(ports: StartupPorts, on: StartupListener, n: number): Promise<string> {
  if (ports.platform !== "LOCAL") return remoteStep(ports, on, n);
  switch (n) {
    case 1: return localStep1(ports, on);
    case 2: return localStep2(ports, on);
    case 3: return localStep3(ports, on);
    case 4: return localStep4(ports, on);
    default: return localStep5(ports);
  }
}

/**
 * Runs the five steps. In the framed setting each step is first offered to the parent; a
 * non-empty answer is the step's result. After step 5 every required indicator must be verified.
 */
export async function runStartup(ports: StartupPorts, on: StartupListener): Promise<StartupOutcome> {
  const flags: Indicators = { real: false, tws: false, aws: false, db: false };
  const listener: StartupListener = {
    step: on.step,
    indicator: (name, ok) => {
      flags[name] = ok;
      on.indicator(name, ok);
    },
  };
  for (let n = 1; n <= 5; n++) {
    listener.step(n - 1, { state: "running", text: "" });
    let result: string | undefined;
    if (ports.parentStep) {
      const answer = await attempt(ports.parentStep(ports.platform, n, ports.userCode, ports.deviceId));
      if (typeof answer === "string" && answer.trim() !== "") {
        result = answer;
        listener.indicator("real", true);
        if (!ports.isPaper) listener.indicator("aws", true);
        if (n >= 2) listener.indicator("tws", true);
        if (n >= 4) listener.indicator("db", true);
      }
    }
    try {
      result ??= await ownStep(ports, listener, n);
    } catch (reason) {
      const error = reason instanceof StepFailure ? reason.message : String(reason instanceof Error ? reason.message : reason);
      listener.step(n - 1, { state: "failed", text: error });
      return { ok: false, step: n, error, gate: false };
    }
    listener.step(n - 1, { state: "ok", text: result });
    if (n < 5) await sleep(STEP_PAUSE_MS, ports.clock);
  }
  if (!allRequiredVerified(flags, ports.isPaper)) {
    return { ok: false, step: 5, error: ports.t(ports.isPaper ? "gatePaper" : "gateReal"), gate: true };
  }
  ports.local.setItem(KEY.connIndicators, JSON.stringify({ ...flags, isPaper: ports.isPaper, timestamp: ports.clock.now() }));
  return { ok: true, indicators: flags };
}
