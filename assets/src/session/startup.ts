// The page's own start-up after a sign-in through its dialog (the launcher runs the steps
// itself otherwise): five steps with their marks, watched every second, closing when the
// first four are done.
import { signal } from "@preact/signals";
import { errorText } from "../bridge";
import { pageTimers, sleep, withTimeLimit, type Timers } from "./timers";

export const STARTUP_TEXT = {
  title: "System Initialization",
  subtitle: "Please wait while we prepare your workspace...",
  pausedTitle: "System Paused - IP BAN",
  pausedSubtitle: "Initialization paused due to Binance IP Ban. Waiting for ban to expire...",
  steps: [
    "Checking & Completing Missing Orders...",
    "Initializing Filled Orders Data...",
    "Calculating Freshness Updates...",
    "Syncing Control Panel Statistics...",
    "Running Occasion Signal Scan (Background)...",
  ],
  slowEn: "Startup steps took longer than expected. You can check network connection or skip this step.",
  slowTr: "Başlatma adımları beklenenden uzun sürdü. Ağ bağlantınızı kontrol edebilir veya adımı atlayabilirsiniz.",
  done: "System initialization completed successfully.",
  skipped: "System initialization skipped manually. Background services started.",
  failed: "Failed during system initialization.",
} as const;

export const STEP_MARKS = [
  "startup_step1_missing_completed", "startup_step2_stats_completed", "startup_step3_freshness_completed",
  "startup_step4_sync_completed",
] as const;
export const STEP_ACTIVITY = [
  "missing_order_last_updated", "filled_stats_last_updated", "freshness_last_updated", "timer2_last_cycle_completed",
] as const;
export const MISSING_CHECK_LIMIT_MS = 5000;
export const STATS_LIMIT_MS = 15_000;
export const STEP_PAUSE_MS = 600;
export const WATCH_INTERVAL_MS = 1000;
export const CLOSE_DELAY_MS = 2500;
export const SLOW_AFTER_MS = 45_000;

export interface StartupPorts {
  local: Storage;
  timers?: Timers;
  loadGridSessions(): Promise<void>;
  loadTrackedAssets(): Promise<void>;
  reconcileOrders(): Promise<void>;
  reloadOpenOrders(): Promise<void>;
  corePost(path: string): Promise<unknown>;
  /** Runs the page's missing-order check; resolves when `missingOrderCheckCompleted` is raised. */
  missingOrderCheck(): Promise<void>;
  startAutoRefresh(): void;
  refreshFilledStats(): Promise<void>;
  refreshControlStats(): Promise<void>;
  raise(event: string, detail?: unknown): void;
  banActive(): boolean;
  /** The symbols the market stream follows once the first four steps are done. */
  streamSymbols(): string[];
  connectMarketStream(symbols: string[]): Promise<void>;
  setAlgoActive(on: boolean): void;
  eventLog(type: "success" | "info" | "error", message: string): void;
  log(text: string): void;
}

export interface StartupState {
  open: boolean;
  done: boolean[];
  paused: boolean;
  slow: boolean;
  error: string | null;
}

/** Whether the page runs its own start-up after its own sign-in. */
export function needsOwnStartup(local: Storage): boolean {
  return local.getItem("startup_process_completed") !== "true" && local.getItem("quorvel_active_controller") !== "DESKTOP";
}

export function slowText(local: Storage, settingsLanguage?: string): string {
  const lang = (settingsLanguage || local.getItem("quorvel_lang") || "").toUpperCase();
  return lang === "TR" || lang === "" ? STARTUP_TEXT.slowTr : STARTUP_TEXT.slowEn;
}

export class StartupSequence {
  readonly state = signal<StartupState>({ open: false, done: [false, false, false, false, false], paused: false, slow: false, error: null });
  private readonly timers: Timers;
  private started = 0;
  private watch: unknown;
  private slowTimer: unknown;
  private closing = false;
  private scanRaised = false;

  constructor(private readonly p: StartupPorts) {
    this.timers = p.timers ?? pageTimers;
  }

  private patch(change: Partial<StartupState>) {
    this.state.value = { ...this.state.value, ...change };
  }

  private stamp(key: string) {
    this.p.local.setItem(key, String(this.timers.now()));
  }

  private fresh(key: string): boolean {
    const v = Number(this.p.local.getItem(key));
    return this.p.local.getItem(key) !== null && Number.isFinite(v) && v >= this.started - WATCH_INTERVAL_MS;
  }

  private raiseScanOnce() {
    if (this.scanRaised) return;
    this.scanRaised = true;
    this.p.raise("quorvel:trigger-occasion-scan");
  }

  /** Checks the marks and stamps; closes once steps 1 to 4 are done. */
  poll(): void {
    const s = this.state.value;
    if (!s.open) return;
    const done = s.done.map((d, i) => d || (i < 4 ? this.fresh(STEP_MARKS[i]!) || this.fresh(STEP_ACTIVITY[i]!) : false));
    if (done.slice(0, 4).every(Boolean) && this.fresh("occasion_scan_last_completed")) done[4] = true;
    this.patch({ done, paused: this.p.banActive() });
    if (!this.closing && done.slice(0, 4).every(Boolean)) {
      this.closing = true;
      void this.p.connectMarketStream(this.p.streamSymbols()).catch((reason) => this.p.log(`[Startup] stream: ${errorText(reason)}`));
      this.timers.setTimeout(() => this.finish(STARTUP_TEXT.done), CLOSE_DELAY_MS);
    }
  }

  private finish(logText: string | null) {
    if (!this.state.value.open) return;
    this.stopTimers();
    this.patch({ open: false });
    this.p.setAlgoActive(true);
    this.p.raise("algoActivationFinished", { algoActive: true });
    this.p.raise("triggerMissingOrderCheck");
    if (logText) this.p.eventLog("success", logText);
  }

  private stopTimers() {
    this.timers.clearInterval(this.watch);
    this.timers.clearTimeout(this.slowTimer);
  }

  /** Opens the dialog and runs the steps; resolves when the steps have run (not when it closes). */
  async run(): Promise<void> {
    const { p } = this;
    this.started = this.timers.now();
    this.closing = false;
    this.scanRaised = false;
    this.patch({ open: true, done: [false, false, false, false, false], slow: false, error: null, paused: p.banActive() });
    this.watch = this.timers.setInterval(() => this.poll(), WATCH_INTERVAL_MS);
    this.slowTimer = this.timers.setTimeout(() => { if (this.state.value.open) this.patch({ slow: true }); }, SLOW_AFTER_MS);
    try {
      for (const key of [...STEP_MARKS, "occasion_scan_last_completed"]) p.local.removeItem(key);
      await Promise.all([p.loadGridSessions().catch(() => {}), p.loadTrackedAssets().catch(() => {})]);
      try { await p.reconcileOrders(); } catch { await p.reloadOpenOrders().catch(() => {}); }

      p.corePost("/api/missing-orders/run").then(
        (answer) => p.log(`[Startup] missing orders: ${JSON.stringify(answer)}`),
        (reason) => p.log(`[Startup] missing orders: ${errorText(reason)}`));
      await withTimeLimit(this.timers, p.missingOrderCheck(), MISSING_CHECK_LIMIT_MS, "missing-order check: no answer in 5 s")
        .catch((reason) => p.log(`[Startup] ${errorText(reason)}`));
      this.stamp(STEP_MARKS[0]);
      await sleep(this.timers, STEP_PAUSE_MS);

      const stats = (async () => { p.startAutoRefresh(); await p.refreshFilledStats(); })();
      await withTimeLimit(this.timers, stats, STATS_LIMIT_MS, "statistics: no answer in 15 s")
        .catch((reason) => p.log(`[Startup] ${errorText(reason)}`));
      this.stamp(STEP_MARKS[1]);
      await sleep(this.timers, STEP_PAUSE_MS);

      this.stamp(STEP_MARKS[2]);
      await sleep(this.timers, STEP_PAUSE_MS);

      await p.refreshControlStats().catch((reason) => p.log(`[Startup] control stats: ${errorText(reason)}`));
      this.stamp(STEP_MARKS[3]);
      await sleep(this.timers, STEP_PAUSE_MS);

      this.raiseScanOnce();
      this.poll();
    } catch (reason) {
      p.log(`[Startup] ${errorText(reason)}`);
      this.patch({ error: STARTUP_TEXT.failed });
    }
  }

  /** The skip button: accepted only once steps 1 to 4 are done. */
  skip(): boolean {
    if (!this.state.value.done.slice(0, 4).every(Boolean)) return false;
    this.raiseScanOnce();
    this.finish(null);
    return true;
  }

  /** The emergency skip: marks the four steps done now and starts the background work. */
  emergencySkip(): void {
    for (const key of STEP_MARKS) this.stamp(key);
    this.finish(null);
    this.p.startAutoRefresh();
    this.p.eventLog("info", STARTUP_TEXT.skipped);
  }

  /** The desktop took control from the launcher (`SWITCH_TO_DESKTOP`). */
  close(): void {
    this.stopTimers();
    this.patch({ open: false });
  }
}
