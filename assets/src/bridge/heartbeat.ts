// The main interface's heartbeats: to the program's interface watchdog (ui_heartbeat), to the
// cloud while the core runs on this machine, and the lag check that notices a resume from
// sleep. The periodic ticks run in a dedicated worker where there is one, so a page in the
// background is not throttled into looking dead.

/** Starts a periodic tick; returns the function that stops it. */
export type TickSource = (periodMs: number, tick: () => void) => () => void;

export interface TimerHost {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

/** An ordinary interval. */
export function intervalTicker(timers: TimerHost = globalThis as unknown as TimerHost): TickSource {
  return (ms, tick) => {
    const id = timers.setInterval(tick, ms);
    return () => timers.clearInterval(id);
  };
}

// The worker only counts; the page does the work on its own event loop.
const TICK_WORKER_SOURCE = "let t=null;onmessage=(e)=>{if(t!==null)clearInterval(t);t=e.data>0?setInterval(()=>postMessage(0),e.data):null;};";

export interface WorkerEnv {
  Worker?: new (url: string) => { postMessage(m: unknown): void; terminate(): void; onmessage: ((e: unknown) => void) | null };
  Blob?: typeof Blob;
  URL?: { createObjectURL(b: Blob): string; revokeObjectURL(u: string): void };
}

/** A tick from a dedicated worker; an ordinary interval when workers are unavailable. */
export function workerTicker(env: WorkerEnv = globalThis as WorkerEnv, fallback: TickSource = intervalTicker()): TickSource {
  return (ms, tick) => {
    if (!env.Worker || !env.Blob || !env.URL) return fallback(ms, tick);
    let worker: InstanceType<NonNullable<WorkerEnv["Worker"]>>;
    let url = "";
    try {
      url = env.URL.createObjectURL(new env.Blob([TICK_WORKER_SOURCE], { type: "text/javascript" }));
      worker = new env.Worker(url);
    } catch {
      if (url) env.URL.revokeObjectURL(url);
      return fallback(ms, tick);
    }
    worker.onmessage = () => tick();
    worker.postMessage(ms);
    return () => {
      worker.onmessage = null;
      worker.terminate();
      env.URL!.revokeObjectURL(url);
    };
  };
}

export const APP_HEARTBEAT_MS = 10_000;
export const CLOUD_HEARTBEAT_MS = 25_000;
export const LAG_CHECK_MS = 1000;
export const LAG_LIMIT_MS = 90_000;
export const LAG_EVENT_GAP_MS = 600_000;
export const AUTO_REFRESH_CHARTS_EVENT = "quorvel:auto-refresh-charts";

export interface HeartbeatPage {
  visibilityState?: string;
  hasFocus?(): boolean;
}

export interface HeartbeatWindow {
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
  __quorvelEarlyHeartbeat?: unknown;
  clearInterval?(id: unknown): void;
}

export function appHeartbeatArgs(now: number, doc: HeartbeatPage | undefined) {
  let hasFocus = false;
  try {
    hasFocus = typeof doc?.hasFocus === "function" ? doc.hasFocus() : false;
  } catch {
    hasFocus = false;
  }
  return { timestampMs: now, visibilityState: doc?.visibilityState ?? "unknown", hasFocus };
}

/**
 * The application's heartbeat to the program: stops the early page's timer, then beats at
 * once, on every tick, and on focus, blur and visibility changes. Failures are ignored.
 */
export function startAppHeartbeat(opts: {
  send(args: ReturnType<typeof appHeartbeatArgs>): Promise<unknown>;
  doc: HeartbeatPage & { addEventListener?(t: string, fn: () => void): void; removeEventListener?(t: string, fn: () => void): void };
  win: HeartbeatWindow;
  ticker: TickSource;
  now(): number;
}): () => void {
  const { win, doc } = opts;
  if (win.__quorvelEarlyHeartbeat !== undefined) {
    win.clearInterval?.(win.__quorvelEarlyHeartbeat);
    delete win.__quorvelEarlyHeartbeat;
  }
  const beat = () => {
    opts.send(appHeartbeatArgs(opts.now(), doc)).catch(() => {});
  };
  beat();
  const stopTick = opts.ticker(APP_HEARTBEAT_MS, beat);
  win.addEventListener("focus", beat);
  win.addEventListener("blur", beat);
  doc.addEventListener?.("visibilitychange", beat);
  return () => {
    stopTick();
    win.removeEventListener("focus", beat);
    win.removeEventListener("blur", beat);
    doc.removeEventListener?.("visibilitychange", beat);
  };
}

/**
 * The cloud heartbeat: while the core runs on this machine (mode LOCAL or unset) and the page
 * is not the management hub, a bodiless POST every 25 s, only with a known user.
 */
export function startCloudHeartbeat(opts: {
  ticker: TickSource;
  operatingMode(): string | null;
  isManagementHub(): boolean;
  userCode(): string | undefined;
  deviceId(): string | undefined;
  post(userCode: string, deviceId: string): Promise<unknown>;
}): () => void {
  return opts.ticker(CLOUD_HEARTBEAT_MS, () => {
    const mode = opts.operatingMode();
    if ((mode && mode !== "LOCAL") || opts.isManagementHub()) return;
    const user = opts.userCode();
    if (!user) return;
    opts.post(user, opts.deviceId() ?? "").catch(() => {});
  });
}

/**
 * Notices the system resuming from sleep: a 1 s tick that comes over 90 s late while the page
 * is visible and focused raises the charts' refresh event (at most once per 10 minutes)
 * instead of reloading the page.
 */
export function startLagCheck(opts: {
  ticker: TickSource;
  now(): number;
  visibleAndFocused(): boolean;
  raise(): void;
}): () => void {
  let last = opts.now();
  let lastRaised = -Infinity;
  return opts.ticker(LAG_CHECK_MS, () => {
    const now = opts.now();
    const late = now - last - LAG_CHECK_MS;
    last = now;
    if (late > LAG_LIMIT_MS && opts.visibleAndFocused() && now - lastRaised > LAG_EVENT_GAP_MS) {
      lastRaised = now;
      opts.raise();
    }
  });
}
