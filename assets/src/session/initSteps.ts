// The five start-up steps that the launcher drives through the bridge. Each resolves to the
// status text the launcher shows; only the remote core check of step 1 can reject.
import { errorText } from "../bridge";
import { startupTextsInTurkish } from "../i18n/main";
import { pageTimers, sleep, type Timers } from "./timers";

export const ENGINE_STATUS_TRIES = 8;
export const ENGINE_STATUS_GAP_MS = 600;
export const DEFAULT_KLINE_SYMBOLS = ["BTCUSDT", "ETHUSDT", "ATOMUSDT", "SOLUSDT"] as const;
export const MAX_KLINE_SYMBOLS = 6;
export const DEFAULT_ASSET_COUNT = 6;

export interface InitPorts {
  local: Storage;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  timers?: Timers;
  pageUserCode(): string;
  pageDeviceId(): string;
  /** The open-order reconciliation with the exchange. */
  reconcileOrders(): Promise<void>;
  /** Reads the open orders afresh into the page; resolves to them. */
  reloadOpenOrders(): Promise<unknown[]>;
  setOpenOrders(orders: unknown[]): void;
  corePost(path: string, body?: unknown): Promise<unknown>;
  cloudGet(pathAndQuery: string): Promise<unknown>;
  /** The user's tracked assets; resolves to the checked futures symbols. */
  loadTrackedAssets(): Promise<string[]>;
  gridSymbols(): string[];
  startAutoRefresh(): void;
  refreshFilledStats(): Promise<void>;
  refreshControlStats(): Promise<void>;
  loadKlines(symbol: string, interval: string): Promise<void>;
  warmFuturesPrices(): Promise<void>;
  raisePageEvent(name: string): void;
  cloudHeartbeat(status: "RUNNING" | "STOPPED", hostType: string): Promise<void>;
  log(text: string): void;
}

function labelOf(mode: string): string {
  return mode === "PI" ? "Raspberry Pi" : "VDS";
}

/** " ($1234.50)" when a balance was read, else empty. */
export function balanceSuffix(balance: number | null): string {
  return balance === null || !Number.isFinite(balance) ? "" : ` ($${balance.toFixed(2)})`;
}

async function quietly(p: InitPorts, what: string, work: () => Promise<unknown> | unknown): Promise<void> {
  try {
    await work();
  } catch (reason) {
    p.log(`[Startup] ${what} failed: ${errorText(reason)}`);
  }
}

function stamp(p: InitPorts, ...keys: string[]): void {
  const now = String((p.timers ?? pageTimers).now());
  for (const key of keys) p.local.setItem(key, now);
}

function balanceFrom(answer: unknown): number | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const n = Number(a.total_margin_balance ?? a.marginBalance);
  return Number.isFinite(n) && n > 0 ? n : null;
}

function pulled(answer: unknown): Record<string, unknown> {
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return (a.data && typeof a.data === "object" ? a.data : a) as Record<string, unknown>;
}

async function local(p: InitPorts, step: number, tr: boolean, userCode: string): Promise<string> {
  switch (step) {
    case 1: {
      await quietly(p, "order reconciliation", async () => {
        try { await p.reconcileOrders(); } catch { await p.reloadOpenOrders(); }
      });
      await quietly(p, "missing-order check", () => p.corePost("/api/missing-orders/run"));
      let n = 0;
      await quietly(p, "open orders", async () => { n = (await p.reloadOpenOrders()).length; });
      stamp(p, "startup_step1_missing_completed");
      return tr ? `Binance Eşitlendi (${n} Açık Emir)` : `Binance Synced (${n} Orders)`;
    }
    case 2: {
      let n = DEFAULT_ASSET_COUNT;
      await quietly(p, "tracked assets", async () => {
        const checked = await p.loadTrackedAssets();
        n = checked.length > 0 ? checked.length : DEFAULT_ASSET_COUNT;
      });
      await quietly(p, "background refresh", () => p.startAutoRefresh());
      await quietly(p, "filled-order statistics", () => p.refreshFilledStats());
      stamp(p, "startup_step2_stats_completed");
      return tr ? `${n} Varlık & Geçmiş Emirler Hazır` : `${n} Assets & History Ready`;
    }
    case 3: {
      const grid = [...new Set(p.gridSymbols())].slice(0, MAX_KLINE_SYMBOLS);
      const symbols = grid.length > 0 ? grid : [...DEFAULT_KLINE_SYMBOLS];
      await Promise.all(symbols.map((s) => quietly(p, `klines of ${s}`, () => p.loadKlines(s, "1m"))));
      stamp(p, "freshness_last_updated", "startup_step3_freshness_completed");
      return tr ? "Piyasa Fiyatları ve Grafikler Hazır" : "Prices & Charts Ready";
    }
    case 4: {
      await quietly(p, "control-panel statistics", () => p.refreshControlStats());
      let balance: number | null = null;
      await quietly(p, "balance", async () => {
        balance = balanceFrom(await p.invoke("get_futures_account_balance_summary", { userCode }));
      });
      p.local.setItem("quorvel_operating_mode", "LOCAL");
      stamp(p, "timer2_last_cycle_completed", "filled_stats_last_updated", "startup_step4_sync_completed");
      return (tr ? "İstatistikler & Bakiye Senkron" : "Stats & Balance Synced") + balanceSuffix(balance);
    }
    case 5: {
      await quietly(p, "wake lock", () => p.invoke("enable_wake_lock"));
      p.raisePageEvent("quorvel:trigger-occasion-scan");
      await quietly(p, "cloud heartbeat", () => p.cloudHeartbeat("RUNNING", "LOCAL"));
      p.local.setItem("startup_process_completed", "true");
      stamp(p, "occasion_scan_last_completed");
      return tr ? "Servis Aktif (PC Uyanık)" : "Service Live (Awake)";
    }
  }
  return "OK";
}

async function remote(p: InitPorts, mode: string, step: number, tr: boolean, userCode: string, deviceId: string): Promise<string> {
  const label = labelOf(mode);
  const timers = p.timers ?? pageTimers;
  const pull = () => p.cloudGet(`/api/sync?op=pull&deviceId=${encodeURIComponent(deviceId)}&_t=${timers.now()}`);
  switch (step) {
    case 1: {
      const started = timers.now();
      for (let attempt = 1; attempt <= ENGINE_STATUS_TRIES; attempt++) {
        let online = false;
        try {
          const a = (await p.cloudGet(`/api/sync?op=engineStatus&userCode=${encodeURIComponent(userCode)}`
            + `&hostType=${encodeURIComponent(mode)}&_t=${timers.now()}`)) as Record<string, unknown> | null;
          online = Boolean(a && (a.isOnline === true || a.is_online === true || a.active === true));
        } catch (reason) {
          p.log(`[Startup] engine status: ${errorText(reason)}`);
        }
        if (online) {
          stamp(p, "startup_step1_missing_completed");
          const ms = Math.max(15, timers.now() - started);
          return tr ? `${label} Doğrulandı (${ms}ms)` : `${label} Verified (${ms}ms)`;
        }
        await sleep(timers, ENGINE_STATUS_GAP_MS);
      }
      throw new Error(tr ? `Uzak ${label} sunucusundaki quorvel-core servisine ulaşılamadı.` : `Failed to connect to remote ${label} service.`);
    }
    case 2: {
      let n = 0;
      await quietly(p, "device state", async () => {
        const orders = pulled(await pull()).orders;
        if (Array.isArray(orders)) { p.setOpenOrders(orders); n = orders.length; }
      });
      stamp(p, "startup_step2_stats_completed");
      if (!tr) return "Grid Orders Synced";
      return n > 0 ? `${n} Grid Emri Eşitlendi` : "Grid Emirleri Eşitlendi";
    }
    case 3: {
      await quietly(p, "futures prices", () => p.warmFuturesPrices());
      await Promise.all(DEFAULT_KLINE_SYMBOLS.map((s) => quietly(p, `klines of ${s}`, () => p.loadKlines(s, "1m"))));
      stamp(p, "freshness_last_updated", "startup_step3_freshness_completed");
      return tr ? "Tazelik Parametreleri Tamam" : "Freshness Synced";
    }
    case 4: {
      let balance: number | null = null;
      await quietly(p, "device state", async () => {
        const d = pulled(await pull());
        const mini = (d.miniState && typeof d.miniState === "object" ? d.miniState : {}) as Record<string, unknown>;
        const n = Number(d.balance ?? mini.totalBalance);
        if (d.balance !== undefined || mini.totalBalance !== undefined) balance = Number.isFinite(n) ? n : null;
      });
      p.local.setItem("quorvel_operating_mode", mode);
      stamp(p, "filled_stats_last_updated", "startup_step4_sync_completed");
      return (tr ? `${label} İstatistikleri Alındı` : `${label} Stats Synced`) + balanceSuffix(balance);
    }
    case 5: {
      await quietly(p, "cloud heartbeat", () => p.cloudHeartbeat("RUNNING", mode));
      p.local.setItem("startup_process_completed", "true");
      return tr ? `7/24 Kesintisiz ${label} Aktif` : `7/24 ${label} Live`;
    }
  }
  return "OK";
}

export async function executeInitializationStep(p: InitPorts, mode: string, step: number,
                                                userCode?: string, deviceId?: string): Promise<string> {
  const user = (userCode || p.pageUserCode()).toUpperCase();
  const device = deviceId || p.pageDeviceId();
  const tr = startupTextsInTurkish(p.local);
  if (mode === "LOCAL") return local(p, step, tr, user);
  if (mode === "VDS" || mode === "PI") return remote(p, mode, step, tr, user, device);
  return "OK";
}
