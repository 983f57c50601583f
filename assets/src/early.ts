// What the main page runs before its bundle: a last-resort error handler and an early
// heartbeat, so the program's interface watchdog sees a live page while the bundle loads.

import { bridgePresent, invoke } from "./bridge";

// Local-storage keys that hold caches; removing them is how the page recovers from a full store.
export const CACHE_KEY_PARTS = [
  "tooltip_cached_data",
  "klines_",
  "futures_orders_data",
  "asset_percentages",
  "price_calculation_logs",
  "quorvel_opportunity_notifications_log",
] as const;

export const RELOAD_DELAY_MS = 3000;
export const EARLY_HEARTBEAT_MS = 3000;

export function isQuotaError(message: string | undefined, error: unknown): boolean {
  const errorString = error === undefined || error === null ? "" : String(error);
  return /[Qq]uota/.test(message ?? "") || /[Qq]uota/.test(errorString);
}

/** Removes every cache key; returns the keys removed. */
export function clearCacheKeys(storage: Storage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && CACHE_KEY_PARTS.some((part) => key.includes(part))) keys.push(key);
  }
  for (const key of keys) storage.removeItem(key);
  return keys;
}

export interface ErrorGuardEnv {
  storage: Storage | undefined;
  rootHasChildren(): boolean;
  reload(): void;
  setTimeout(fn: () => void, ms: number): unknown;
  warn(text: string): void;
  error(text: string): void;
}

/** Handles one page error; true when the error was taken care of and must be suppressed. */
export function handlePageError(message: string | undefined, error: unknown, env: ErrorGuardEnv): boolean {
  if (isQuotaError(message, error)) {
    const removed = env.storage ? clearCacheKeys(env.storage) : [];
    env.warn(`[EarlyGuard] storage full: removed ${removed.length} cached keys`);
    return true;
  }
  env.error(`⚠️ Global JS Error: ${message ?? String(error)}`);
  if (!env.rootHasChildren()) env.setTimeout(() => env.reload(), RELOAD_DELAY_MS);
  return false;
}

export interface HeartbeatDoc {
  visibilityState?: string;
  hasFocus?: () => boolean;
}

export function heartbeatArgs(now: number, doc: HeartbeatDoc | undefined): Record<string, unknown> {
  return {
    timestampMs: now,
    timestamp: now,
    visibilityState: doc?.visibilityState ?? "visible",
    hasFocus: typeof doc?.hasFocus === "function" ? doc.hasFocus() : true,
  };
}

/** One early heartbeat: only when the bridge is there; a failure is ignored. */
export function sendEarlyHeartbeat(now: number, doc: HeartbeatDoc | undefined,
                                   source?: Parameters<typeof invoke>[2]): void {
  if (!bridgePresent(source)) return;
  invoke("ui_heartbeat", heartbeatArgs(now, doc), source).catch(() => {});
}

declare global {
  interface Window {
    // The early heartbeat's interval; the main bundle clears it when it takes over.
    __quorvelEarlyHeartbeat?: number;
  }
}

export function installEarlyScripts(win: Window): void {
  win.addEventListener("error", (event: ErrorEvent) => {
    const handled = handlePageError(event.message, event.error, {
      storage: (() => { try { return win.localStorage; } catch { return undefined; } })(),
      rootHasChildren: () => (win.document.getElementById("root")?.childElementCount ?? 0) > 0,
      reload: () => win.location.reload(),
      setTimeout: (fn, ms) => win.setTimeout(fn, ms),
      warn: (text) => console.warn(text),
      error: (text) => console.error(text),
    });
    if (handled) event.preventDefault();
  });
  const beat = () => sendEarlyHeartbeat(Date.now(), win.document, win);
  beat();
  win.__quorvelEarlyHeartbeat = win.setInterval(beat, EARLY_HEARTBEAT_MS);
}
