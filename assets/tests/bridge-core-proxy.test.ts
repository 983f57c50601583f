import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { intervalTicker, ordersSignature, startCoreProxy, tryCall, type CoreProxyPorts } from "../src/bridge";
import { FakeHost, flush } from "./fake-host";
import { tryCoreProxy, type PageWiring } from "../src/wiring/page";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function ports(host: FakeHost) {
  const did: unknown[][] = [];
  const local = new Map<string, string>();
  const win: { __coreProxyActive?: boolean } = {};
  const p: CoreProxyPorts = {
    call: (name) => tryCall(name, undefined, { quorvel: host }),
    ticker: intervalTicker(),
    local: { setItem: (k, v) => void local.set(k, v) },
    win,
    markConnected: () => did.push(["connected"]),
    tickers: (rows) => did.push(["tickers", rows]),
    orders: (o) => did.push(["orders", o.length]),
    balance: (b) => did.push(["balance", b]),
    useExchangeStreams: () => did.push(["streams"]),
  };
  return { p, did, local, win };
}

describe("core proxy mode", () => {
  it.each([
    [{ reject: "connection refused" }],
    [{ value: { status: "offline" } }],
    [{ value: "online" }],
  ])("stays on the exchange streams when the core answers %j", async (answer) => {
    const host = new FakeHost({ check_core_status: answer as never });
    const { p, did, win } = ports(host);
    const r = await startCoreProxy(p);
    expect(r.active).toBe(false);
    expect(did).toEqual([["streams"]]);
    expect(win.__coreProxyActive).toBeUndefined();
  });

  it("reads the core every 3 s and replaces orders only when their signature changes", async () => {
    const orders = [{ orderId: 1 }, { orderId: 2 }];
    const host = new FakeHost({
      check_core_status: { value: { status: "online" } },
      get_core_market_data: { value: { BTCUSDT: { price: "65000", price_change: "5", changePercent: "0.1", highPrice: 66000, lowPrice: 64000, volume: 9 } } },
      get_core_orders: { value: orders },
      get_core_balance: { value: { total_margin_balance: "0" } },
    });
    const { p, did, local, win } = ports(host);
    const r = await startCoreProxy(p);
    await flush();
    expect(r.active).toBe(true);
    expect(win.__coreProxyActive).toBe(true);
    expect(local.get("quorvel_core_active")).toBe("true");
    expect(did).toEqual([
      ["connected"],
      ["tickers", [{ symbol: "BTCUSDT", price: 65000, priceChange: 5, priceChangePercent: 0.1, high: 66000, low: 64000, volume: 9 }]],
      ["orders", 2],
    ]);
    host.answers.get_core_balance = { value: 1234.5 };
    await vi.advanceTimersByTimeAsync(3000);
    expect(did.slice(3).map((d) => d[0])).toEqual(["tickers", "balance"]); // same orders: not replaced
    host.answers.get_core_orders = { value: [...orders, { orderId: 3 }] };
    await vi.advanceTimersByTimeAsync(3000);
    expect(did.filter((d) => d[0] === "orders")).toEqual([["orders", 2], ["orders", 3]]);
    r.stop();
    const before = host.calls.length;
    await vi.advanceTimersByTimeAsync(9000);
    expect(host.calls.length).toBe(before);
  });

  it("order signature is count, first and last id", () => {
    expect(ordersSignature([{ orderId: 5 }, { orderId: 6 }, { orderId: 9 }])).toBe("3_5_9");
    expect(ordersSignature([])).toBe("0__");
  });
});

describe("tryCoreProxy", () => {
  // The page's hand-over (its start, a sign-in, a switch to the desk) can run again while the
  // core is online: one proxy polls for the page, never one more per hand-over.
  function page() {
    const host = new FakeHost({
      check_core_status: { value: { status: "online" } },
      get_core_market_data: { value: { BTCUSDT: { price: 65000 } } },
      get_core_orders: { value: [] },
      get_core_balance: { value: 100 },
    });
    const intervals = new Set<number>();
    let next = 1;
    const win = {
      quorvel: host,
      localStorage: { setItem: () => {} },
      fetch: () => Promise.reject(new Error("no core routes here")),
      setInterval: () => { const id = next++; intervals.add(id); return id; },
      clearInterval: (id: number) => { intervals.delete(id); },
    } as unknown as Window;
    const pushed: unknown[] = [];
    const wiring = {
      streams: { market: { state: { value: "" } } },
      pushTicker: (t: unknown) => pushed.push(t),
      stop: () => {},
    } as unknown as PageWiring;
    return { host, win, wiring, intervals, pushed };
  }
  const ports = { orders: () => {}, balance: () => {} };

  it("keeps the one proxy polling when the hand-over runs again, and starts one after a stop", async () => {
    const p = page();
    await expect(tryCoreProxy(p.wiring, p.win, ports)).resolves.toBe(true);
    await expect(tryCoreProxy(p.wiring, p.win, ports)).resolves.toBe(true);
    await expect(tryCoreProxy(p.wiring, p.win, ports)).resolves.toBe(true);
    expect(p.intervals.size).toBe(1);
    expect(p.host.calls.filter((c) => c.name === "check_core_status")).toHaveLength(1);
    p.wiring.stop();
    expect(p.intervals.size).toBe(0);
    await expect(tryCoreProxy(p.wiring, p.win, ports)).resolves.toBe(true);
    expect(p.intervals.size).toBe(1);
  });

  it("ends the later of two proxies started at once", async () => {
    const p = page();
    const both = await Promise.all([tryCoreProxy(p.wiring, p.win, ports), tryCoreProxy(p.wiring, p.win, ports)]);
    expect(both).toEqual([true, true]);
    expect(p.intervals.size).toBe(1);
    expect((p.win as unknown as { __coreProxyActive?: boolean }).__coreProxyActive).toBe(true);
  });
});
