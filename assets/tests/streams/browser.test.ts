// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStreams } from "../../src/streams";
import { installPageHooks, storageStore, windowPageEvents } from "../../src/streams/browser";
import { callsOf } from "../traffic/helpers";
import { world } from "./helpers";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe("the streams on the page", () => {
  it("take the page's events, write local storage and offer the named globals", async () => {
    const w = world({});
    const store = storageStore(localStorage);
    const streams = createStreams({
      clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: windowPageEvents(), store, page: w.page,
      traffic: w.traffic, baseSymbols: () => ["BTCUSDT"],
    });
    const undo = installPageHooks(streams, w.traffic);
    expect(window.__userExecutionPriorityManager).toBe(w.traffic.userPriority);
    expect(window.__accountWebSocketEventBroker).toBe(streams.broker);

    const tickers: unknown[] = [];
    window.addEventListener("market-ticker", (e) => void tickers.push((e as CustomEvent).detail));
    window.dispatchEvent(new CustomEvent("ensureMarketDataSymbol", { detail: { symbol: "SOLUSDT" } }));
    await vi.advanceTimersByTimeAsync(1200);
    expect(callsOf(w.host, "connect_binance_websocket").at(-1)).toMatchObject({ symbols: expect.arrayContaining(["SOLUSDT"]) });
    w.host.deliver("market-ticker", { symbol: "BTCUSDT", price: "64000" });
    expect(tickers).toEqual([{ symbol: "BTCUSDT", price: 64000, priceChangePercent: 0 }]);
    expect(localStorage.getItem("btc_price")).toBe("64000");

    window.dispatchEvent(new Event("offline"));
    expect(w.log.lines).toContain("⚠️ Internet connection lost");
    undo();
    expect(window.__reconnectAccountWebSocket).toBeUndefined();
    window.dispatchEvent(new Event("offline"));
    expect(w.log.lines.filter((l) => l === "⚠️ Internet connection lost")).toHaveLength(1);
    streams.stop();
  });
});
