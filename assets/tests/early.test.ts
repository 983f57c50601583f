import { describe, expect, it } from "vitest";
import {
  clearCacheKeys, handlePageError, heartbeatArgs, isQuotaError, RELOAD_DELAY_MS, sendEarlyHeartbeat,
  type ErrorGuardEnv,
} from "../src/early";
import { FakeHost, flush } from "./fake-host";
import { ManualTimers } from "./scheduler";

class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() { return this.items.size; }
  clear() { this.items.clear(); }
  getItem(key: string) { return this.items.get(key) ?? null; }
  key(index: number) { return [...this.items.keys()][index] ?? null; }
  removeItem(key: string) { this.items.delete(key); }
  setItem(key: string, value: string) { this.items.set(key, value); }
  keys() { return [...this.items.keys()].sort(); }
}

describe("quota errors", () => {
  it.each([
    ["QuotaExceededError: the quota has been exceeded", undefined, true],
    ["Uncaught", new Error("Failed to execute 'setItem': exceeded the quota"), true],
    ["Uncaught", "QuotaExceededError", true],
    ["TypeError: x is undefined", new TypeError("x is undefined"), false],
    [undefined, null, false],
  ])("%s / %s → %s", (message, error, expected) => {
    expect(isQuotaError(message, error)).toBe(expected);
  });
});

function guardEnv(storage: MemoryStorage | undefined, rootHasChildren: boolean) {
  const timers = new ManualTimers();
  const out = { reloads: 0, warnings: [] as string[], errors: [] as string[], timers };
  const env: ErrorGuardEnv = {
    storage,
    rootHasChildren: () => rootHasChildren,
    reload: () => { out.reloads++; },
    setTimeout: timers.setTimeout,
    warn: (t) => out.warnings.push(t),
    error: (t) => out.errors.push(t),
  };
  return { env, out };
}

describe("page error guard", () => {
  it("on a full store removes exactly the cache keys and suppresses the error", () => {
    const storage = new MemoryStorage();
    for (const key of ["tooltip_cached_data", "klines_BTCUSDT_1m", "futures_orders_data", "asset_percentages_v2",
                       "price_calculation_logs", "quorvel_opportunity_notifications_log", "auth_user", "language",
                       "klines"]) {
      storage.setItem(key, "x");
    }
    const { env, out } = guardEnv(storage, false);
    expect(handlePageError("QuotaExceededError", undefined, env)).toBe(true);
    expect(storage.keys()).toEqual(["auth_user", "klines", "language"]);
    expect(out.warnings).toHaveLength(1);
    out.timers.advance(RELOAD_DELAY_MS);
    expect(out.reloads).toBe(0);
  });

  it.each([
    [false, 1],
    [true, 0],
  ])("on another error with children in #root = %s reloads %d time(s) after 3 s", (hasChildren, reloads) => {
    const { env, out } = guardEnv(new MemoryStorage(), hasChildren);
    expect(handlePageError("TypeError: boom", new TypeError("boom"), env)).toBe(false);
    expect(out.errors).toEqual(["⚠️ Global JS Error: TypeError: boom"]);
    out.timers.advance(RELOAD_DELAY_MS - 1);
    expect(out.reloads).toBe(0);
    out.timers.advance(1);
    expect(out.reloads).toBe(reloads);
  });

  it("copes with a page that has no usable storage", () => {
    const { env } = guardEnv(undefined, true);
    expect(handlePageError("quota exceeded", undefined, env)).toBe(true);
  });

  it("clearCacheKeys removes keys that sit next to each other", () => {
    const storage = new MemoryStorage();
    storage.setItem("klines_a", "1");
    storage.setItem("klines_b", "1");
    storage.setItem("keep", "1");
    expect(clearCacheKeys(storage).sort()).toEqual(["klines_a", "klines_b"]);
    expect(storage.keys()).toEqual(["keep"]);
  });
});

describe("early heartbeat", () => {
  it.each([
    [{ visibilityState: "hidden", hasFocus: () => false }, "hidden", false],
    [{}, "visible", true],
    [undefined, "visible", true],
  ])("arguments for %o", (doc, visibility, focus) => {
    expect(heartbeatArgs(1765990000123, doc)).toEqual({
      timestampMs: 1765990000123, timestamp: 1765990000123, visibilityState: visibility, hasFocus: focus,
    });
  });

  it("calls ui_heartbeat through the bridge and swallows its failure", async () => {
    const host = new FakeHost({ ui_heartbeat: { reject: "not ready" } });
    sendEarlyHeartbeat(5, { visibilityState: "visible", hasFocus: () => true }, { quorvel: host });
    await flush();
    expect(host.calls).toEqual([{ name: "ui_heartbeat",
      args: { timestampMs: 5, timestamp: 5, visibilityState: "visible", hasFocus: true } }]);
  });

  it("does nothing without the bridge", () => {
    expect(() => sendEarlyHeartbeat(5, undefined, {})).not.toThrow();
  });
});
