import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CLOSE_DELAY_MS, MISSING_CHECK_LIMIT_MS, needsOwnStartup, SLOW_AFTER_MS, slowText, STARTUP_TEXT, StartupSequence,
  STEP_PAUSE_MS, type StartupPorts,
} from "../src/session/startup";
import { MemoryStorage } from "./memory-storage";

function setup(over: Partial<StartupPorts> = {}, local = new MemoryStorage()) {
  const events: string[] = [];
  const raised: Array<[string, unknown]> = [];
  const logs: Array<[string, string]> = [];
  let algo = false;
  const p: StartupPorts = {
    local,
    loadGridSessions: async () => { events.push("grid"); },
    loadTrackedAssets: async () => { events.push("assets"); },
    reconcileOrders: async () => { events.push("reconcile"); },
    reloadOpenOrders: async () => { events.push("reload"); },
    corePost: async (path) => { events.push(`core ${path}`); return { ok: true }; },
    missingOrderCheck: async () => { events.push("missing check"); },
    startAutoRefresh: () => { events.push("auto refresh"); },
    refreshFilledStats: async () => { events.push("filled stats"); },
    refreshControlStats: async () => { events.push("control stats"); },
    raise: (event, detail) => raised.push([event, detail]),
    banActive: () => false,
    streamSymbols: () => ["BTCUSDT", "ETHUSDT", "USDTTRY"],
    connectMarketStream: async (symbols) => { events.push(`stream ${symbols.join(",")}`); },
    setAlgoActive: (on) => { algo = on; },
    eventLog: (type, message) => logs.push([type, message]),
    log: () => {},
    ...over,
  };
  const seq = new StartupSequence(p);
  return { seq, events, raised, logs, local, algo: () => algo };
}

describe("the page's own start-up", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(100_000); });
  afterEach(() => { vi.useRealTimers(); });

  it("runs the steps in order with their pauses, then closes 2.5 s after steps 1 to 4 and switches the algorithm on", async () => {
    const local = new MemoryStorage({ startup_step1_missing_completed: "1", occasion_scan_last_completed: "1" });
    const t = setup({}, local);
    const run = t.seq.run();
    expect(t.seq.state.value.open).toBe(true);
    expect(local.getItem("startup_step1_missing_completed")).toBeNull();   // old marks removed
    await vi.advanceTimersByTimeAsync(STEP_PAUSE_MS * 4);
    await run;
    expect(t.events).toEqual([
      "grid", "assets", "reconcile", "core /api/missing-orders/run", "missing check", "auto refresh", "filled stats",
      "control stats", "stream BTCUSDT,ETHUSDT,USDTTRY",
    ]);
    expect(t.seq.state.value.done.slice(0, 4)).toEqual([true, true, true, true]);
    expect(t.raised).toEqual([["quorvel:trigger-occasion-scan", undefined]]);
    expect(t.seq.state.value.open).toBe(true);
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS);
    expect(t.seq.state.value.open).toBe(false);
    expect(t.algo()).toBe(true);
    expect(t.raised.slice(1)).toEqual([["algoActivationFinished", { algoActive: true }], ["triggerMissingOrderCheck", undefined]]);
    expect(t.logs).toEqual([["success", STARTUP_TEXT.done]]);
  });

  it("a missing-order check without an answer is given 5 s", async () => {
    const t = setup({ missingOrderCheck: () => new Promise(() => {}) });
    void t.seq.run();
    await vi.advanceTimersByTimeAsync(MISSING_CHECK_LIMIT_MS - 1);
    expect(t.local.getItem("startup_step1_missing_completed")).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(t.local.getItem("startup_step1_missing_completed")).toBe(String(100_000 + MISSING_CHECK_LIMIT_MS));
  });

  it("a step counts as done by its activity stamp; a stale stamp does not", async () => {
    const t = setup({ missingOrderCheck: () => new Promise(() => {}) });
    void t.seq.run();
    t.local.setItem("filled_stats_last_updated", String(100_000 - 5000));      // older than the start
    t.local.setItem("missing_order_last_updated", String(100_000 - 500));      // within the second before
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.seq.state.value.done.slice(0, 2)).toEqual([true, false]);
  });

  it("still open after 45 s it says so, in Turkish when the language is Turkish or unset", async () => {
    const t = setup({ refreshControlStats: () => new Promise(() => {}) });
    void t.seq.run();
    await vi.advanceTimersByTimeAsync(SLOW_AFTER_MS);
    expect(t.seq.state.value.slow).toBe(true);
    expect(slowText(new MemoryStorage())).toBe(STARTUP_TEXT.slowTr);
    expect(slowText(new MemoryStorage({ quorvel_lang: "EN" }))).toBe(STARTUP_TEXT.slowEn);
    expect(slowText(new MemoryStorage({ quorvel_lang: "EN" }), "TR")).toBe(STARTUP_TEXT.slowTr);
  });

  it("skip is refused before steps 1 to 4 are done; the emergency skip always works", async () => {
    const t = setup({ missingOrderCheck: () => new Promise(() => {}) });
    void t.seq.run();
    expect(t.seq.skip()).toBe(false);
    expect(t.seq.state.value.open).toBe(true);
    t.seq.emergencySkip();
    expect(t.seq.state.value.open).toBe(false);
    expect(t.algo()).toBe(true);
    expect(t.local.getItem("startup_step4_sync_completed")).toBe("100000");
    expect(t.events).toContain("auto refresh");
    expect(t.logs).toEqual([["info", STARTUP_TEXT.skipped]]);
    expect(t.raised.map((r) => r[0])).toEqual(["algoActivationFinished", "triggerMissingOrderCheck"]);
  });

  it("skip once the four steps are done raises the occasion scan once and closes", async () => {
    const t = setup();
    const run = t.seq.run();
    await vi.advanceTimersByTimeAsync(STEP_PAUSE_MS * 4);
    await run;
    expect(t.seq.skip()).toBe(true);
    expect(t.seq.state.value.open).toBe(false);
    expect(t.raised.filter((r) => r[0] === "quorvel:trigger-occasion-scan")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS);
    expect(t.logs).toEqual([]);             // closed by the skip, not by the completion
  });

  it("a ban shows the pause", async () => {
    const t = setup({ banActive: () => true });
    void t.seq.run();
    expect(t.seq.state.value.paused).toBe(true);
  });

  it.each([
    [{}, true],
    [{ startup_process_completed: "true" }, false],
    [{ quorvel_active_controller: "DESKTOP" }, false],
  ])("own start-up with %j: %s", (keys, expected) => {
    expect(needsOwnStartup(new MemoryStorage(keys))).toBe(expected);
  });
});
