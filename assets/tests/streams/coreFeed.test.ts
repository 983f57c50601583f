import { describe, expect, it } from "vitest";
import { followCoreFeed, RECONNECT_MAX_MS, RECONNECT_MIN_MS, type FeedSocket } from "../../src/streams/coreFeed";

class FakeSocket implements FeedSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  close() { this.closed = true; }
  frame(v: unknown) { this.onmessage?.({ data: typeof v === "string" ? v : JSON.stringify(v) }); }
}

function rig() {
  const sockets: FakeSocket[] = [];
  const timers: Array<{ fn: () => void; ms: number }> = [];
  const tickers: unknown[] = [];
  const changes: string[] = [];
  const states: boolean[] = [];
  const stop = followCoreFeed({
    url: async () => "ws://127.0.0.1:8765/ws?secret=s",
    open: (url) => { const s = new FakeSocket(url); sockets.push(s); return s; },
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout: () => {},
    ticker: (p) => tickers.push(p),
    accountChanged: (e) => changes.push(e),
    state: (up) => states.push(up),
  });
  return { sockets, timers, tickers, changes, states, stop };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the core's event feed", () => {
  it("moves prices on tickers and reads the account again on fills, order and account updates", async () => {
    const r = rig();
    await tick();
    const s = r.sockets[0]!;
    s.onopen?.({});
    s.frame({ event_type: "welcome", payload: null });
    s.frame({ event_type: "market-ticker", payload: { symbol: "BTCUSDT", price: "65000.5" } });
    for (const e of ["backend-order-filled", "order-update", "account-update", "balance-update", "backend-order-canceled"]) s.frame({ event_type: e, payload: {} });
    s.frame({ event_type: "autonomous-sl-shield", payload: {} });
    s.frame("not json");
    s.frame({ lost: 3, type: "lagged", event_type: "lagged" });
    expect(r.tickers).toEqual([{ symbol: "BTCUSDT", price: "65000.5" }]);
    expect(r.changes).toEqual(["feed-open", "backend-order-filled", "order-update", "account-update", "balance-update", "backend-order-canceled", "lagged"]);
    expect(r.states).toEqual([true]);
  });

  it("reconnects after a close with a growing wait, reads again on reopening, and stops for good", async () => {
    const r = rig();
    await tick();
    r.sockets[0]!.onclose?.({});
    expect(r.states).toEqual([false]);
    expect(r.timers.map((t) => t.ms)).toEqual([RECONNECT_MIN_MS]);
    r.timers[0]!.fn();
    await tick();
    r.sockets[1]!.onclose?.({});
    expect(r.timers.map((t) => t.ms)).toEqual([RECONNECT_MIN_MS, 2 * RECONNECT_MIN_MS]);
    for (let i = 1; i < 8; i++) { r.timers[i]!.fn(); await tick(); r.sockets.at(-1)!.onclose?.({}); }
    expect(r.timers.at(-1)!.ms).toBe(RECONNECT_MAX_MS);
    r.timers.at(-1)!.fn();
    await tick();
    r.sockets.at(-1)!.onopen?.({});
    expect(r.changes.at(-1)).toBe("feed-open");
    r.stop();
    expect(r.sockets.at(-1)!.closed).toBe(true);
  });
});
