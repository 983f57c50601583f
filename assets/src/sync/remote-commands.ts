// The mobile panel's commands to this desktop: each one is checked (age, duplicates, bans,
// sign-in), carried out with the program's trading commands and the order modules, and
// acknowledged exactly once in the device document with what really happened.

import type { KeyValueStore } from "../rules/symbols";
import { isBuyWord, isSellWord, normalizeSymbol } from "../rules/symbols";
import type { RiskEvaluationInput, RiskEvaluationResult } from "../rules/risk/evaluate";
import type { UnpostedFreeQty } from "../rules/orders/positionCloser";
import type { CommandRecord, Doc } from "./device-sync";

export const COMMAND_MAX_AGE_MS = 60_000;
export const COMMAND_MAX_AHEAD_MS = 60_000;
// A command id is remembered as long as a command carrying it could still pass the age check.
const SEEN_ID_MS = COMMAND_MAX_AGE_MS + COMMAND_MAX_AHEAD_MS + 1;
const RISK_REFUSAL_TEXT = "Risk limitleri aşıldı! Onay gerekiyor.";

export type Ack = Doc & { ok: boolean };

/** What the handler needs of the device sync. */
export interface SyncPort {
  writeAck(cmdId: string, ack: Doc): void;
  writeDeviceData(path: string, value: unknown): void;
  triggerImmediatePush(): void;
  setLive(live: boolean): void;
  noteCommand(): void;
}

export interface OrderResult {
  success: boolean;
  orderId?: number | string;
  clientOrderId?: string;
  error?: string;
  code?: number;
}

/** The order submission guard and order maintenance helpers (the page's order modules). */
export interface OrderModulesPort {
  safePostOrder(order: {
    symbol: string;
    side: "BUY" | "SELL";
    price: number;
    quantity: number;
    positionSide?: string;
    marketType: "futures";
    source: "pwaConfirmOrder";
    clientOrderId: string;
    skipQuantityRecalc: true;
    bypassCheckedAsset: true;
    force: true;
    priority: true;
    isManual: true;
  }): Promise<OrderResult>;
  cancelAndConfirmOrder(args: { symbol: string; orderId: string; marketType: "futures" }): Promise<{ success: boolean; error?: string }>;
  modifyOrReplaceOrder(args: {
    symbol: string;
    orderId: string;
    side: "BUY" | "SELL";
    price: number;
    quantity: number;
    positionSide?: string;
    marketType: string;
    newClientOrderId?: string;
    userCode: string;
  }): Promise<{ success: boolean; singleCallUsed?: boolean; newOrderId?: number | string; clientOrderId?: string; newClientOrderId?: string; error?: string }>;
  closePositionWithFreeQtyPreservation(args: {
    symbol: string;
    side: "LONG" | "SHORT";
    quantity: number;
    openOrders: Doc[];
    userCode: string;
    /** Ends the command's user action: the close's re-post of its free volume must not wait on it. */
    endHeldAction?: () => void;
  }): Promise<{ success: boolean; error?: string; freeQtyNotReposted?: UnpostedCloseVolume }>;
  generateManualClientOrderId(): string;
  registerManualOrder(orderId: unknown, clientOrderId: unknown): void;
  registerCloseOrder(orderId: unknown, clientOrderId: unknown): void;
}

/** The part of a close's cancelled close orders it did not use and could not post again. */
export type UnpostedCloseVolume = UnpostedFreeQty;

/** The page's paper account, in paper mode. */
export interface PaperPort {
  createOrder(args: { symbol: string; direction: string; quantity: number; price?: number; orderType?: string; positionSide?: string; clientOrderId?: string }): {
    success: boolean;
    orderId: number;
    code?: number;
    error?: string;
  };
  cancelOrder(symbol: string | undefined, orderId: number | string): { success: boolean };
  getPositions(symbol: string): unknown;
  getOpenOrders(symbol?: string): Array<{ orderId: number | string }>;
  cancelAllOrders(symbol?: string, side?: string): number;
  closeAllPositions(fragment?: string, side?: string): number;
}

/** One order for the local core's paper account: a market order, or a limit at its price. */
export interface CoreOrderItem {
  symbol: string;
  side: "BUY" | "SELL";
  quantity: number;
  /** The limit price; none for a market order. */
  price?: number;
  positionSide?: string;
  /** The id the account keeps with the order and its fills: what is read back by. */
  clientOrderId: string;
}

/**
 * The local core's paper account while it is the page's one account (a core running in paper
 * mode): the panel's position, batch and panic commands act there through the core's command
 * route, and each answer says what the core's account holds afterwards.
 */
export interface CoreAccountPort {
  /** The quantity held on one side of a symbol's position. */
  positionQty(symbol: string, side: "LONG" | "SHORT"): Promise<number>;
  openOrders(): Promise<Doc[]>;
  /** Cancels these orders; answers how many the account no longer lists. */
  cancelOrders(orders: Array<{ symbol: string; orderId: string }>): Promise<number>;
  /** Closes this much of one side of a position. */
  closePosition(symbol: string, side: "LONG" | "SHORT", quantity: number): Promise<{ success: boolean; error?: string }>;
  /** Places one order; answers it as the account holds it (resting, or filled at once). */
  placeOrder(item: CoreOrderItem): Promise<{ success: boolean; orderId?: string; price?: number; error?: string }>;
  /** Cancels every order, or closes every position, of a side (all of them without one). */
  panic(what: "orders" | "positions", side: string | null): Promise<{ done: number; failed: number; errors: string[] }>;
}

/** What a settings save did: saved, or why not. */
export interface SettingsSaveOutcome {
  saved: boolean;
  /** Why nothing was saved: "settings_not_loaded", "not_signed_in" or "save_failed". */
  reason?: string;
  error?: string;
}

/** A tracked-symbol change: the list afterwards and whether the asset document was saved. */
export interface CheckedOutcome {
  checked: string[];
  saved: boolean;
  /** Why the change was not made ("checked_limit"). */
  refused?: string;
  error?: string;
}

/** The trades read again for the panel. */
export interface RefreshOutcome {
  symbols: string[];
  refreshed: string[];
  failed: Array<{ symbol: string; error: string }>;
}

/** The page's own state and views the commands change. */
export interface PagePort {
  openOrders(): Doc[];
  removeOrders(orderIds: string[]): void;
  addOrder(order: Doc): void;
  marketType(): string;
  selectedDirection(): string;
  setFuturesDirection(direction: string): void;
  autoAlgo(): boolean;
  setToggle(name: "agingCheck" | "autoOrder" | "autoClose" | "autoAlgo", enabled: boolean): void;
  /** The post-fill values of the five price-weighting parameters, in the page, storage and the settings store. */
  fillReset(): void | Promise<void>;
  /** Makes a language code the page language; false when it is none of the four. */
  setLanguage(code: string): boolean;
  /** Tracks a symbol or stops tracking it in the current market, and saves the asset document. */
  setChecked(symbol: string, checked: boolean): Promise<CheckedOutcome>;
  openSettings(): void;
  /** The panel's settings into the page's settings store and derived limits; answers the keys written. */
  applySettings(settings: Doc): Promise<string[]>;
  /** Saves the user's settings document to the cloud now. */
  saveSettings(): Promise<SettingsSaveOutcome>;
  reload(): void;
  /** Reloads the charts from the page's own data; answers how many were reloaded. */
  refreshCharts(reason: unknown, hiddenMs: unknown): void | number | Promise<void | number>;
  gridSessions(): Doc[] | Promise<Doc[]>;
  livePrice(symbol: string): number | undefined;
  /**
   * The symbols whose trades are read again: only the given ones when `all` is false, else
   * their union with every symbol the page knows; at most 10.
   */
  executedOrderSymbols(given: string[], all: boolean): string[];
  /** Refetches those symbols' trades and statistics and puts them into the device document. */
  refreshExecutedOrders(symbols: string[]): Promise<RefreshOutcome>;
  /**
   * Waits for the traffic coordinator's light for a name (as long as the coordinator makes a
   * background task wait) and releases it the given time after it was given.
   */
  trafficLight(name: string, releaseAfterMs: number): Promise<void>;
}

export interface RemoteCommandPorts {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  storage: KeyValueStore;
  sync: SyncPort;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  emitPageEvent(name: string, detail?: unknown): void;
  log?(message: string, detail?: unknown): void;
  isPaperMode(): boolean;
  isSignedIn(): boolean;
  exchangeEnabled(): boolean;
  signedInUserCode(): string | undefined;
  deviceId(): string | undefined;
  banState(): { isBanned: boolean; banUntil: number | null; ipRestrictionActive: boolean };
  /** Lifts a ban flag whose end has passed. */
  liftExpiredBan(): void;
  /** The user-priority gate; returns the release. */
  holdUserAction?(name: string, category: string, ms: number, source: "pwa"): () => void;
  evaluateOrderRiskLimits(input: RiskEvaluationInput): RiskEvaluationResult;
  orders: OrderModulesPort;
  paper?: PaperPort;
  /** The local core's paper account, when it is the page's one account now (else none). */
  coreAccount?(): CoreAccountPort | undefined;
  page: PagePort;
  runningVersion(): string;
  latestKnownVersion?(): string | undefined;
  markPanelVisible?(): void;
  /** POST to the core's local `/api/command`. */
  postCoreCommand?(body: { cmd: string; payload: Doc }): Promise<unknown>;
  addEventLog?(line: string): void;
}

const PREFERENCE_TYPES = new Set([
  "toggleBotActive", "setBotActive", "toggleAgingCheck", "toggleAutoOrder", "toggleAutoClose", "toggleAutoAlgo",
  "reloadApp", "recoverApp", "close_app", "exit_app", "logout", "force_logout",
]);
const UNGUARDED_TYPES = new Set([
  ...PREFERENCE_TYPES, "setAssetSkip", "toggleCheckedSymbol", "futuresDirection", "toggleAutoRefresh", "open_settings",
  "updateSettings", "saveSettings", "setLanguage", "setOccasionThreshold", "triggerUpdate", "triggerAppUpdate",
]);
const TRADING_TYPES = new Set([
  "createOrder", "cancelOrder", "editOrder", "closePositionByPwa", "reversePositionByPwa", "batchClosePositions",
  "batchCancelOrders", "panicAction", "panicClosePositions", "panicCloseOrders",
]);

function priorityOf(type: string): [category: string, ms: number] | undefined {
  if (type === "reversePositionByPwa") return ["reverse_position", 20_000];
  if (["closePositionByPwa", "panicAction", "panicClosePositions", "panicCloseOrders"].includes(type)) return ["position_change", 15_000];
  if (["createOrder", "editOrder", "deleteOrder", "cancelOrder"].includes(type)) return ["order_operation", 15_000];
  if (
    [
      "updateSettings", "saveSettings", "toggleAgingCheck", "toggleAutoOrder", "toggleAutoClose", "toggleAutoAlgo",
      "setOccasionThreshold", "toggleAutoRefresh", "setAssetSkip", "toggleCheckedSymbol", "futuresDirection",
      "setLanguage", "close_app", "exit_app", "logout",
    ].includes(type)
  )
    return ["settings_form", 15_000];
  if (["refreshOnchainData", "refreshExecutedOrders", "refresh_charts", "resume_sync"].includes(type)) return ["reporting_request", 15_000];
  return undefined;
}

function num(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string" && v.trim() !== "") return Number(v);
  return NaN;
}

function positiveFinite(v: number): boolean {
  return Number.isFinite(v) && v > 0;
}

function text(v: unknown): string {
  return v === undefined || v === null ? "" : String(v).trim();
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e);
}

function sideWord(v: unknown): "BUY" | "SELL" | "" {
  return isBuyWord(v) ? "BUY" : isSellWord(v) ? "SELL" : "";
}

/** Version texts compared part by part as numbers ("12.10.0" is newer than "12.9.3"). */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.replace(/^v/i, "").split(/[.-]/).map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (Number.isNaN(p) || Number.isNaN(q)) return NaN;
    if (p !== q) return p < q ? -1 : 1;
  }
  return 0;
}

function decimalsOf(v: number): number {
  const t = String(v);
  const exp = /e-(\d+)$/.exec(t);
  if (exp) return Number(exp[1]);
  const dot = t.indexOf(".");
  return dot === -1 ? 0 : t.length - dot - 1;
}

/**
 * The quantity one position record holds on a side: its long or short quantity, else its
 * signed amount on that side (a one-way record's amount is long above 0, short below).
 */
export function sideQuantityOf(p: Doc | undefined, side: "LONG" | "SHORT"): number {
  if (!p) return 0;
  const direct = num(side === "LONG" ? p.long_qty ?? p.longQty : p.short_qty ?? p.shortQty);
  if (Number.isFinite(direct)) return Math.abs(direct);
  const amt = num(p.positionAmt ?? p.positionAmount ?? p.position_amt);
  const ps = text(p.positionSide ?? p.position_side).toUpperCase();
  if (!Number.isFinite(amt)) return 0;
  if (ps === side) return Math.abs(amt);
  if (ps === "" || ps === "BOTH") return side === "LONG" ? Math.max(0, amt) : Math.max(0, -amt);
  return 0;
}

/** The close quantity of a ratio, cut down to the position's decimals (at least 1 for whole units). */
export function closeQuantityOf(positionQty: number, ratio: number): number {
  const raw = positionQty * ratio;
  const d = decimalsOf(positionQty);
  if (d === 0) return Math.min(positionQty, Math.max(1, Math.floor(raw)));
  const f = 10 ** d;
  return Math.floor(raw * f + 1e-9) / f;
}

const SCALES = ["tpTimingScale", "tpPowerScale", "slTimingScale", "slPowerScale"];
const ALGO_PARAMS = ["assetPositionWeightScale", "safetyMarginMinProfitRate", "bullBearMarketScale", "hybridPriceMargin", "last1000TradesWeightInPrice"];
const VOLUME_CAPS = ["upperVolumeLimitPerOrder", "upperVolumeLimitPerBuyOrder"];

/**
 * The panel's settings into local storage: the freshness constants, the four scales rounded
 * into 1..9 (5 when not a number), the algorithm's parameters unless it runs, the volume caps
 * as whole numbers, the shadow flags and the result percentage. Values that are not finite
 * numbers are not written.
 */
export function applySettingsToStorage(storage: KeyValueStore, settings: Doc, autoAlgoOn: boolean): void {
  storage.setItem("freshnessDuration", "3");
  storage.setItem("assetFreshnessDuration", "1");
  storage.setItem("freshnessCountdownInitial", "1");
  for (const key of SCALES) {
    if (!(key in settings)) continue;
    const v = num(settings[key]);
    storage.setItem(key, String(Number.isFinite(v) ? Math.min(9, Math.max(1, Math.round(v))) : 5));
  }
  const finiteKeys = [...(autoAlgoOn ? [] : ALGO_PARAMS), "pnlPercentage"];
  for (const key of finiteKeys) {
    const v = num(settings[key]);
    if (Number.isFinite(v)) storage.setItem(key, String(v));
  }
  for (const key of VOLUME_CAPS) {
    const v = num(settings[key]);
    if (Number.isFinite(v)) storage.setItem(key, String(Math.round(v)));
  }
  for (const key of ["hasShadowBuy", "hasShadowSell"]) {
    if (key in settings) storage.setItem(key, String(settings[key] === true || settings[key] === "true"));
  }
}

export class RemoteCommandHandler {
  private seen = new Map<string, number>();
  private acked = new Set<string>();

  constructor(private readonly ports: RemoteCommandPorts) {}

  private log(message: string, detail?: unknown): void {
    this.ports.log?.(message, detail);
  }

  private userCode(): string {
    const s = this.ports.storage;
    return (
      this.ports.signedInUserCode() ||
      s.getItem("last_user_code") ||
      s.getItem("current_user_code") ||
      s.getItem("remembered_user_login") ||
      ""
    );
  }

  /** Writes the acknowledgement once per text id; a later one for the same id is dropped. */
  private ack(cmd: CommandRecord, ok: boolean, details: Doc = {}): void {
    const id = cmd.cmdId;
    if (typeof id !== "string" || this.acked.has(id)) return;
    this.acked.add(id);
    const ack: Ack = { ...details, ok, type: typeof cmd.type === "string" ? cmd.type : null, at: this.ports.now() };
    this.ports.sync.writeAck(id, ack);
  }

  private prune(now: number): void {
    for (const [id, at] of this.seen) if (now - at >= SEEN_ID_MS) {
      this.seen.delete(id);
      this.acked.delete(id);
    }
  }

  /** The issue time of a command, in ms: its `timestamp` (seconds are read as such). */
  private issuedAt(cmd: CommandRecord): number | undefined {
    const t = num(cmd.timestamp ?? cmd.issuedAt ?? cmd.createdAt);
    if (!Number.isFinite(t) || t <= 0) return undefined;
    return t < 1e10 ? t * 1000 : t;
  }

  async handle(cmd: CommandRecord): Promise<void> {
    const now = this.ports.now();
    this.prune(now);
    const type = typeof cmd.type === "string" ? cmd.type : "unknown";
    const idKey = typeof cmd.cmdId === "string" || typeof cmd.cmdId === "number" ? String(cmd.cmdId) : "";

    // A command from the queue that is too old or dated too far ahead is never carried out:
    // the panel's user no longer waits for it, or its clock cannot be trusted.
    const issued = this.issuedAt(cmd);
    if (issued === undefined || now - issued > COMMAND_MAX_AGE_MS || issued - now > COMMAND_MAX_AHEAD_MS) {
      this.log(`🛡️ [PWA] Discarding stale command '${type}' (issued: ${issued ?? "none"})`);
      this.ack(cmd, false, { reason: "stale_command", issuedAt: issued ?? null, error: "Command expired or issued too far ahead" });
      return;
    }
    // The same id again (a replayed or re-polled command, however soon) is carried out once
    // and its first acknowledgement stands: a repeat never overwrites what really happened.
    if (idKey && this.seen.has(idKey)) {
      this.log(`🛡️ [PWA] Duplicate command id '${idKey}' (${type}) ignored`);
      return;
    }
    if (idKey) this.seen.set(idKey, now);

    if (type === "force_logout" && (cmd.reason === "desktop_activated" || cmd.controller === "DESKTOP")) {
      this.ack(cmd, true, { ignored: true });
      return;
    }
    if (!["force_logout", "close_app", "exit_app"].includes(type)) {
      this.ports.sync.noteCommand();
      this.ports.markPanelVisible?.();
    }

    const priority = priorityOf(type);
    const held = priority ? this.ports.holdUserAction?.(`pwa_${type}`, priority[0], priority[1], "pwa") : undefined;
    // Once only: a handler may end its action early (a close hands over to the closer's own).
    let release = held;
    const endHold = () => {
      const r = release;
      release = undefined;
      r?.();
    };
    try {
      await this.run(type, cmd, endHold);
    } catch (error) {
      this.ack(cmd, false, { reason: "error", error: errorText(error) });
    } finally {
      try {
        endHold();
      } catch {
        // the gate's own failure never loses an acknowledgement
      }
    }
    this.ack(cmd, false, { reason: "unhandled_cmd" });
  }

  private async run(type: string, cmd: CommandRecord, endHold: () => void): Promise<void> {
    if (cmd.duplicate === true) return this.ack(cmd, true, { duplicate: true });
    if (type === "unknown") return this.ack(cmd, false, { reason: "unknown_cmd", cmdType: cmd.cmdType ?? null });

    const paper = this.ports.isPaperMode();
    if (!UNGUARDED_TYPES.has(type)) {
      this.ports.liftExpiredBan();
      const ban = this.ports.banState();
      if (ban.isBanned || ban.ipRestrictionActive)
        return this.ack(cmd, false, {
          reason: "account_banned",
          isBanned: ban.isBanned,
          accountWebSocketBanUntil: ban.banUntil ?? null,
          ipRestrictionActive: ban.ipRestrictionActive,
        });
      if (!paper && (!this.ports.isSignedIn() || !this.ports.exchangeEnabled()))
        return this.ack(cmd, false, { reason: "not_authenticated" });
    }
    if (TRADING_TYPES.has(type) && !paper && !this.userCode()) return this.ack(cmd, false, { reason: "user_not_logged_in" });

    const handler = this.table[type];
    if (handler) await handler.call(this, cmd, endHold);
  }

  private readonly table: Record<string, (this: RemoteCommandHandler, cmd: CommandRecord, endHold: () => void) => void | Promise<void>> = {
    toggleBotActive: this.toggleBot,
    setBotActive: this.toggleBot,
    close_app: this.closeApp,
    exit_app: this.closeApp,
    logout: this.logout,
    force_logout: this.logout,
    reloadApp: this.reloadApp,
    recoverApp: this.reloadApp,
    toggleAgingCheck: this.toggle,
    toggleAutoOrder: this.toggle,
    toggleAutoClose: this.toggle,
    toggleAutoAlgo: this.toggle,
    futuresDirection: this.futuresDirection,
    createOrder: this.createOrder,
    deleteOrder: this.deleteOrder,
    cancelOrder: this.cancelOrder,
    editOrder: this.editOrder,
    closePositionByPwa: this.closePosition,
    reversePositionByPwa: this.reversePosition,
    batchClosePositions: this.batchClosePositions,
    batchCancelOrders: this.batchCancelOrders,
    panicAction: this.panic,
    panicClosePositions: this.panic,
    panicCloseOrders: this.panic,
    setAssetSkip: this.setAssetSkip,
    toggleCheckedSymbol: this.toggleCheckedSymbol,
    toggleAutoRefresh: this.simpleEvent("remoteToggleAutoRefresh"),
    open_settings: this.openSettings,
    updateSettings: this.updateSettings,
    setLanguage: this.setLanguage,
    saveSettings: this.saveSettings,
    setOccasionThreshold: this.setOccasionThreshold,
    setPwaVisibility: this.setPwaVisibility,
    refreshOnchainData: this.refreshOnchainData,
    refreshExecutedOrders: this.refreshExecutedOrders,
    resume_sync: this.resumeSync,
    pause_sync: this.pauseSync,
    refresh_charts: this.refreshCharts,
    triggerUpdate: this.triggerUpdate,
    triggerAppUpdate: this.triggerUpdate,
  };

  private simpleEvent(event: string) {
    return function (this: RemoteCommandHandler, cmd: CommandRecord) {
      this.ports.emitPageEvent(event, {});
      this.ack(cmd, true);
    };
  }

  // ---- preferences and the application ----

  private async toggleBot(cmd: CommandRecord): Promise<void> {
    const given = cmd.active ?? cmd.enabled;
    const active = given === undefined ? !this.ports.page.autoAlgo() : given === true || given === "true";
    this.ports.page.setToggle("autoAlgo", active);
    this.ports.page.setToggle("autoOrder", active);
    this.ports.emitPageEvent("remoteToggleAutoAlgo", { enabled: active });
    this.ports.emitPageEvent("remoteToggleAutoOrder", { enabled: active });
    let coreNotified = false;
    try {
      if (this.ports.postCoreCommand) {
        await this.ports.postCoreCommand({ cmd: "toggleBotActive", payload: { active } });
        coreNotified = true;
      }
    } catch (error) {
      this.log("⚠️ [PWA] Core toggle failed:", error);
    }
    this.ack(cmd, true, { active, coreNotified });
  }

  private closeApp(cmd: CommandRecord): void {
    this.ack(cmd, true, { closed: true });
    this.ports.setTimeout(() => {
      this.ports
        .invoke("exit_app", { isVds: false, deviceId: this.ports.deviceId() ?? null, userCode: this.userCode() || null })
        .catch(() => this.ports.invoke("force_exit_process", {}).catch((e) => this.log("⚠️ [PWA] Exit failed:", e)));
    }, 300);
  }

  private logout(cmd: CommandRecord): void {
    if (cmd.type === "force_logout") this.ack(cmd, true, { forceLoggedOut: true, reason: cmd.reason ?? "device_id_regenerated" });
    else this.ack(cmd, true, { loggedOut: true });
    this.ports.setTimeout(() => this.ports.emitPageEvent("remote-logout-requested", { reason: cmd.reason, newDeviceId: cmd.newDeviceId }), 300);
  }

  private reloadApp(cmd: CommandRecord): void {
    this.ack(cmd, true, { reloaded: true });
    this.ports.setTimeout(() => this.ports.page.reload(), 300);
  }

  private async toggle(cmd: CommandRecord): Promise<void> {
    const enabled = cmd.enabled === true || cmd.enabled === "true";
    const [name, event]: readonly [Parameters<PagePort["setToggle"]>[0], string] = (
      {
        toggleAgingCheck: ["agingCheck", "remoteToggleAgingCheck"],
        toggleAutoOrder: ["autoOrder", "remoteToggleAutoOrder"],
        toggleAutoClose: ["autoClose", "remoteToggleAutoClose"],
        toggleAutoAlgo: ["autoAlgo", "remoteToggleAutoAlgo"],
      } as const
    )[cmd.type as "toggleAgingCheck" | "toggleAutoOrder" | "toggleAutoClose" | "toggleAutoAlgo"];
    this.ports.page.setToggle(name, enabled);
    this.ports.emitPageEvent(event, { enabled });
    const fillReset = name === "autoAlgo" && enabled;
    if (fillReset) await this.ports.page.fillReset();
    this.ports.sync.triggerImmediatePush();
    this.ack(cmd, true, { enabled, ...(fillReset ? { fillReset: true } : {}) });
  }

  private futuresDirection(cmd: CommandRecord): void {
    const direction = text(cmd.direction).toUpperCase();
    if (direction !== "BUY" && direction !== "SELL" && direction !== "")
      return this.ack(cmd, false, { reason: "invalid_direction", direction: cmd.direction ?? null });
    this.ports.storage.setItem("futures_selected_direction", direction);
    this.ports.page.setFuturesDirection(direction);
    this.ports.emitPageEvent("remoteFuturesDirectionCommand", { direction });
    this.ack(cmd, true, { direction });
  }

  // ---- orders ----

  private riskRefusal(input: RiskEvaluationInput): RiskEvaluationResult | undefined {
    // The panel's bypass flag is not honoured: the portfolio rules hold for every remote order.
    const result = this.ports.evaluateOrderRiskLimits(input);
    return result.isViolating ? result : undefined;
  }

  private writeOrders(): void {
    const orders = this.ports.page.openOrders();
    this.ports.sync.writeDeviceData("orders", orders);
    this.ports.sync.writeDeviceData("miniState/orders", orders);
    this.ports.sync.writeDeviceData("miniState/totalPendingOrders", orders.length);
  }

  private async createOrder(cmd: CommandRecord): Promise<void> {
    const symbol = text(cmd.symbol ?? cmd.asset);
    const hasParams = symbol !== "" && cmd.price !== undefined && cmd.quantity !== undefined;
    const given = sideWord(cmd.direction ?? cmd.side);
    const direction = given || sideWord(this.ports.page.selectedDirection()) || "BUY";
    if (!hasParams) {
      this.ports.emitPageEvent("remoteCreateOrder", { direction, asset: cmd.asset ?? cmd.symbol ?? null });
      return this.ack(cmd, true, { direction, asset: cmd.asset ?? cmd.symbol ?? null });
    }
    const price = num(cmd.price);
    const quantity = num(cmd.quantity);
    if (!positiveFinite(price) || !positiveFinite(quantity))
      return this.ack(cmd, false, { reason: "invalid_params", error: `Invalid price or quantity (price: ${cmd.price}, quantity: ${cmd.quantity})` });
    const positionSide = cmd.positionSide ? text(cmd.positionSide).toUpperCase() : undefined;
    const evalResult = this.riskRefusal({ symbol, direction, price, quantity, positionSide, marketType: "futures" });
    if (evalResult) return this.ack(cmd, false, { reason: "risk_limit_violation", error: RISK_REFUSAL_TEXT, evalResult });
    const result = await this.ports.orders.safePostOrder({
      symbol: normalizeSymbol(symbol),
      side: direction,
      price,
      quantity,
      positionSide,
      marketType: "futures",
      source: "pwaConfirmOrder",
      clientOrderId: this.ports.orders.generateManualClientOrderId(),
      skipQuantityRecalc: true,
      bypassCheckedAsset: true,
      force: true,
      priority: true,
      isManual: true,
    });
    if (!result.success) return this.ack(cmd, false, { reason: "post_failed", symbol, error: result.error ?? "Order was not posted" });
    this.writeOrders();
    this.ack(cmd, true, { success: true, symbol, price, quantity });
  }

  private deleteOrder(cmd: CommandRecord): void {
    this.ports.emitPageEvent("remoteDeleteOrder", { direction: cmd.direction ?? null, asset: cmd.asset ?? null });
    this.ack(cmd, true, { direction: cmd.direction ?? null, asset: cmd.asset ?? null });
  }

  private async cancelOrder(cmd: CommandRecord): Promise<void> {
    const symbol = text(cmd.symbol ?? cmd.asset);
    const orderId = text(cmd.orderId ?? cmd.id);
    if (!symbol || !orderId) return this.ack(cmd, false, { reason: "missing_params" });
    const result = await this.ports.orders.cancelAndConfirmOrder({ symbol: normalizeSymbol(symbol), orderId, marketType: "futures" });
    if (!result.success) return this.ack(cmd, false, { reason: "cancel_failed", error: result.error ?? "Cancel not confirmed" });
    this.ports.page.removeOrders([orderId]);
    this.writeOrders();
    this.ack(cmd, true);
  }

  private async editOrder(cmd: CommandRecord): Promise<void> {
    const symbol = text(cmd.symbol ?? cmd.asset);
    const rawId = cmd.orderId ?? cmd.id ?? cmd.order_id;
    const orderId = num(rawId);
    const price = num(cmd.price);
    const quantity = num(cmd.quantity);
    if (!symbol || !positiveFinite(orderId) || !positiveFinite(price) || !positiveFinite(quantity))
      return this.ack(cmd, false, { reason: "invalid_params", error: `Geçersiz parametreler (orderId: ${rawId ?? ""})` });
    const side = text(cmd.side).toUpperCase() === "SELL" || isSellWord(cmd.side) ? "SELL" : "BUY";
    const marketType = text(cmd.marketType) || "futures";
    const positionSide = cmd.positionSide ? text(cmd.positionSide).toUpperCase() : undefined;
    const evalResult = this.riskRefusal({ symbol, direction: side, price, quantity, positionSide, marketType });
    if (evalResult) return this.ack(cmd, false, { reason: "risk_limit_violation", error: RISK_REFUSAL_TEXT, evalResult });
    const wantedClientId = text(cmd.newClientOrderId ?? cmd.clientOrderId) || undefined;
    const result = await this.ports.orders.modifyOrReplaceOrder({
      symbol: normalizeSymbol(symbol),
      orderId: text(rawId),
      side,
      price,
      quantity,
      positionSide,
      marketType,
      newClientOrderId: wantedClientId,
      userCode: this.ports.isPaperMode() ? "paper_user" : this.userCode(),
    });
    if (!result.success) return this.ack(cmd, false, { reason: "edit_failed", error: result.error ?? "Order was not changed" });
    const clientOrderId = result.newClientOrderId ?? result.clientOrderId ?? wantedClientId ?? `quor_man_${this.ports.now()}`;
    this.ports.page.removeOrders([text(rawId)]);
    this.ports.page.addOrder({
      orderId: result.newOrderId,
      symbol: normalizeSymbol(symbol),
      side,
      price,
      origQty: quantity,
      quantity,
      positionSide: positionSide ?? "BOTH",
      status: "NEW",
      tag: "M",
      clientOrderId,
    });
    this.writeOrders();
    this.ack(cmd, true, {
      singleCallUsed: result.singleCallUsed ?? false,
      newOrderId: result.newOrderId ?? null,
      clientOrderId,
      newClientOrderId: clientOrderId,
    });
  }

  private async positionOf(symbol: string, side: "LONG" | "SHORT"): Promise<number> {
    const wanted = normalizeSymbol(symbol);
    const pick = (p: Doc | undefined) => sideQuantityOf(p, side);
    const core = this.ports.coreAccount?.();
    if (core) return core.positionQty(wanted, side);
    if (this.ports.isPaperMode() && this.ports.paper) return pick(this.ports.paper.getPositions(wanted) as Doc);
    const answer = await this.ports.invoke("get_futures_positions", { userCode: this.userCode(), marketType: "futures" });
    const list = Array.isArray(answer) ? answer : Array.isArray((answer as Doc)?.positions) ? ((answer as Doc).positions as Doc[]) : [];
    let total = 0;
    for (const p of list as Doc[]) if (normalizeSymbol(p.symbol) === wanted) total += pick(p);
    return total;
  }

  private async cancelSymbolOrders(symbol: string, keep: (o: Doc) => boolean): Promise<number> {
    const wanted = normalizeSymbol(symbol);
    const core = this.ports.coreAccount?.();
    if (core) {
      const theirs = (await core.openOrders()).filter((o) => normalizeSymbol(o.symbol) === wanted && keep(o));
      if (!theirs.length) return 0;
      const ids = theirs.map((o) => String(o.orderId ?? o.order_id));
      const n = await core.cancelOrders(ids.map((orderId) => ({ symbol: wanted, orderId })));
      this.ports.page.removeOrders(ids);
      return n;
    }
    const mine = this.ports.page.openOrders().filter((o) => normalizeSymbol(o.symbol) === wanted && keep(o));
    if (!mine.length) return 0;
    if (this.ports.isPaperMode() && this.ports.paper) {
      let n = 0;
      for (const o of mine) if (this.ports.paper.cancelOrder(wanted, String(o.orderId ?? o.order_id)).success) n++;
      this.ports.page.removeOrders(mine.map((o) => String(o.orderId ?? o.order_id)));
      return n;
    }
    const answer = await this.ports.invoke("cancel_futures_orders_bulk", {
      userCode: this.userCode(),
      orders: mine.map((o) => ({ symbol: wanted, orderId: Number(o.orderId ?? o.order_id) })),
    });
    // An order the cancel did not take still rests on the exchange: it stays listed.
    const failures = answer !== null && typeof answer === "object" && Array.isArray((answer as Doc).failures)
      ? ((answer as Doc).failures as unknown[])
      : [];
    const refused = new Set(failures.map((f) => String(Number((f as Doc | null)?.orderId))));
    const cancelled = mine.map((o) => String(o.orderId ?? o.order_id)).filter((id) => !refused.has(String(Number(id))));
    this.ports.page.removeOrders(cancelled);
    return cancelled.length;
  }

  private async closePosition(cmd: CommandRecord, endHold: () => void): Promise<void> {
    const symbol = text(cmd.symbol ?? cmd.asset);
    const side = text(cmd.side).toUpperCase();
    if (!symbol || (side !== "LONG" && side !== "SHORT")) return this.ack(cmd, false, { reason: "missing_params" });
    const held = await this.positionOf(symbol, side);
    if (!positiveFinite(held)) return this.ack(cmd, false, { reason: "quantity_is_zero" });
    const ratioIn = num(cmd.ratio);
    const ratio = positiveFinite(ratioIn) ? Math.min(1, ratioIn) : 0.5;
    const givenQty = num(cmd.quantity ?? cmd.closeQty);
    const quantity = positiveFinite(givenQty) ? Math.min(givenQty, held) : closeQuantityOf(held, ratio);
    if (!positiveFinite(quantity)) return this.ack(cmd, false, { reason: "calculated_close_qty_is_zero" });
    const evaluation = this.riskRefusal({
      symbol,
      direction: side === "LONG" ? "SELL" : "BUY",
      price: this.ports.page.livePrice(symbol) ?? 0,
      quantity,
      positionSide: side,
      marketType: "futures",
      isCloseOrReduce: true,
    });
    if (evaluation) return this.ack(cmd, false, { reason: "risk_limit_violation", evaluation });
    if (cmd.cancelOrders === true || cmd.cancelOrders === "true") {
      const closing = side === "LONG" ? "SELL" : "BUY";
      await this.cancelSymbolOrders(symbol, (o) => {
        const ps = text(o.positionSide ?? o.position_side).toUpperCase();
        return ps === side || ((ps === "" || ps === "BOTH") && sideWord(o.side) === closing);
      });
    }
    const core = this.ports.coreAccount?.();
    const openOrders = core ? [] : this.ports.page.openOrders().filter((o) => normalizeSymbol(o.symbol) === normalizeSymbol(symbol));
    type CloseResult = { success: boolean; error?: string; freeQtyNotReposted?: UnpostedCloseVolume };
    const result: CloseResult = core ? await core.closePosition(normalizeSymbol(symbol), side, quantity) : await this.ports.orders.closePositionWithFreeQtyPreservation({
      symbol: normalizeSymbol(symbol),
      side,
      quantity,
      openOrders,
      userCode: this.ports.isPaperMode() ? "paper_user" : this.userCode(),
      endHeldAction: endHold,
    });
    this.ports.emitPageEvent("quorvel:occasion-scan-completed", { symbol });
    if (!result.success) return this.ack(cmd, false, { reason: "close_failed", error: result.error ?? "Position was not closed", quantity });
    // Closed, but the resting close volume it cancelled and did not use is gone: the panel
    // must not read that as the close it asked for.
    const unposted = result.freeQtyNotReposted;
    if (unposted)
      return this.ack(cmd, false, {
        reason: "free_qty_not_reposted",
        closed: true,
        quantity,
        freeQtyNotReposted: { ...unposted },
        error: `Position closed; ${unposted.quantity} ${unposted.side} @ ${unposted.price} was not re-posted: ${unposted.error}`,
      });
    this.ack(cmd, true, { quantity });
  }

  private async hedgeMode(): Promise<boolean> {
    try {
      const answer = await this.ports.invoke("get_futures_position_mode", { userCode: this.userCode() });
      if (typeof answer === "boolean") return answer;
      if (answer && typeof answer === "object" && "dualSidePosition" in answer) return (answer as Doc).dualSidePosition === true;
      return true;
    } catch {
      return true; // the safer assumption: a position side never hurts in hedge mode
    }
  }

  private async reversePosition(cmd: CommandRecord): Promise<void> {
    const symbol = text(cmd.symbol ?? cmd.asset);
    const target = text(cmd.targetSide).toUpperCase();
    const orderQty = num(cmd.orderQty);
    if (!symbol || (target !== "LONG" && target !== "SHORT") || !positiveFinite(orderQty))
      return this.ack(cmd, false, { reason: "missing_or_invalid_params" });
    const ratio = num(cmd.ratio ?? 0.5);
    const reverseTargetQty = positiveFinite(ratio) ? (orderQty * ratio) / (1 + ratio) : orderQty * 0.5;
    const side = target === "LONG" ? "BUY" : "SELL";
    const evaluation = this.riskRefusal({
      symbol,
      direction: side,
      price: this.ports.page.livePrice(symbol) ?? 0,
      quantity: orderQty,
      positionSide: target,
      marketType: "futures",
      isReverse: true,
      reverseTargetQty,
    });
    if (evaluation) return this.ack(cmd, false, { reason: "risk_limit_violation", evaluation });
    if (cmd.cancelOrders === true || cmd.cancelOrders === "true") await this.cancelSymbolOrders(symbol, () => true);
    let result: unknown;
    const core = this.ports.coreAccount?.();
    if (core) {
      const placed = await core.placeOrder({
        symbol: normalizeSymbol(symbol), side, quantity: orderQty, clientOrderId: `quor_rev_${this.ports.now()}`,
      });
      if (!placed.success) {
        const error = placed.error ?? "";
        return this.ack(cmd, false, { reason: /-2019|margin/i.test(error) ? "insufficient_margin" : "order_failed", error });
      }
      result = { orderId: placed.orderId ?? null, price: placed.price ?? null };
    } else if (this.ports.isPaperMode() && this.ports.paper) {
      const placed = this.ports.paper.createOrder({ symbol, direction: side, quantity: orderQty, orderType: "MARKET" });
      if (!placed.success)
        return this.ack(cmd, false, { reason: placed.code === -2019 ? "insufficient_margin" : "order_failed", error: placed.error ?? "" });
      result = placed;
    } else {
      const hedge = await this.hedgeMode();
      try {
        result = await this.ports.invoke("create_futures_market_order", {
          userCode: this.userCode(),
          symbol: normalizeSymbol(symbol),
          side,
          quantity: orderQty,
          ...(hedge ? { positionSide: target } : {}),
          reduceOnly: false,
        });
      } catch (error) {
        return this.ack(cmd, false, { reason: "order_failed", error: errorText(error) });
      }
    }
    this.ports.emitPageEvent("quorvel:occasion-scan-completed", { symbol });
    this.ack(cmd, true, { result });
  }

  private async batchClosePositions(cmd: CommandRecord): Promise<void> {
    const items = Array.isArray(cmd.items) ? (cmd.items as Doc[]) : [];
    const cancelling = cmd.cancelOppositeOrders !== false && cmd.cancelOrders !== false;
    const defaultMarket = cmd.actionType === "BATCH_OPEN_MARKET" || text(cmd.orderType).toUpperCase() === "MARKET";
    const panicType = text(cmd.panicType);
    const core = this.ports.coreAccount?.();
    const paper = !core && this.ports.isPaperMode() && this.ports.paper;
    const hedge = paper || core ? false : await this.hedgeMode();
    const placedOrders: Doc[] = [];
    const errors: string[] = [];
    let attempted = 0;
    let skipped = 0;
    for (const item of items) {
      const symbol = normalizeSymbol(item.symbol);
      const side = sideWord(item.orderSide ?? item.side);
      const quantity = num(item.quantity ?? item.qty);
      const price = num(item.limitPrice ?? item.price);
      const market = item.orderType ? text(item.orderType).toUpperCase() === "MARKET" : defaultMarket;
      if (!symbol || !side || !positiveFinite(quantity) || (!market && !positiveFinite(price))) {
        skipped++;
        continue;
      }
      attempted++;
      const posSide = hedge ? text(item.positionSide ?? item.posSide).toUpperCase() || (side === "SELL" ? "LONG" : "SHORT") : undefined;
      const clientOrderId = text(item.clientOrderId) || `C_${this.ports.now()}_${Math.floor(Math.random() * 10_000)}`;
      try {
        if (cancelling && core) {
          await this.cancelSymbolOrders(symbol, (o) => sideWord(o.side) === side);
        } else if (cancelling) {
          for (const o of this.ports.page.openOrders().filter((o) => normalizeSymbol(o.symbol) === symbol && sideWord(o.side) === side)) {
            const id = String(o.orderId ?? o.order_id);
            if (paper) this.ports.paper!.cancelOrder(symbol, id);
            else await this.ports.invoke("cancel_futures_order", { userCode: this.userCode(), symbol, orderId: Number(id) });
            this.ports.page.removeOrders([id]);
          }
        }
        let orderId: unknown;
        if (core) {
          const placed = await core.placeOrder({
            symbol, side, quantity, ...(market ? {} : { price }), ...(posSide ? { positionSide: posSide } : {}), clientOrderId,
          });
          if (!placed.success) throw new Error(placed.error ?? "the core's paper account holds no such order");
          orderId = placed.orderId ?? null;
        } else if (paper) {
          const placed = this.ports.paper!.createOrder({
            symbol, direction: side, quantity, price: market ? undefined : price, orderType: market ? "MARKET" : "LIMIT", positionSide: posSide, clientOrderId,
          });
          if (!placed.success) throw new Error(placed.error ?? "paper order refused");
          orderId = placed.orderId;
        } else {
          const answer = (await this.ports.invoke(market ? "create_futures_market_order" : "create_futures_limit_order", {
            userCode: this.userCode(),
            symbol,
            side,
            quantity,
            ...(market ? { reduceOnly: false } : { price, clientOrderId }),
            ...(posSide ? { positionSide: posSide } : {}),
          })) as Doc | undefined;
          orderId = answer?.orderId ?? null;
        }
        const manual = /^[Mm]_/.test(clientOrderId) || cmd.isManual === true || ["BO", "SO", "BD", "SD"].includes(panicType);
        if (manual) this.ports.orders.registerManualOrder(orderId, clientOrderId);
        else this.ports.orders.registerCloseOrder(orderId, clientOrderId);
        placedOrders.push({ symbol, orderId, clientOrderId });
      } catch (error) {
        errors.push(`${symbol}: ${errorText(error)}`);
      }
    }
    this.ports.emitPageEvent("quorvel:occasion-scan-completed", {});
    this.ports.emitPageEvent("futuresOrdersUpdated", {});
    const counts = { count: placedOrders.length, affectedCount: attempted, failedCount: attempted - placedOrders.length, skippedCount: skipped, placedOrders };
    if (!placedOrders.length)
      return this.ack(cmd, false, { success: false, reason: "batch_failed", error: errors[0] ?? "No valid items", errors, ...counts });
    this.ack(cmd, true, { success: true, ...counts, ...(errors.length ? { errors } : {}) });
  }

  private async batchCancelOrders(cmd: CommandRecord): Promise<void> {
    const orders = Array.isArray(cmd.orders) ? (cmd.orders as Doc[]) : [];
    if (!orders.length) {
      const side = cmd.side ? sideWord(cmd.side) || text(cmd.side).toUpperCase() : null;
      return this.runPanic(cmd, "orders", "futures", side, true);
    }
    const cancelled: string[] = [];
    const errors: string[] = [];
    for (const o of orders) {
      const symbol = normalizeSymbol(o.symbol);
      const orderId = text(o.orderId);
      if (!symbol || !orderId) {
        errors.push(`missing symbol or orderId`);
        continue;
      }
      const result = await this.ports.orders.cancelAndConfirmOrder({ symbol, orderId, marketType: "futures" });
      if (result.success) cancelled.push(orderId);
      else errors.push(`${symbol} #${orderId}: ${result.error ?? "not confirmed"}`);
    }
    this.ports.page.removeOrders(cancelled);
    this.writeOrders();
    const counts = { count: orders.length, cancelledCount: cancelled.length, failedCount: orders.length - cancelled.length };
    if (!cancelled.length) return this.ack(cmd, false, { success: false, reason: "cancel_failed", error: errors[0], errors, ...counts });
    this.ack(cmd, true, { success: true, ...counts, ...(errors.length ? { errors } : {}) });
  }

  private async panic(cmd: CommandRecord): Promise<void> {
    const actionType = text(cmd.actionType) || (cmd.type === "panicClosePositions" ? "positions" : "orders");
    const marketType = text(cmd.marketType) || "futures";
    const side = cmd.side ? text(cmd.side).toUpperCase() : null;
    await this.runPanic(cmd, actionType === "positions" ? "positions" : "orders", marketType, side, false);
  }

  private async runPanic(cmd: CommandRecord, what: "orders" | "positions", marketType: string, side: string | null, batch: boolean): Promise<void> {
    let done = 0;
    let failed = 0;
    let errors: string[] = [];
    const core = this.ports.coreAccount?.();
    const paper = !core && this.ports.isPaperMode() && this.ports.paper;
    try {
      if (core) {
        ({ done, failed, errors } = await core.panic(what, side));
      } else if (paper) {
        done = what === "orders" ? this.ports.paper!.cancelAllOrders(undefined, side ?? "ALL") : this.ports.paper!.closeAllPositions(undefined, side ?? "ALL");
      } else {
        const answer = (await this.ports.invoke(what === "orders" ? "panic_close_all_orders" : "panic_close_all_positions", {
          userCode: this.userCode(),
          marketType,
          side,
          symbol: null,
          ...(what === "positions" ? { qty: null } : {}),
        })) as Doc;
        done = Number(answer?.[what === "orders" ? "cancelled" : "closed"] ?? 0) || 0;
        failed = Number(answer?.failed ?? 0) || 0;
        errors = Array.isArray(answer?.errors) ? (answer.errors as unknown[]).map(String) : [];
        // The exchange's orders in the cancel's scope are gone from the page's lists, but for
        // those it still lists afterwards; without that read-back nothing is taken off.
        if (what === "orders" && Array.isArray(answer?.remaining)) {
          const left = new Set((answer.remaining as unknown[]).map((o) => String((o as Doc | null)?.orderId ?? (o as Doc | null)?.order_id)));
          const gone = this.ports.page.openOrders()
            .filter((o) => !side || text(o.side).toUpperCase() === side)
            .map((o) => String(o.orderId ?? o.order_id))
            .filter((id) => !left.has(id));
          if (gone.length) this.ports.page.removeOrders(gone);
        }
      }
    } catch (error) {
      errors = [errorText(error)];
      failed = Math.max(failed, 1);
    }
    const label = side ?? "ALL";
    this.ports.addEventLog?.(
      what === "orders" ? `🚨 [PWA Panic] ${label} emirleri iptal edildi (Adet: ${done})` : `🚨 [PWA Panic] ${label} pozisyonları kapatıldı (Adet: ${done})`,
    );
    if (what === "orders") {
      if (paper) this.ports.page.removeOrders(this.ports.page.openOrders().map((o) => String(o.orderId ?? o.order_id)).filter((id) => !this.ports.paper!.getOpenOrders().some((p) => String(p.orderId) === id)));
      this.writeOrders();
    }
    const counts = batch ? { count: done + failed, cancelledCount: done, failedCount: failed } : { count: done, failedCount: failed, actionType: what, side };
    if (done === 0 && failed > 0) return this.ack(cmd, false, { success: false, reason: "panic_failed", error: errors[0] ?? "", errors, ...counts });
    this.ack(cmd, true, { success: true, ...counts, ...(errors.length ? { errors } : {}) });
  }

  // ---- settings and views ----

  private setAssetSkip(cmd: CommandRecord): void {
    const symbol = normalizeSymbol(cmd.symbol);
    if (!symbol) return this.ack(cmd, false, { reason: "Missing symbol" });
    const skipped = cmd.skipped === true || cmd.skipped === "true";
    const base = symbol.replace(/USDT$/, "");
    for (const name of [base, symbol]) {
      this.ports.storage.setItem(`skip_asset_${name}`, String(skipped));
      this.ports.sync.writeDeviceData(`settings/skippedAssets/${name}`, skipped);
    }
    this.ports.emitPageEvent("assetSkipStateChanged", { symbol, skipped });
    this.ack(cmd, true, { symbol, skipped });
  }

  private async toggleCheckedSymbol(cmd: CommandRecord): Promise<void> {
    const symbol = normalizeSymbol(cmd.symbol);
    if (!symbol) return this.ack(cmd, false, { reason: "Missing symbol" });
    const checked = cmd.checked === true || cmd.checked === "true";
    const out = await this.ports.page.setChecked(symbol, checked);
    if (out.refused) return this.ack(cmd, false, { reason: out.refused, symbol, checked, checkedSymbols: out.checked });
    this.ports.sync.writeDeviceData("miniState/checkedSymbols", out.checked);
    this.ports.sync.writeDeviceData("miniState/availableAssets", out.checked.slice(0, 6));
    // Tracked here but not kept in the cloud: the panel hears both.
    if (!out.saved) return this.ack(cmd, false, { reason: "save_failed", error: out.error ?? "", symbol, checked, checkedSymbols: out.checked });
    this.ack(cmd, true, { symbol, checked, checkedSymbols: out.checked });
  }

  private openSettings(cmd: CommandRecord): void {
    if (!this.ports.page.autoAlgo()) this.ports.page.openSettings();
    this.ack(cmd, true);
  }

  private async updateSettings(cmd: CommandRecord): Promise<void> {
    const settings = cmd.settings && typeof cmd.settings === "object" ? (cmd.settings as Doc) : {};
    applySettingsToStorage(this.ports.storage, settings, this.ports.page.autoAlgo());
    let language: string | null = null;
    if (settings.language !== undefined) {
      const code = text(settings.language).toLowerCase();
      if (this.ports.page.setLanguage(code)) language = code;
    }
    let saveToCloud = false;
    if (settings.sortOtherByDistance !== undefined) {
      this.ports.storage.setItem("quormob_other_assets_sort_by_distance", String(settings.sortOtherByDistance === true || settings.sortOtherByDistance === "true"));
      saveToCloud = true;
    }
    if (settings.occasionThresholdLevel !== undefined) {
      const wanted = num(settings.occasionThresholdLevel);
      const level = [5, 8, 10].includes(wanted) ? wanted : 8;
      this.ports.storage.setItem("quorvel_occasion_threshold_level", String(level));
      this.ports.emitPageEvent("quorvel:threshold-level-changed", { level });
      saveToCloud = true;
    }
    // The key-value store and the limits the page derives from these are the page's own.
    const applied = await this.ports.page.applySettings(settings);
    this.ports.emitPageEvent("remoteSettingsUpdate", { settings });
    const details: Doc = { applied, ...(language ? { language } : {}) };
    if (!saveToCloud) return this.ack(cmd, true, details);
    const saved = await this.ports.page.saveSettings();
    if (!saved.saved) return this.ack(cmd, false, { ...details, reason: saved.reason ?? "save_failed", ...(saved.error ? { error: saved.error } : {}) });
    this.ack(cmd, true, { ...details, saved: true });
  }

  private setLanguage(cmd: CommandRecord): void {
    const code = text(cmd.language ?? cmd.lang).toLowerCase();
    if (!this.ports.page.setLanguage(code)) return this.ack(cmd, false, { reason: "invalid_language", language: code });
    this.ack(cmd, true, { language: code });
  }

  private async saveSettings(cmd: CommandRecord): Promise<void> {
    const saved = await this.ports.page.saveSettings();
    if (!saved.saved) return this.ack(cmd, false, { reason: saved.reason ?? "save_failed", ...(saved.error ? { error: saved.error } : {}) });
    this.ports.emitPageEvent("settingsUpdated", {});
    this.ports.emitPageEvent("remoteSettingsSave", {});
    this.ack(cmd, true, { saved: true });
  }

  private async setOccasionThreshold(cmd: CommandRecord): Promise<void> {
    const wanted = num(cmd.level ?? cmd.thresholdLevel ?? 8);
    const level = [5, 8, 10].includes(wanted) ? wanted : 8;
    this.ports.storage.setItem("quorvel_occasion_threshold_level", String(level));
    this.ports.emitPageEvent("quorvel:threshold-level-changed", { level });
    const saved = await this.ports.page.saveSettings();
    const scan = cmd.triggerScan !== false;
    if (scan) this.ports.emitPageEvent("quorvel:trigger-occasion-scan", { level });
    if (!saved.saved)
      return this.ack(cmd, false, { level, scanTriggered: scan, reason: saved.reason ?? "save_failed", ...(saved.error ? { error: saved.error } : {}) });
    this.ack(cmd, true, { level, scanTriggered: scan, saved: true });
  }

  private setPwaVisibility(cmd: CommandRecord): void {
    const visible = cmd.visible === true || cmd.visible === "true";
    this.ports.sync.setLive(visible);
    this.ack(cmd, true, { visible });
  }

  // Both reporting refreshes are acknowledged at once and run when the traffic coordinator gives
  // them its light: the panel's own command holds high priority for a while, and a background
  // read waits that out rather than the poll loop waiting for it.
  private refreshOnchainData(cmd: CommandRecord): void {
    this.ack(cmd, true, { requested: true });
    this.ports.page.trafficLight("PWA-RefreshOnchain", 1000)
      .then(() => this.ports.emitPageEvent("requestOnchainDataRefresh", {}))
      .catch((error) => this.log("⚠️ [PWA] On-chain refresh not started:", error));
  }

  private refreshExecutedOrders(cmd: CommandRecord): void {
    const given = Array.isArray(cmd.symbols) ? (cmd.symbols as unknown[]).map(normalizeSymbol).filter(Boolean) : [];
    const onlyGiven = given.length >= 1 && given.length <= 5 && cmd.all !== true;
    const symbols = this.ports.page.executedOrderSymbols(given, !onlyGiven);
    this.ack(cmd, true, { started: true, count: symbols.length, symbols });
    if (symbols.length === 0) return;
    this.ports.page.trafficLight("PWA-RefreshExecutedOrders", 2000)
      .then(() => this.ports.page.refreshExecutedOrders(symbols))
      .then((out) => {
        for (const f of out.failed) this.log(`⚠️ [PWA] Trades of ${f.symbol} not read again:`, f.error);
      })
      .catch((error) => this.log("⚠️ [PWA] Trade refresh failed:", error));
  }

  private async resumeSync(cmd: CommandRecord): Promise<void> {
    this.ports.sync.setLive(true);
    const items = await this.ports.page.gridSessions();
    this.ports.sync.writeDeviceData("sessions", { items, lastUpdated: this.ports.now() });
    this.ack(cmd, true, { state: "resumed", sessions: items.length });
  }

  private pauseSync(cmd: CommandRecord): void {
    this.ports.sync.setLive(false);
    this.ack(cmd, true, { state: "paused" });
  }

  private async refreshCharts(cmd: CommandRecord): Promise<void> {
    const charts = await this.ports.page.refreshCharts(cmd.reason, cmd.hiddenMs);
    this.ack(cmd, true, { refreshing: false, localSync: true, ...(typeof charts === "number" ? { charts } : {}) });
  }

  private async triggerUpdate(cmd: CommandRecord): Promise<void> {
    const version = text(cmd.version) || text(this.ports.latestKnownVersion?.());
    if (!version) return this.ack(cmd, false, { reason: "no_version_available", error: "No version specified for update" });
    const running = this.ports.runningVersion();
    const order = compareVersions(version, running);
    // A remote update never takes the program back to an older release.
    if (!(order >= 0))
      return this.ack(cmd, false, {
        reason: "version_older_than_running",
        version,
        error: `Update version ${version} is older than the running version ${running}`,
      });
    let exists: unknown;
    try {
      exists = await this.ports.invoke("check_update_file_exists", { version });
    } catch (error) {
      return this.ack(cmd, false, { reason: "check_failed", error: errorText(error) });
    }
    if (exists !== true) return this.ack(cmd, false, { reason: "file_not_found", version, error: `Update file not found on server (v${version})` });
    this.ack(cmd, true, { status: "update_starting", version });
    this.ports.setTimeout(() => {
      this.ports.invoke("trigger_app_update", { version }).catch((e) => this.log("⚠️ [PWA] Update start failed:", e));
    }, 600);
  }
}
