import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  intervalTicker,
  startAppHeartbeat,
  startCloudHeartbeat,
  startLagCheck,
  workerTicker,
  type HeartbeatWindow,
} from "../src/bridge";

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

class FakeWindow implements HeartbeatWindow {
  handlers = new Map<string, Set<() => void>>();
  __quorvelEarlyHeartbeat?: unknown;
  cleared: unknown[] = [];
  addEventListener(t: string, fn: () => void) {
    (this.handlers.get(t) ?? this.handlers.set(t, new Set()).get(t)!).add(fn);
  }
  removeEventListener(t: string, fn: () => void) {
    this.handlers.get(t)?.delete(fn);
  }
  fire(t: string) {
    for (const fn of this.handlers.get(t) ?? []) fn();
  }
  clearInterval(id: unknown) {
    this.cleared.push(id);
  }
}

describe("application heartbeat", () => {
  it("takes over from the early timer, beats at once, every 10 s and on focus, blur and visibility", async () => {
    const win = new FakeWindow();
    win.__quorvelEarlyHeartbeat = 77;
    const doc = Object.assign(new FakeWindow(), { visibilityState: "hidden", hasFocus: () => false });
    const sent: unknown[] = [];
    const stop = startAppHeartbeat({
      send: async (a) => void sent.push(a),
      doc, win, ticker: intervalTicker(), now: () => Date.now(),
    });
    expect(win.cleared).toEqual([77]);
    expect(win.__quorvelEarlyHeartbeat).toBeUndefined();
    expect(sent).toEqual([{ timestampMs: 1_000_000, visibilityState: "hidden", hasFocus: false }]);
    vi.advanceTimersByTime(9_999);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent).toHaveLength(2);
    win.fire("focus");
    win.fire("blur");
    doc.fire("visibilitychange");
    expect(sent).toHaveLength(5);
    stop();
    vi.advanceTimersByTime(60_000);
    win.fire("focus");
    expect(sent).toHaveLength(5);
  });

  it("ignores a failing command and reads an unknown visibility as \"unknown\"", async () => {
    const win = new FakeWindow();
    const sent: unknown[] = [];
    startAppHeartbeat({
      send: (a) => (sent.push(a), Promise.reject("bridge gone")),
      doc: {}, win, ticker: intervalTicker(), now: () => 5,
    });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent).toEqual([
      { timestampMs: 5, visibilityState: "unknown", hasFocus: false },
      { timestampMs: 5, visibilityState: "unknown", hasFocus: false },
    ]);
  });

  it("ticks from a dedicated worker and stops it", () => {
    const made: FakeWorker[] = [];
    class FakeWorker {
      onmessage: ((e: unknown) => void) | null = null;
      period = 0;
      terminated = false;
      constructor(public url: string) { made.push(this); }
      postMessage(ms: number) { this.period = ms; }
      terminate() { this.terminated = true; }
    }
    const revoked: string[] = [];
    const ticker = workerTicker({
      Worker: FakeWorker as never, Blob,
      URL: { createObjectURL: () => "blob:tick", revokeObjectURL: (u) => void revoked.push(u) },
    });
    let ticks = 0;
    const stop = ticker(10_000, () => ticks++);
    expect(made[0].period).toBe(10_000);
    made[0].onmessage?.({});
    made[0].onmessage?.({});
    expect(ticks).toBe(2);
    stop();
    expect(made[0].terminated).toBe(true);
    expect(revoked).toEqual(["blob:tick"]);
  });

  it("falls back to an interval without workers", () => {
    let ticks = 0;
    const stop = workerTicker({})(1000, () => ticks++);
    vi.advanceTimersByTime(3000);
    expect(ticks).toBe(3);
    stop();
  });
});

describe("cloud heartbeat", () => {
  it.each([
    ["LOCAL", false, "USR1", 2],
    [null, false, "USR1", 2],
    ["VDS", false, "USR1", 0],
    ["LOCAL", true, "USR1", 0],
    ["LOCAL", false, undefined, 0],
  ])("mode %s, hub %s, user %s: %d posts in 50 s", (mode, hub, user, posts) => {
    const sent: string[][] = [];
    const stop = startCloudHeartbeat({
      ticker: intervalTicker(), operatingMode: () => mode, isManagementHub: () => hub,
      userCode: () => user, deviceId: () => "AB12CD",
      post: async (u, d) => void sent.push([u, d]),
    });
    vi.advanceTimersByTime(49_999);
    expect(sent).toHaveLength(posts / 2);
    vi.advanceTimersByTime(1);
    expect(sent).toHaveLength(posts);
    stop();
  });
});

describe("lag check", () => {
  it("raises the charts' refresh on a late tick while visible and focused, once per 10 minutes", () => {
    let visible = true;
    let raised = 0;
    let clock = 0;
    const ticks: Array<() => void> = [];
    const stop = startLagCheck({
      ticker: (_ms, fn) => (ticks.push(fn), () => {}),
      now: () => clock, visibleAndFocused: () => visible, raise: () => raised++,
    });
    const tickAt = (t: number) => ((clock = t), ticks[0]());
    tickAt(1000);
    tickAt(92_000); // 90,000 ms late: not over the limit
    expect(raised).toBe(0);
    tickAt(183_001); // 90,001 ms late
    expect(raised).toBe(1);
    tickAt(300_000); // late again, but within 10 minutes of the last
    expect(raised).toBe(1);
    visible = false;
    tickAt(1_000_000);
    expect(raised).toBe(1);
    visible = true;
    tickAt(1_100_000);
    expect(raised).toBe(2);
    stop();
  });
});
