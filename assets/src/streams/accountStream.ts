// The account stream: the program holds the exchange's user-data connection
// (`connect_account_websocket`); the page follows it through the program's events, reconnects
// it within rate limits, watches its health, and never connects through a ban.
import { bannedUntilMs, extractRequestIp, isBanText, isStreamIpRestriction, minutesSeconds, remainingTimeMs } from "../rules/traffic/errorTexts";
import type { ExchangeBan } from "../rules/traffic/exchangeBan";
import { ipBanner, type IpRestriction } from "../rules/traffic/ipRestriction";
import type { ApiRateLimiter } from "../rules/traffic/rateLimiter";
import { errorText, sleep, type TimerId } from "../rules/traffic/ports";
import type { AccountEventBroker } from "./eventBroker";
import { withTimeout, type StreamBaseDeps } from "./page";
import { shouldReconnectAccount } from "../bridge/events";
import { computed, signal } from "@preact/signals";

export const ACCOUNT_CONNECTED_FALLBACK_MS = 20_000;
export const CONNECT_TIMEOUT_MS = 15_000;
export const SETUP_GAP_MS = 60_000;
export const RECONNECT_GAP_MS = 60_000;
export const PAGE_YOUNG_MS = 30_000;
export const RECONNECT_TIMEOUT_MS = 20_000;
export const AUTO_RECONNECT_DELAY_MS = 2000;
export const ACCOUNT_HEALTH_EVERY_MS = 90_000;
export const ACCOUNT_HEALTH_EVERY_HIDDEN_MS = 120_000;
export const STARVATION_WARN_MS = 30_000;
export const STARVATION_REATTACH_MS = 45_000;
export const STARVATION_RECONNECT_MS = 600_000;
export const VISIBLE_RECONNECT_GAP_MS = 60_000;
export const LISTEN_KEY_BAN_MS = 300_000;
export const MANUAL_TIMEOUT_MS = 10_000;
export const MANUAL_CHECK_MS = 2000;

const ACCOUNT_EVENTS = [
  "listen-key-expired", "listen-key-keepalive-error", "listen-key-created", "ip-restriction-detected",
  "listen-key-error", "account-ws-error", "account-ws-connected", "account-ws-disconnected",
] as const;

export interface AccountStreamDeps extends StreamBaseDeps {
  ban: Pick<ExchangeBan, "gate" | "banEnd" | "setBanEnd" | "clearBan" | "isBanActive">;
  limiter: Pick<ApiRateLimiter, "recordCall">;
  ip: Pick<IpRestriction, "activate" | "detect" | "clear"> | null;
  broker: AccountEventBroker;
  openCredentialsForm?: () => void;
  openSignIn?: () => void;
  /** Restarts the background refreshes (automatic refresh on). */
  restartBackgroundRefresh?: () => void;
  /** Whether the market stream counts as connected (the manual connect needs it). */
  marketConnected?: () => boolean;
}

/** "banned until <n>" and "Remaining time: <n> seconds" as local times, for the event log. */
export function readableBanText(text: string, now: number): string {
  const time = (ms: number) => new Date(ms).toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return text
    .replace(/banned until\s+(\d+)/gi, (_w, n: string) => `banned until ${time(n.length === 10 ? Number(n) * 1000 : Number(n))}`)
    .replace(/Remaining time:\s*(\d+)\s*seconds/gi, (_w, n: string) => `Remaining time: ${n}s (Until: ${time(now + Number(n) * 1000)})`);
}

export class AccountStream {
  // Views follow these three through `upState`; the rest is the stream's own bookkeeping.
  private readonly connectedState = signal(false);
  private readonly keyState = signal(false);
  private readonly reconnectingState = signal(false);
  /** Up: connected, listen key obtained and no reconnect running. */
  readonly upState = computed(() => this.connectedState.value && this.keyState.value && !this.reconnectingState.value);
  creatingListenKey = false;
  connecting = false;
  lastError: string | null = null;
  listenKeyError: string | null = null;
  listenKeyExpired = false;
  keepaliveFailed = false;
  lastAutoReconnectAt: number | null = null;
  lastSetupAt: number | null = null;
  lastSuccessfulReconnectAt: number | null = null;
  lastHealthReconnectAt: number | null = null;
  lastOrderUpdateAt: number | null = null;
  upSince: number | null = null;
  readonly pageStartedAt: number;
  private unlisten: Array<() => void> = [];
  private fallbackTimer: TimerId | undefined;
  private autoTimer: TimerId | undefined;
  private healthTimer: TimerId | undefined;
  private connectedEventCame = false;

  constructor(private readonly deps: AccountStreamDeps) {
    this.pageStartedAt = deps.clock.now();
  }

  get connected(): boolean {
    return this.connectedState.value;
  }
  set connected(on: boolean) {
    this.connectedState.value = on;
  }
  get listenKeyObtained(): boolean {
    return this.keyState.value;
  }
  set listenKeyObtained(on: boolean) {
    this.keyState.value = on;
  }
  get reconnecting(): boolean {
    return this.reconnectingState.value;
  }
  set reconnecting(on: boolean) {
    this.reconnectingState.value = on;
  }

  /** Up means connected, listen key obtained and no reconnect running. */
  get isUp(): boolean {
    return this.upState.value;
  }

  async connectAccountWebSocket(userCode?: string): Promise<void> {
    const { page, clock, bridge, log, broker } = this.deps;
    if (page.isHubView()) return;
    if (page.isCoreProxyActive()) {
      this.connected = true;
      this.listenKeyObtained = true;
      return;
    }
    if (!page.isSignedIn() || !page.hasExchangeKeys()) {
      console.info("[AccountWS] not signed in with exchange keys: nothing to connect");
      return;
    }
    if (!this.deps.ban.gate.checkBanBeforeApiCall()) {
      throw new Error(`🚫 BAN ACTIVE or COOLDOWN: ${this.deps.ban.gate.getBanStatus().message ?? "Connection blocked"}`);
    }
    if (this.connecting) return;
    this.connecting = true;
    this.connectedEventCame = false;
    try {
      broker.pause();
      this.detach();
      await broker.attach();
      await this.attach();
      clock.clearTimeout(this.fallbackTimer);
      this.fallbackTimer = clock.setTimeout(() => {
        this.connecting = false;
        if (this.connectedEventCame) return;
        if (this.connected) broker.resume();
        else this.connected = false;
      }, ACCOUNT_CONNECTED_FALLBACK_MS);

      const code = this.resolveUserCode(userCode);
      await bridge.invoke("set_market_type", { marketType: page.marketType() }).catch((reason: unknown) => {
        log(`set_market_type failed: ${errorText(reason)}`, "warning");
      });
      await withTimeout(clock, bridge.invoke("connect_account_websocket", { userCode: code }), CONNECT_TIMEOUT_MS, "Account WS connect timeout (15s)");
    } catch (reason) {
      this.connected = false;
      this.connecting = false;
      clock.clearTimeout(this.fallbackTimer);
      const text = errorText(reason);
      if (isStreamIpRestriction(text, { withCodes: true })) {
        this.deps.ip?.activate(text, "account-websocket", "tr");
        throw reason instanceof Error ? reason : new Error(text);
      }
      if (isBanText(text)) {
        const end = bannedUntilMs(text);
        if (end !== null && end > clock.now()) this.deps.ban.setBanEnd(end);
      }
      throw new Error(`Failed to connect account WebSocket: ${text}`);
    }
  }

  async disconnectAccountWebSocket(): Promise<void> {
    const { clock, bridge, broker } = this.deps;
    await bridge.invoke("stop_account_websocket").catch((reason: unknown) => {
      console.warn(`[AccountWS] stop_account_websocket failed: ${errorText(reason)}`);
    });
    this.connecting = false;
    clock.clearTimeout(this.fallbackTimer);
    clock.clearTimeout(this.autoTimer);
    this.markDown();
    broker.pause();
    this.detach();
    broker.detach();
  }

  /** The set-up after sign-in: at most once a minute, never through a ban. */
  async setup(): Promise<void> {
    const { page, clock, log } = this.deps;
    if (page.isHubView() || !page.isSignedIn() || !page.hasExchangeKeys()) return;
    const end = this.deps.ban.banEnd();
    if (end !== null && end > clock.now()) {
      log(`🚫 Binance IP BAN - Wait ${Math.ceil((end - clock.now()) / 1000)} seconds`, "error");
      return;
    }
    if (this.lastSetupAt !== null && clock.now() - this.lastSetupAt < SETUP_GAP_MS) return;
    this.lastSetupAt = clock.now();
    try {
      await this.connectAccountWebSocket();
      log("✅ Account WebSocket connection initiated", "success");
    } catch (reason) {
      this.listenKeyObtained = false;
      this.markDown();
      const text = errorText(reason);
      const end = bannedUntilMs(text);
      if (isStreamIpRestriction(text)) {
        const banner = ipBanner(extractRequestIp(text), "en");
        log(`${banner.title} ${banner.body}`, "error");
      } else if (end !== null) {
        this.deps.ban.setBanEnd(end);
        log(`🚫 Binance IP BAN - Wait ${Math.max(0, Math.ceil((end - clock.now()) / 1000))} seconds`, "error");
      } else {
        log(`❌ Account WebSocket connection failed: ${text}`, "error");
      }
    }
  }

  /** `window.__reconnectAccountWebSocket`. */
  async reconnect(): Promise<void> {
    const { page, clock, log, broker } = this.deps;
    if (!page.hasExchangeKeys()) {
      this.deps.openCredentialsForm?.();
      return;
    }
    const end = this.deps.ban.banEnd();
    if (end !== null && end > clock.now()) {
      const { m, s } = minutesSeconds(end - clock.now());
      log(`🚫 Binance IP BAN - Try again in ${m}m ${s}s`, "error");
      return;
    }
    if (this.reconnecting) return;
    const now = clock.now();
    const exempt = !this.listenKeyObtained || !this.connected || now - this.pageStartedAt < PAGE_YOUNG_MS;
    if (!exempt && this.lastSuccessfulReconnectAt !== null && now - this.lastSuccessfulReconnectAt < RECONNECT_GAP_MS) {
      const wait = Math.ceil((RECONNECT_GAP_MS - (now - this.lastSuccessfulReconnectAt)) / 1000);
      log(`⚠️ Too frequent reconnects - Wait ${wait} seconds`, "warning");
      return;
    }
    this.reconnecting = true;
    this.markDown();
    broker.pause();
    try {
      await sleep(clock, 1000);
      try {
        await withTimeout(clock, this.connectAccountWebSocket(), RECONNECT_TIMEOUT_MS, "Reconnect timeout (20s)");
        await this.reconnected();
      } catch (firstFailure) {
        try {
          const userCode = page.userCode();
          if (!page.isSignedIn() || !userCode) throw new Error("User code not found for listen key");
          this.creatingListenKey = true;
          await this.deps.limiter.recordCall("create_binance_listen_key");
          await this.deps.bridge.invoke("create_binance_listen_key", { userCode });
          this.creatingListenKey = false;
          await withTimeout(clock, this.connectAccountWebSocket(), RECONNECT_TIMEOUT_MS, "Reconnect timeout with new key (20s)");
          await this.reconnected();
        } catch (secondFailure) {
          broker.resume();
          this.reportFailure(`${errorText(firstFailure)} | ${errorText(secondFailure)}`);
        }
      }
    } finally {
      this.reconnecting = false;
      this.creatingListenKey = false;
      this.connecting = false;
      if (broker.isPaused) broker.resume();
    }
  }

  /** The account-stream button of the connection report. */
  async manualConnect(report: (line: string) => void): Promise<void> {
    const { page, clock, bridge } = this.deps;
    if (!page.isSignedIn()) {
      report("❌ You need to log in first!");
      clock.setTimeout(() => this.deps.openSignIn?.(), 1500);
      return;
    }
    if (!page.hasExchangeKeys()) {
      report("❌ Save Binance API key first!");
      clock.setTimeout(() => this.deps.openCredentialsForm?.(), 1500);
      return;
    }
    if (this.deps.marketConnected && !this.deps.marketConnected()) {
      report("❌ Establishing Market WebSocket connection, please wait...");
      return;
    }
    this.reconnecting = true;
    report("🔄 Account WebSocket connecting manually...");
    report("⏳ Please wait (max 10s)");
    try {
      try {
        await withTimeout(clock, this.connectAccountWebSocket(), MANUAL_TIMEOUT_MS, "Timeout (10s)");
      } catch {
        report("🔄 Trying alternative method...");
        try {
          if (!this.deps.ban.gate.checkBanBeforeApiCall()) throw new Error(this.deps.ban.gate.getBanStatus().message ?? "Connection blocked");
          await withTimeout(clock, bridge.invoke("connect_account_websocket", { userCode: page.userCode() }), MANUAL_TIMEOUT_MS, "Timeout (10s)");
        } catch (reason) {
          report("❌ Critical Error!");
          report(`Both methods failed: ${errorText(reason)}`);
          report("Restart the program and check your API keys.");
          return;
        }
      }
      for (let n = 1; n <= 3; n++) {
        report(`🔍 Checking connection status (${n}/3)...`);
        await sleep(clock, MANUAL_CHECK_MS);
        if (this.connected && this.listenKeyObtained) {
          report("✅ Account WebSocket connected successfully!");
          report("🔐 Listen Key obtained");
          report("🎉 Ready!");
          return;
        }
      }
      report("❌ Account WebSocket failed to connect!");
      report("Check the API key and the network connection, then try again.");
    } finally {
      this.reconnecting = false;
      this.creatingListenKey = false;
      this.connecting = false;
    }
  }

  /** `account-ws-disconnected`: an automatic reconnect 2 s later, within its limits. */
  disconnected(reason: string | null): void {
    const { clock, page, log, broker } = this.deps;
    log(`⚠️ AWS disconnected: ${reason ?? "unknown"}`, "warning");
    this.markDown();
    broker.pause();
    const keyTrouble = this.listenKeyExpired || this.keepaliveFailed;
    const reconnect = shouldReconnectAccount({
      banActive: this.deps.ban.isBanActive(),
      lastAutoReconnectAt: this.lastAutoReconnectAt ?? undefined,
      now: clock.now(),
      hidden: page.isHidden(),
      listenKeyValid: !keyTrouble,
    });
    if (!reconnect) return;
    this.lastAutoReconnectAt = clock.now();
    clock.clearTimeout(this.autoTimer);
    this.autoTimer = clock.setTimeout(() => {
      if ((page.isHidden() && !keyTrouble) || this.deps.ban.isBanActive()) return;
      void this.reconnect();
    }, AUTO_RECONNECT_DELAY_MS);
  }

  /** The health check: at once, then every 90 s (120 s while hidden). */
  startHealthCheck(): void {
    if (this.deps.page.isHubView()) return;
    this.stopHealthCheck();
    void this.healthCheck();
    const period = this.deps.page.isHidden() ? ACCOUNT_HEALTH_EVERY_HIDDEN_MS : ACCOUNT_HEALTH_EVERY_MS;
    this.healthTimer = this.deps.clock.setInterval(() => void this.healthCheck(), period);
  }

  stopHealthCheck(): void {
    this.deps.clock.clearInterval(this.healthTimer);
    this.healthTimer = undefined;
  }

  async healthCheck(): Promise<void> {
    const { clock, page, broker } = this.deps;
    if (this.deps.ban.isBanActive()) return;
    const now = clock.now();
    if (!this.isUp) {
      if (!page.isSignedIn() || !page.hasExchangeKeys()) return;
      const recent = (t: number | null) => t !== null && now - t < ACCOUNT_HEALTH_EVERY_MS;
      if (recent(this.lastAutoReconnectAt) || recent(this.lastSetupAt)) return;
      this.lastAutoReconnectAt = now;
      await this.connectAccountWebSocket().catch((reason: unknown) => {
        console.warn(`[AccountWS] health-check connect failed: ${errorText(reason)}`);
      });
      return;
    }
    const since = now - (this.lastOrderUpdateAt ?? this.upSince ?? now);
    if (since > STARVATION_WARN_MS) console.warn(`[AccountWS] no order update for ${Math.round(since / 1000)} s`);
    if (since > STARVATION_REATTACH_MS) {
      await broker.attach().catch((reason: unknown) => console.warn(`[AccountWS] re-attaching the broker failed: ${errorText(reason)}`));
    }
    if (since > STARVATION_RECONNECT_MS && !(this.lastHealthReconnectAt !== null && now - this.lastHealthReconnectAt < STARVATION_RECONNECT_MS)) {
      this.lastHealthReconnectAt = now;
      await this.reconnect();
    }
  }

  /** The page became visible (or hidden): the health period follows, and a down stream reconnects. */
  visibilityChanged(): void {
    const { page, clock } = this.deps;
    if (this.healthTimer !== undefined) this.startHealthCheck();
    if (page.isHidden() || !page.isSignedIn() || !page.hasExchangeKeys() || this.deps.ban.isBanActive() || this.isUp) return;
    const now = clock.now();
    if (this.lastHealthReconnectAt !== null && now - this.lastHealthReconnectAt < VISIBLE_RECONNECT_GAP_MS) return;
    this.lastHealthReconnectAt = now;
    void this.reconnect();
  }

  /** Every order update the broker receives stamps the stream's last order update. */
  orderUpdateSeen(): void {
    this.lastOrderUpdateAt = this.deps.clock.now();
  }

  markDown(): void {
    this.connected = false;
    this.upSince = null;
  }

  dispose(): void {
    this.stopHealthCheck();
    this.deps.clock.clearTimeout(this.fallbackTimer);
    this.deps.clock.clearTimeout(this.autoTimer);
    this.detach();
  }

  private async reconnected(): Promise<void> {
    const { clock, log, broker, page } = this.deps;
    await sleep(clock, 500);
    this.connected = true;
    this.upSince = clock.now();
    this.reconnecting = false;
    this.lastSuccessfulReconnectAt = clock.now();
    // The program answers the connect before the stream is up; a ban it reported meanwhile
    // stands, only a ban already over is cleared.
    if (!this.deps.ban.isBanActive()) this.deps.ban.clearBan();
    broker.resume();
    if (page.isAutoRefreshOn()) this.deps.restartBackgroundRefresh?.();
    log("✅ Account WebSocket reconnected", "success");
  }

  private reportFailure(joined: string): void {
    const { clock, log } = this.deps;
    const now = clock.now();
    const readable = readableBanText(joined, now);
    const bannedUntil = bannedUntilMs(joined);
    const remaining = remainingTimeMs(joined, now);
    if (isStreamIpRestriction(joined)) {
      const banner = ipBanner(extractRequestIp(joined), "en");
      log(`${banner.title} ${banner.body}`, "error");
    } else if (bannedUntil !== null) {
      this.deps.ban.setBanEnd(bannedUntil);
      log(`🚫 Binance IP BAN - Case: ${readable}`, "error");
    } else if (remaining !== null) {
      this.deps.ban.setBanEnd(remaining);
      log(`🚫 Binance IP BAN - ${readable}`, "error");
    } else {
      log(`❌ Reconnect failed: ${readable}`, "error");
    }
  }

  private resolveUserCode(given?: string): string {
    const { store, page } = this.deps;
    const stored = [store.getItem("last_user_code"), store.getItem("current_user_code")]
      .map((c) => (c ?? "").trim().toUpperCase())
      .find((c) => c.startsWith("USR"));
    let code = given ?? page.userCode() ?? store.getItem("last_user_code") ?? store.getItem("current_user_code");
    if (!code || !code.startsWith("USR")) code = stored ?? null;
    if (!code) throw new Error("User not logged in - cannot connect account WebSocket");
    return code;
  }

  private async attach(): Promise<void> {
    const { bridge, clock, broker, pageEvent } = this.deps;
    const field = (p: unknown, k: string) => (p && typeof p === "object" ? (p as Record<string, unknown>)[k] : undefined);
    const handlers: Record<(typeof ACCOUNT_EVENTS)[number], (p: unknown) => void> = {
      "listen-key-expired": () => {
        this.listenKeyObtained = false;
        this.listenKeyExpired = true;
      },
      "listen-key-keepalive-error": () => {
        this.listenKeyObtained = false;
        this.keepaliveFailed = true;
        this.disconnected("listen key keep-alive failed");
      },
      "listen-key-created": () => {
        this.listenKeyObtained = true;
        this.listenKeyError = null;
        this.listenKeyExpired = false;
        this.keepaliveFailed = false;
        this.deps.ip?.clear();
      },
      "ip-restriction-detected": (p) => {
        const error = field(p, "error");
        this.deps.ip?.activate(typeof error === "string" ? error : "IP restriction", "account-websocket");
      },
      "listen-key-error": (p) => {
        const error = String(field(p, "error") ?? "");
        const status = Number(field(p, "status"));
        this.listenKeyError = error;
        if (this.deps.ip?.detect(error, "listen-key")) return;
        if (status === 418 || status === 429 || /banned|418/i.test(error)) {
          const end = bannedUntilMs(error) ?? clock.now() + LISTEN_KEY_BAN_MS;
          if (end > clock.now()) this.deps.ban.setBanEnd(end);
        }
      },
      "account-ws-error": (p) => {
        this.lastError = String(field(p, "error") ?? "");
      },
      "account-ws-connected": () => {
        this.connectedEventCame = true;
        this.connected = true;
        this.listenKeyObtained = true;
        this.upSince = clock.now();
        this.connecting = false;
        this.lastError = null;
        clock.clearTimeout(this.fallbackTimer);
        this.deps.ip?.clear();
        broker.resume();
        pageEvent("account-ws-connected-load-orders");
      },
      "account-ws-disconnected": (p) => {
        const reason = field(p, "reason");
        this.disconnected(typeof reason === "string" && reason ? reason : null);
      },
    };
    const stops = await Promise.all(ACCOUNT_EVENTS.map((event) => bridge.listen(event, handlers[event])));
    this.detach();
    this.unlisten = stops;
  }

  private detach(): void {
    this.unlisten.forEach((stop) => stop());
    this.unlisten = [];
  }
}
