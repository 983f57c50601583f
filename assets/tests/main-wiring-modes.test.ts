// @vitest-environment happy-dom
// The page's other mode at mount: with the core online on this machine the desk reads the core
// (the core proxy) and opens no exchange stream of its own.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import type { FakeHost } from "./fake-host";
import { openMainPage, q } from "./main-world";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

let host: FakeHost;

// Loading the whole entry (every module transformed) is slow on a busy machine.
const ENTRY_LOAD_LIMIT_MS = 60_000;

beforeAll(async () => {
  host = await openMainPage({
    check_core_status: { value: { status: "online" } },
    get_core_market_data: { value: { BTCUSDT: { price: 63210.5, priceChangePercent: 0.5 } } },
    get_core_orders: { value: [{ orderId: 7, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "60000", origQty: "0.01", time: 1, status: "NEW" }] },
    get_core_balance: { value: { total_margin_balance: 5000 } },
  });
}, ENTRY_LOAD_LIMIT_MS);

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the desk on the local core", () => {
  it("takes prices from the core every 3 s and opens no exchange stream", async () => {
    const polls = () => host.calls.filter((c) => c.name === "get_core_market_data").length;
    const before = polls();
    expect(before).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(3000);
    expect(polls()).toBe(before + 1);
    expect(host.calls.some((c) => c.name === "connect_binance_websocket")).toBe(false);
    expect(window.__coreProxyActive).toBe(true);
    expect(document.body.textContent).toContain("63,210.50");
    expect(q("stream-market")[0]!.dataset.state).toBe("connected");
    // The core holds both streams: the account counts as up too, never "Down" beside "Live".
    expect(q("stream-account")[0]!.dataset.state).toBe("up");
  });
});
