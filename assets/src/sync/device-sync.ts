// The device document this desktop shares with the mobile panel through the cloud, and the
// queue of commands the panel leaves for it. The page keeps the document, pushes it through
// the program's cloud proxy (straight to the cloud when that fails), polls the queue and hands
// each command to the one registered handler.

import type { KeyValueStore } from "../rules/symbols";

export type Doc = Record<string, unknown>;

export interface SyncTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** A timer that keeps running while the window is in the background; returns its stop function. */
  backgroundInterval?(fn: () => void, ms: number): () => void;
}

export interface CloudAnswer {
  ok: boolean;
  status: number;
  text(): Promise<string>;
}

export interface DeviceSyncPorts {
  storage: KeyValueStore;
  now(): number;
  timers?: SyncTimers;
  /** A program command through the bridge; rejects with the program's refusal. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The cloud's base address (allow-listed by the page's cloud client). */
  cloudBase(): string;
  fetch(url: string, init: { method: string; body?: string; headers?: Record<string, string>; signal?: AbortSignal }): Promise<CloudAnswer>;
  emitPageEvent?(name: string, detail?: unknown): void;
  signedInUser?(): { userCode?: string; userName?: string } | undefined;
  language?(): string;
  log?(message: string, detail?: unknown): void;
}

export type CommandRecord = Record<string, unknown> & { type: string; cmdId: unknown };
export type CommandHandler = (command: CommandRecord) => void | Promise<void>;

export const ACK_KEEP = 30;
export const TRADE_KEEP_MS = 2_419_200_000;
export const TRADE_KEEP_COUNT = 2000;
const POLL_LIMIT_MS = 4000;
const IDLE_AFTER_MS = 120_000;
const KEEPALIVE_TICK_MS = 3000;
const WATCHDOG_MS = 4000;
const STALL_MS = 8000;

const defaultTimers: SyncTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function isObject(v: unknown): v is Doc {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A copy without any member that refers back to one of its own containers. */
export function acyclicCopy(value: unknown, ancestors: object[] = []): unknown {
  if (typeof value !== "object" || value === null) return value;
  if (ancestors.includes(value)) return undefined;
  const chain = [...ancestors, value];
  if (Array.isArray(value)) return value.map((v) => acyclicCopy(v, chain)).filter((v) => v !== undefined);
  const out: Doc = {};
  for (const [k, v] of Object.entries(value)) {
    if (typeof v === "object" && v !== null && chain.includes(v)) continue;
    out[k] = acyclicCopy(v, chain);
  }
  return out;
}

// Names that would reach an object's prototype instead of a member of its own.
const UNSAFE_NAMES = new Set(["__proto__", "prototype", "constructor"]);

/** Writes a value at a "/" path, creating the objects on the way. */
export function writePath(doc: Doc, path: string, value: unknown): void {
  const names = path.split("/").filter(Boolean);
  if (!names.length || names.some((n) => UNSAFE_NAMES.has(n))) return;
  let node = doc;
  for (const name of names.slice(0, -1)) {
    if (!isObject(node[name])) node[name] = {};
    node = node[name] as Doc;
  }
  node[names[names.length - 1]] = value;
}

function first(t: Doc, names: string[]): unknown {
  for (const n of names) if (t[n] !== undefined && t[n] !== null) return t[n];
  return undefined;
}

function timeMs(t: Doc): number | undefined {
  const raw = Number(first(t, ["time", "updateTime", "tradeTime"]));
  if (!Number.isFinite(raw) || raw <= 0) return undefined;
  return raw < 1e10 ? raw * 1000 : raw;
}

/** A trade of `executedOrders` in the form the panel reads. */
export function pushedTrade(t: Doc): Doc {
  const qty = [t.qty, t.quantity, t.executedQty, t.origQty, t.amount].map(Number).find((v) => v > 0) ?? 0;
  const side = first(t, ["side"]);
  const clientOrderId = first(t, ["clientOrderId", "client_order_id", "c"]);
  const positionSide = first(t, ["positionSide", "position_side"]);
  const reduceOnly = first(t, ["reduceOnly", "reduce_only"]);
  return {
    id: first(t, ["id", "tradeId"]),
    orderId: first(t, ["orderId", "order_id"]),
    order_id: first(t, ["order_id", "orderId"]),
    symbol: t.symbol,
    side,
    price: first(t, ["price", "avgPrice"]),
    qty,
    quantity: qty,
    amount: qty,
    realizedPnl: first(t, ["realizedPnl", "pnl"]),
    commission: t.commission,
    commissionAsset: t.commissionAsset,
    time: first(t, ["time", "updateTime", "tradeTime"]),
    is_buyer: first(t, ["is_buyer", "isBuyer", "buyer"]) ?? side === "BUY",
    is_maker: first(t, ["is_maker", "isMaker", "maker"]),
    position_side: positionSide,
    positionSide,
    reduce_only: reduceOnly,
    reduceOnly,
    clientOrderId,
    client_order_id: clientOrderId,
    c: clientOrderId,
    source: t.source,
    isManual: t.isManual,
    isTpHunt: t.isTpHunt,
    label: t.label,
    tag: t.tag,
  };
}

/** Keeps the 30 newest acknowledgements and four weeks of trades per symbol (at most 2000). */
export function trimDocument(doc: Doc, now: number): void {
  const acks = doc.commandAcks;
  if (isObject(acks)) {
    const stamp = (a: unknown) => (isObject(a) ? Number(a.at ?? a.timestamp) || 0 : 0);
    const keep = Object.entries(acks)
      .sort((a, b) => stamp(b[1]) - stamp(a[1]))
      .slice(0, ACK_KEEP);
    doc.commandAcks = Object.fromEntries(keep);
  }
  const executed = doc.executedOrders;
  if (isObject(executed)) {
    for (const [symbol, list] of Object.entries(executed)) {
      if (!Array.isArray(list)) continue;
      const kept = (list as unknown[])
        .filter(isObject)
        .filter((t) => {
          const at = timeMs(t);
          return at === undefined || now - at <= TRADE_KEEP_MS;
        })
        .sort((a, b) => (timeMs(b) ?? -1) - (timeMs(a) ?? -1))
        .slice(0, TRADE_KEEP_COUNT)
        .map(pushedTrade);
      executed[symbol] = kept;
    }
  }
}

/** The flat record a handler receives: `type`, the payload's members, `cmdId`. */
export function flattenCommand(raw: unknown, now: number): CommandRecord {
  const c = isObject(raw) ? raw : {};
  let payload: unknown = c.payload;
  if (typeof payload === "string") {
    try {
      payload = JSON.parse(payload);
    } catch {
      payload = undefined;
    }
  }
  const p = isObject(payload) ? payload : {};
  // The queue's command name wins over a payload member of the same name.
  const out: Doc = { ...p, type: c.cmd ?? p.type ?? c.type };
  for (const [k, v] of Object.entries(c))
    if (k !== "payload" && k !== "cmd" && !UNSAFE_NAMES.has(k) && !Object.hasOwn(out, k)) out[k] = v;
  out.cmdId = c.cmdId ?? p.cmdId ?? `vds-${now}`;
  if (out.timestamp === undefined && c.timestamp !== undefined) out.timestamp = c.timestamp;
  return out as CommandRecord;
}

export class DeviceSync {
  private deviceId = "";
  private userCode = "";
  private doc: Doc = {};
  private failures = 0;
  private lastPush = 0;
  private lastPushOk = false;
  private pendingPush: unknown;
  private live = false;
  private lastCommandAt = 0;
  private handler: CommandHandler | undefined;
  private pollInFlight = false;
  private pollStartedAt = 0;
  private pollTimer: unknown;
  private pollLoopStarted = false;
  private keepAliveStop: (() => void) | undefined;
  private watchdogStop: (() => void) | undefined;
  private lastKeepAlive = 0;
  private readonly timers: SyncTimers;

  constructor(private readonly ports: DeviceSyncPorts) {
    this.timers = ports.timers ?? defaultTimers;
  }

  get document(): Doc {
    return this.doc;
  }

  get currentDeviceId(): string {
    return this.deviceId;
  }

  get failureCount(): number {
    return this.failures;
  }

  get isLive(): boolean {
    return this.live;
  }

  private log(message: string, detail?: unknown): void {
    this.ports.log?.(message, detail);
  }

  private vdsMode(): boolean {
    return this.ports.storage.getItem("vds_mode_enabled") === "true";
  }

  private operatingMode(): string {
    return this.ports.storage.getItem("quorvel_operating_mode") || "LOCAL";
  }

  private rememberedUserCode(): string {
    const s = this.ports.storage;
    return (
      this.ports.signedInUser?.()?.userCode ||
      s.getItem("last_user_code") ||
      s.getItem("current_user_code") ||
      s.getItem("remembered_user_login") ||
      ""
    );
  }

  initialise(deviceIdIn: string, userCodeIn?: string): void {
    const deviceId = String(deviceIdIn ?? "").trim().toUpperCase();
    if (!deviceId) return;
    const userCode = userCodeIn ? String(userCodeIn).trim() : "";
    const sameDevice = deviceId === this.deviceId;
    const sameUser = !userCode || !this.userCode || userCode === this.userCode;
    if (!sameDevice || !sameUser) this.doc = {};
    this.deviceId = deviceId;
    const s = this.ports.storage;
    if (userCode) s.setItem(`quorvel_device_id_${userCode}`, deviceId);
    if (s.getItem("quorvel_device_id") !== deviceId) {
      s.setItem("quorvel_device_id", deviceId);
      this.ports.emitPageEvent?.("quorvel_device_id_changed", { deviceId });
    }
    this.setLive(true);
    this.doc.status = "online";
    if (this.vdsMode()) this.doc.vdsModeEnabled = true;
    if (userCode) {
      this.userCode = userCode;
      this.doc.userCode = userCode;
    }
    if (sameDevice && sameUser && this.keepAliveStop) {
      this.log("🔄 [VDS Sync] Device already initialized with active heartbeat:", deviceId);
      if (this.lastPushOk) this.raiseStatus(true);
      void this.push();
      return;
    }
    if (!this.userCode) {
      this.userCode = this.rememberedUserCode();
      if (this.userCode) this.doc.userCode = this.userCode;
    }
    this.setOnlineStatus();
    this.startKeepAlive();
    this.startCommandPollingLoop();
  }

  setOnlineStatus(): void {
    if (!this.deviceId) return;
    this.doc.status = "online";
    const info = isObject(this.doc.deviceInfo) ? this.doc.deviceInfo : {};
    this.doc.deviceInfo = { ...info, lastSeen: this.ports.now(), platform: "desktop", lang: this.ports.language?.() || "TR" };
    this.doc.operatingMode = this.operatingMode();
    void this.push();
  }

  setDeviceUserCode(userCode: string): void {
    this.userCode = String(userCode ?? "").trim();
    if (this.userCode) this.doc.userCode = this.userCode;
  }

  writeDeviceData(path: string, value: unknown): void {
    if (!this.deviceId) return;
    if (!this.doc.userCode) {
      const code = this.userCode || this.rememberedUserCode();
      if (code) this.doc.userCode = code;
    }
    writePath(this.doc, path, value);
    const urgent = path === "status" || path === "deviceInfo" || path.includes("commandAcks") || path.startsWith("executedOrders");
    const minInterval = this.vdsMode() ? 4000 : 2000;
    const since = this.ports.now() - this.lastPush;
    if (urgent || since >= minInterval) {
      this.triggerImmediatePush();
      return;
    }
    if (this.pendingPush !== undefined) return;
    const wait = Math.min(this.vdsMode() ? 2000 : 1000, Math.max(100, minInterval - since));
    this.pendingPush = this.timers.setTimeout(() => {
      this.pendingPush = undefined;
      void this.push();
    }, wait);
  }

  syncData(path: string, value: unknown): void {
    this.writeDeviceData(path, value);
  }

  triggerImmediatePush(): void {
    if (this.pendingPush !== undefined) {
      this.timers.clearTimeout(this.pendingPush);
      this.pendingPush = undefined;
    }
    void this.push();
  }

  async push(): Promise<boolean> {
    if (!this.deviceId) return false;
    const now = this.ports.now();
    this.lastPush = now;
    const mode = this.operatingMode();
    const controller = this.ports.storage.getItem("quorvel_active_controller") || "DESKTOP";
    const user = this.ports.signedInUser?.();
    const doc = this.doc;
    doc._updated = now;
    doc.status = "online";
    doc.operatingMode = mode;
    doc.hostType = mode;
    if (mode === "VDS" || this.vdsMode()) doc.vdsModeEnabled = true;
    doc.activeController = controller;
    if (isObject(doc.miniState)) doc.miniState.activeController = controller;
    const info: Doc = isObject(doc.deviceInfo) ? doc.deviceInfo : {};
    info.platform = mode === "LOCAL" ? "desktop" : mode === "VDS" ? "vds" : "pi";
    info.lastSeen = now;
    info.activeController = controller;
    const userCode = (doc.userCode as string | undefined) || this.userCode;
    if (user?.userName) {
      doc.userName = user.userName;
      info.userName = user.userName;
    }
    if (userCode) {
      doc.userCode = userCode;
      info.userCode = userCode;
    }
    doc.deviceInfo = info;
    trimDocument(doc, now);
    const body = JSON.stringify(acyclicCopy(doc));
    const deviceId = this.deviceId;
    let ok = false;
    let error = "";
    try {
      await this.ports.invoke("vds_sync_push_proxy", { deviceId, bodyJson: body });
      ok = true;
    } catch (proxyError) {
      try {
        const url = `${this.ports.cloudBase()}/api/sync?op=push&deviceId=${encodeURIComponent(deviceId)}`;
        const answer = await this.ports.fetch(url, { method: "POST", body, headers: { "Content-Type": "application/json" } });
        ok = answer.ok;
        if (!ok) error = `HTTP ${answer.status}`;
      } catch (fallbackError) {
        error = String(fallbackError instanceof Error ? fallbackError.message : fallbackError);
      }
      if (!ok && !error) error = String(proxyError);
    }
    if (ok) {
      this.failures = 0;
      this.lastPushOk = true;
      this.raiseStatus(true);
    } else {
      this.failures++;
      this.lastPushOk = false;
      this.log(`⚠️ [VDS Sync] Push attempt failed (${this.failures} consecutive):`, error);
      if (this.failures >= 3) this.raiseStatus(false, error);
    }
    return ok;
  }

  private raiseStatus(good: boolean, error?: string): void {
    this.ports.emitPageEvent?.(
      "quorvel:vds-status",
      good
        ? { state: "device_online", message: "VDS Synced", deviceId: this.deviceId }
        : { state: "device_online_error", message: `Sync Failed (${error})`, deviceId: this.deviceId },
    );
  }

  /** How long the keep-alive waits after failed pushes. */
  keepAliveBackoff(): number {
    return this.failures <= 1 ? 6000 : Math.min(60_000, 6000 * 2 ** (this.failures - 1));
  }

  private startKeepAlive(): void {
    if (this.keepAliveStop) return;
    const tick = () => this.keepAliveTick();
    this.keepAliveStop = this.createBackgroundInterval(tick, KEEPALIVE_TICK_MS);
  }

  private keepAliveTick(): void {
    if (!this.deviceId) return;
    const now = this.ports.now();
    if (now - this.lastKeepAlive < this.keepAliveBackoff()) return;
    this.lastKeepAlive = now;
    const mode = this.operatingMode();
    this.doc.status = "online";
    this.doc.operatingMode = mode;
    this.doc.hostType = mode;
    const info = isObject(this.doc.deviceInfo) ? this.doc.deviceInfo : {};
    this.doc.deviceInfo = { ...info, lastSeen: now, platform: mode === "LOCAL" ? "desktop" : mode === "VDS" ? "vds" : "pi" };
    if (mode === "VDS") this.doc.vdsModeEnabled = true;
    void this.push();
  }

  createBackgroundInterval(fn: () => void, ms: number): () => void {
    if (this.timers.backgroundInterval) return this.timers.backgroundInterval(fn, ms);
    let stopped = false;
    let handle: unknown;
    const loop = () => {
      if (stopped) return;
      handle = this.timers.setTimeout(() => {
        fn();
        loop();
      }, ms);
    };
    loop();
    return () => {
      stopped = true;
      this.timers.clearTimeout(handle);
    };
  }

  // ---- commands ----

  onCommandReceived(handler: CommandHandler): () => void {
    this.handler = handler;
    this.startCommandPollingLoop();
    return () => {
      if (this.handler === handler) this.handler = undefined;
    };
  }

  setPwaActiveStatus(active: boolean): void {
    this.setLive(active);
  }

  setPwaScreenVisibility(visible: boolean): void {
    this.log(`[VDS Sync] PWA screen visible: ${visible}`);
  }

  deleteDeviceData(deviceId: string, userCode?: string): void {
    this.log(`[VDS Sync] Device records are permanent; nothing deleted for ${deviceId} (${userCode ?? "-"})`);
  }

  async getDeviceIdByUser(userCode: string): Promise<string | null> {
    const code = String(userCode ?? "").trim();
    if (!code) return null;
    try {
      const answer = await this.ports.invoke("vds_sync_get_device_id_proxy", { userCode: code });
      const text = typeof answer === "string" ? answer.trim() : "";
      return text && text !== "null" ? text.toUpperCase() : null;
    } catch {
      try {
        const answer = await this.ports.fetch(
          `${this.ports.cloudBase()}/api/sync?op=getDeviceIdByUser&userCode=${encodeURIComponent(code)}`,
          { method: "GET" },
        );
        if (!answer.ok) return null;
        const parsed = JSON.parse(await answer.text()) as Doc;
        const id = parsed.deviceId;
        return typeof id === "string" && id ? id.toUpperCase() : null;
      } catch {
        return null;
      }
    }
  }

  /** Live polls every 400 ms, idle every 2000 ms; a command or a visible panel makes it live. */
  setLive(live: boolean): void {
    const wasIdle = !this.live;
    this.live = live || this.operatingMode() === "VDS";
    if (live) this.lastCommandAt = this.ports.now();
    if (this.live && wasIdle && this.pollLoopStarted && !this.pollInFlight) this.schedulePoll(0);
  }

  noteCommand(): void {
    this.lastCommandAt = this.ports.now();
    this.setLive(true);
  }

  startCommandPollingLoop(): void {
    if (this.pollLoopStarted) return;
    this.pollLoopStarted = true;
    this.watchdogStop = this.createBackgroundInterval(() => this.watchdog(), WATCHDOG_MS);
    this.schedulePoll(0);
  }

  private watchdog(): void {
    if (!this.deviceId) return;
    if (this.ports.now() - this.pollStartedAt >= STALL_MS) {
      this.pollInFlight = false;
      this.schedulePoll(100);
    }
  }

  private schedulePoll(ms: number): void {
    if (this.pollTimer !== undefined) this.timers.clearTimeout(this.pollTimer);
    this.pollTimer = this.timers.setTimeout(() => {
      this.pollTimer = undefined;
      void this.pollOnce();
    }, ms);
  }

  private withLimit<T>(work: Promise<T>, ms: number): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const timer = this.timers.setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms);
      work.then(
        (v) => {
          this.timers.clearTimeout(timer);
          resolve(v);
        },
        (e) => {
          this.timers.clearTimeout(timer);
          reject(e);
        },
      );
    });
  }

  async pollOnce(): Promise<void> {
    const now = this.ports.now();
    if (this.live && this.operatingMode() !== "VDS" && now - this.lastCommandAt > IDLE_AFTER_MS) {
      this.log("📡 [VDS Sync] PWA activity timeout (120s). Reverting to IDLE (Paused) mode.");
      this.live = false;
    }
    if (!this.deviceId) return this.schedulePoll(2000);
    if (this.pollInFlight) return this.schedulePoll(1000);
    this.pollInFlight = true;
    this.pollStartedAt = now;
    try {
      const text = await this.fetchCommands();
      const parsed = JSON.parse(text) as Doc;
      // The cloud's answer carries no `success` member; a refusal says false.
      const commands = parsed && parsed.success !== false && Array.isArray(parsed.commands) ? parsed.commands : [];
      if (commands.length) {
        this.lastCommandAt = this.ports.now();
        for (const raw of commands) {
          const record = flattenCommand(raw, this.ports.now());
          if (!this.handler) {
            this.log("⚠️ [VDS Sync] Command received without a handler:", record.type);
            continue;
          }
          try {
            await this.handler(record);
          } catch (error) {
            this.log("⚠️ [VDS Sync] Command handler error:", error);
          }
        }
      }
    } catch (error) {
      this.log("⚠️ [VDS Sync] Command poll error:", error);
    } finally {
      this.pollInFlight = false;
    }
    this.schedulePoll(this.live ? 400 : 2000);
  }

  private async fetchCommands(): Promise<string> {
    const deviceId = this.deviceId;
    try {
      const answer = await this.withLimit(this.ports.invoke("vds_sync_poll_commands_proxy", { deviceId }), POLL_LIMIT_MS);
      return typeof answer === "string" ? answer : JSON.stringify(answer);
    } catch {
      const abort = new AbortController();
      const timer = this.timers.setTimeout(() => abort.abort(), POLL_LIMIT_MS);
      try {
        const url = `${this.ports.cloudBase()}/api/sync?op=pollCommands&deviceId=${encodeURIComponent(deviceId)}&source=desktop&_t=${this.ports.now()}`;
        const answer = await this.withLimit(this.ports.fetch(url, { method: "GET", signal: abort.signal }), POLL_LIMIT_MS);
        if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
        return await answer.text();
      } finally {
        this.timers.clearTimeout(timer);
      }
    }
  }

  /** Writes an acknowledgement under both ack paths and pushes at once. */
  writeAck(cmdId: string, ack: Doc): void {
    const key = cmdId.replace(/\//g, "_");
    writePath(this.doc, `commandAcks/${key}`, ack);
    this.writeDeviceData(`miniState/commandAcks/${key}`, ack);
  }

  stop(): void {
    this.keepAliveStop?.();
    this.keepAliveStop = undefined;
    this.watchdogStop?.();
    this.watchdogStop = undefined;
    this.pollLoopStarted = false;
    if (this.pollTimer !== undefined) this.timers.clearTimeout(this.pollTimer);
    if (this.pendingPush !== undefined) this.timers.clearTimeout(this.pendingPush);
    this.pollTimer = undefined;
    this.pendingPush = undefined;
    this.handler = undefined;
  }
}
