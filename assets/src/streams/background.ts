// Background refreshes of the main page: balance polling, the automatic refresh (positions,
// grid levels, balance) and the RSI update. Every exchange read here asks the ban gate and the
// budget first, and the automatic refresh yields to the user's own actions.
import type { BanGate } from "../rules/traffic/banGate";
import type { ApiRateLimiter } from "../rules/traffic/rateLimiter";
import type { UserPriorityManager } from "../rules/traffic/userPriority";
import { errorText, type TimerId } from "../rules/traffic/ports";
import { baseOf, normalSymbol, type StreamBaseDeps } from "./page";
import { closesOf, relativeStrength } from "./rsi";

export const BALANCE_EVERY_MS = 5000;
export const DEFAULT_REFRESH_MS = 300_000;
export const ERROR_COOLDOWN_MS = 180_000;
export const GRID_TRIGGER_BAND = 0.001;
export const API_KEY_MISSING = "⚠️ API key is missing. Please set it first.";
export const STOPPED_TEXT = "🛑 Background Service Manager stopped";

export interface Balances {
  futures: number;
  spot: number;
  total: number;
  available: number | null;
  multiAssetsMargin: unknown;
  quoteBalances: unknown;
}

export interface GridLevel {
  price: number;
  side: "BUY" | "SELL";
  triggered?: boolean;
}

export interface GridSession {
  symbol: string;
  active: boolean;
  levels: GridLevel[];
  lastTradeDirection?: "BUY" | "SELL";
}

export interface BackgroundDeps extends StreamBaseDeps {
  gate: Pick<BanGate, "checkBanBeforeApiCall">;
  limiter: Pick<ApiRateLimiter, "recordCall">;
  userPriority: Pick<UserPriorityManager, "requestAutoTaskExecution">;
  /** Whether the account stream is up (positions then come from it). */
  accountStreamUp: () => boolean;
  /** The paper account (paper mode). */
  paper?: { getBalanceSummary(): { futures: number; spot?: number }; getPositions(): unknown[] };
  /** The page's balance state. */
  onBalances?: (balances: Balances) => void;
  /** The page's automatic-refresh switch. */
  setAutoRefresh?: (on: boolean) => void;
  /** Stamps the page's freshness timers. */
  stampFreshness?: () => void;
  /** The grid sessions and the tickers' prices, for the level trigger. */
  gridSessions?: () => GridSession[];
  saveGridSessions?: (sessions: GridSession[]) => void;
  tickerPrice?: (symbol: string) => number | null;
  /** Turns ban and IP-restriction texts of failed reads into the page's handling. */
  examine?: (text: string, source: string) => void;
  /** The exchange's error-page address (a setting). */
  errorPageAddress?: string;
}

const num = (v: unknown): number | null => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
};

/** Levels of active sessions within 0.1 % of the ticker trigger; answers whether any did. */
export function triggerGridLevels(sessions: GridSession[], price: (symbol: string) => number | null): boolean {
  let any = false;
  for (const session of sessions) {
    if (!session.active) continue;
    const p = price(normalSymbol(session.symbol));
    if (p === null || !(p > 0)) continue;
    for (const level of session.levels) {
      if (level.triggered || !(level.price > 0)) continue;
      if (Math.abs(p - level.price) / level.price <= GRID_TRIGGER_BAND) {
        level.triggered = true;
        session.lastTradeDirection = level.side;
        any = true;
      }
    }
  }
  return any;
}

export class BackgroundServiceManager {
  balances: Balances = { futures: 0, spot: 0, total: 0, available: null, multiAssetsMargin: null, quoteBalances: null };
  private initialized = false;
  private balanceTimer: TimerId | undefined;
  private balanceRunning = false;
  private refreshTimer: TimerId | undefined;
  private refreshRunning = false;
  private errorCooldownUntil = 0;
  private period = DEFAULT_REFRESH_MS;

  constructor(private readonly deps: BackgroundDeps) {}

  initialize(): void {
    if (this.initialized || this.deps.page.isHubView()) return;
    this.initialized = true;
    void this.updateRsi();
    this.balanceTimer = this.deps.clock.setInterval(() => void this.pollBalance(), BALANCE_EVERY_MS);
  }

  /** Starts the automatic refresh again with the period it last ran with. */
  restartAutoRefresh(): Promise<void> {
    return this.startAutoRefresh(this.period);
  }

  async startAutoRefresh(period = DEFAULT_REFRESH_MS): Promise<void> {
    const { page, bridge, log, clock } = this.deps;
    this.period = period;
    if (page.isHubView() || !page.isSignedIn() || !page.userCode()) return;
    if (page.isPaperMode()) {
      this.deps.setAutoRefresh?.(true);
    } else {
      let answer: unknown = null;
      try {
        answer = await bridge.invoke("load_user_api_credentials", { userCode: page.userCode() });
      } catch (reason) {
        console.warn(`[Background] load_user_api_credentials failed: ${errorText(reason)}`);
      }
      const apiKey = answer && typeof answer === "object" ? (answer as Record<string, unknown>).apiKey : undefined;
      if (!apiKey) {
        this.deps.setAutoRefresh?.(false);
        log(API_KEY_MISSING, "warning");
        return;
      }
    }
    this.stopAutoRefresh();
    this.deps.stampFreshness?.();
    this.deps.pageEvent("timerReset");
    this.refreshTimer = clock.setInterval(() => {
      if (this.refreshRunning) return;
      this.refreshRunning = true;
      void this.deps.userPriority
        .requestAutoTaskExecution("AutoRefresh", () => this.refreshTick())
        .catch((reason: unknown) => console.warn(`[Background] automatic refresh failed: ${errorText(reason)}`))
        .finally(() => {
          this.refreshRunning = false;
        });
    }, period);
  }

  stopAutoRefresh(): void {
    this.deps.clock.clearInterval(this.refreshTimer);
    this.refreshTimer = undefined;
  }

  stopAllAutoRefresh(): void {
    this.stopAutoRefresh();
  }

  get autoRefreshRunning(): boolean {
    return this.refreshTimer !== undefined;
  }

  stop(): void {
    this.stopAllAutoRefresh();
    this.deps.clock.clearInterval(this.balanceTimer);
    this.balanceTimer = undefined;
    this.initialized = false;
    this.deps.log(STOPPED_TEXT, "info");
  }

  async refreshTick(): Promise<void> {
    const { page } = this.deps;
    if (!page.isSignedIn()) {
      this.stopAllAutoRefresh();
      return;
    }
    if (page.isStartupRunning() || !page.isAutoRefreshOn()) return;
    await this.refreshPositions();
    const sessions = this.deps.gridSessions?.();
    if (sessions && this.deps.tickerPrice && triggerGridLevels(sessions, this.deps.tickerPrice)) {
      this.deps.saveGridSessions?.(sessions);
    }
    await this.readBalance();
  }

  async pollBalance(): Promise<void> {
    if (this.balanceRunning) return;
    this.balanceRunning = true;
    try {
      await this.readBalance();
    } finally {
      this.balanceRunning = false;
    }
  }

  async readBalance(): Promise<void> {
    const { page, bridge, clock, store } = this.deps;
    const userCode = page.userCode();
    if (page.isPaperMode() && this.deps.paper) {
      const summary = this.deps.paper.getBalanceSummary();
      this.take(summary.futures, summary.spot ?? 0, null, null, null);
      return;
    }
    if (!page.hasExchangeKeys() || !userCode) return;
    if (clock.now() < this.errorCooldownUntil || !this.deps.gate.checkBanBeforeApiCall()) return;
    try {
      await this.deps.limiter.recordCall("get_futures_account_balance_summary");
    } catch {
      return;
    }
    const [futures, spot] = await Promise.allSettled([
      bridge.invoke("get_futures_account_balance_summary", { userCode, marketType: "futures", market_type: "futures" }),
      bridge.invoke("get_futures_account_balance_summary", { userCode, marketType: "spot", market_type: "spot" }),
    ]);
    for (const outcome of [futures, spot]) {
      if (outcome.status === "rejected") {
        this.checkErrorPage(errorText(outcome.reason));
        this.deps.examine?.(errorText(outcome.reason), "get_futures_account_balance_summary");
      }
    }
    const f = futures.status === "fulfilled" && futures.value && typeof futures.value === "object" ? (futures.value as Record<string, unknown>) : null;
    const s = spot.status === "fulfilled" && spot.value && typeof spot.value === "object" ? (spot.value as Record<string, unknown>) : null;
    const futuresBalance = f ? num(f.total_margin_balance) ?? num(f.marginBalance) : null;
    const available = f ? num(f.available_balance) ?? num(f.availableBalance) : null;
    const spotBalance = s ? num(s.total_margin_balance) ?? num(s.total_wallet_balance) ?? num(s.marginBalance) : null;
    const keep = (value: number | null, last: number, cacheKey: string) => {
      if (value !== null && value > 0) {
        store.setItem(cacheKey, String(value));
        return value;
      }
      if (last > 0) return last;
      return num(store.getItem(cacheKey)) ?? 0;
    };
    const code = userCode.toUpperCase();
    this.take(
      keep(futuresBalance, this.balances.futures, `quorvel_cached_futures_balance_${code}`),
      keep(spotBalance, this.balances.spot, `quorvel_cached_spot_balance_${code}`),
      available !== null && available >= 0 ? available : this.balances.available,
      f ? f.multi_assets_margin ?? f.multiAssetsMargin ?? null : this.balances.multiAssetsMargin,
      f ? f.quote_balances ?? f.quoteBalances ?? null : this.balances.quoteBalances,
    );
  }

  async updateRsi(): Promise<void> {
    const { page, bridge, store, pageEvent } = this.deps;
    if (!page.isSignedIn()) return;
    const values: number[] = [];
    for (const symbol of ["BTCUSDT", "ETHUSDT"]) {
      if (!this.deps.gate.checkBanBeforeApiCall()) return;
      let klines: unknown = [];
      try {
        await this.deps.limiter.recordCall("get_binance_klines");
        klines = await bridge.invoke("get_binance_klines", { symbol, interval: "1h", limit: 100 });
      } catch (reason) {
        const text = errorText(reason);
        this.deps.examine?.(text, "get_binance_klines");
        if (/banned|-1003|BAN/.test(text)) return;
        klines = [];
      }
      values.push(relativeStrength(closesOf(klines)));
    }
    const [btcRsi, ethRsi] = values;
    store.setItem("btc_rsi_value", String(btcRsi));
    store.setItem("eth_rsi_value", String(ethRsi));
    pageEvent("rsiUpdated", { btcRsi, ethRsi });
  }

  private async refreshPositions(): Promise<void> {
    const { page, bridge, store, pageEvent } = this.deps;
    if (this.deps.accountStreamUp()) return;
    let positions: unknown[] = [];
    if (page.isPaperMode() && this.deps.paper) {
      positions = this.deps.paper.getPositions();
    } else {
      if (!this.deps.gate.checkBanBeforeApiCall()) return;
      try {
        await this.deps.limiter.recordCall("get_futures_positions");
        const marketType = page.marketType();
        const answer = await bridge.invoke("get_futures_positions", { userCode: page.userCode(), marketType, market_type: marketType });
        positions = Array.isArray(answer) ? answer : [];
      } catch (reason) {
        this.deps.examine?.(errorText(reason), "get_futures_positions");
        console.warn(`[Background] positions read failed: ${errorText(reason)}`);
        return;
      }
    }
    if (page.operatingMode() !== "VDS") {
      const map: Record<string, { long_qty: number; short_qty: number }> = {};
      for (const raw of positions) {
        if (!raw || typeof raw !== "object") continue;
        const p = raw as Record<string, unknown>;
        const symbol = typeof p.symbol === "string" ? p.symbol : "";
        if (!symbol) continue;
        const entry = (map[symbol] ??= { long_qty: 0, short_qty: 0 });
        // The program answers one record per symbol with both legs; the exchange's own form
        // has one record per leg with a signed amount.
        if (p.long_qty !== undefined || p.short_qty !== undefined) {
          entry.long_qty += Math.abs(num(p.long_qty) ?? 0);
          entry.short_qty += Math.abs(num(p.short_qty) ?? 0);
          continue;
        }
        const amount = num(p.positionAmt) ?? num(p.positionAmount) ?? num(p.position_amt) ?? 0;
        const side = String(p.positionSide ?? "BOTH").toUpperCase();
        if (side === "LONG" || (side === "BOTH" && amount > 0)) {
          entry.long_qty += Math.abs(amount);
        } else if (side === "SHORT" || (side === "BOTH" && amount < 0)) {
          entry.short_qty += Math.abs(amount);
        }
      }
      for (const [symbol, q] of Object.entries(map)) {
        store.setItem(`${symbol}_long_position`, String(q.long_qty));
        store.setItem(`${symbol}_short_position`, String(q.short_qty));
        for (const name of new Set([symbol, normalSymbol(symbol), baseOf(symbol)])) {
          store.setItem(`${name}_long_qty`, String(q.long_qty));
          store.setItem(`${name}_short_qty`, String(q.short_qty));
          store.setItem(`${name}_net_position`, String(q.long_qty - q.short_qty));
        }
      }
      store.setItem("futures_positions_map", JSON.stringify(map));
      store.setItem("futures_positions_snapshot", JSON.stringify(positions));
    }
    pageEvent("positions-updated", positions);
  }

  private take(futures: number, spot: number, available: number | null, multi: unknown, quotes: unknown): void {
    this.balances = { futures, spot, total: futures + spot, available, multiAssetsMargin: multi, quoteBalances: quotes };
    this.deps.onBalances?.(this.balances);
  }

  private checkErrorPage(text: string): void {
    const lower = text.toLowerCase();
    const page = this.deps.errorPageAddress?.toLowerCase();
    if (lower.includes("binance api html") || lower.includes("<!doctype html") || (page && lower.includes(page))) {
      this.errorCooldownUntil = this.deps.clock.now() + ERROR_COOLDOWN_MS;
    }
  }
}
