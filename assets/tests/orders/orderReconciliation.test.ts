import { describe, expect, it, vi } from "vitest";
import { reconcileOrdersOnStartup, voiceCue } from "../../src/rules/orders/orderReconciliation";
import { freshHarnessEach, T0, type Harness } from "./harness";

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
});

const cache = (orders: unknown[]) => h.storage.setItem("futures_orders_data", JSON.stringify(orders));
const order = (id: number, over: Record<string, unknown> = {}) => ({
  orderId: id,
  symbol: "BTCUSDT",
  side: "BUY",
  status: "NEW",
  price: "100",
  origQty: "0.5",
  time: 1000,
  ...over,
});
const events = (name: string) => h.dispatched.filter((d) => d.event === name).map((d) => d.detail);

describe("reconcileOrdersOnStartup", () => {
  it("keeps the cache when the open orders are not a list", async () => {
    cache([order(1)]);
    h.bridge.on("get_futures_orders", () => ({ code: -1 }));
    expect(await reconcileOrdersOnStartup("U1", "futures", h.env)).toEqual({ reconciledCount: 0, filledOrdersDetected: [], freshOpenOrders: [] });
    expect(JSON.parse(h.storage.getItem("futures_orders_data")!)).toEqual([order(1)]);
    expect(events("futuresOrdersUpdated")).toEqual([]);
  });

  it("keeps the cache when the open orders do not come within 20 s", async () => {
    cache([order(1)]);
    h.bridge.hold("get_futures_orders");
    const p = reconcileOrdersOnStartup("U1", "futures", h.env);
    await vi.advanceTimersByTimeAsync(20000);
    expect((await p).freshOpenOrders).toEqual([]);
    expect(h.logs.some((l) => l.startsWith("error: ❌ [OrderReconciliation] Failed to fetch open orders from Binance: Binance get_futures_orders timeout (20s)"))).toBe(true);
    expect(JSON.parse(h.storage.getItem("futures_orders_data")!)).toEqual([order(1)]);
  });

  it("confirms a fill by the order's own status and triggers one counter order", async () => {
    cache([order(1), order(2), order(3, { status: "FILLED" }), order(4, { status: "CANCELED" })]);
    h.bridge
      .on("get_futures_orders", () => [order(2)])
      .on("get_futures_order", () => ({ status: "FILLED", executedQty: "0.5", avgPrice: "99.5", updateTime: 5000 }));
    const r = await reconcileOrdersOnStartup("U1", "futures", h.env);
    expect(h.bridge.called("get_futures_order")).toEqual([{ userCode: "U1", symbol: "BTCUSDT", orderId: 1, marketType: "futures" }]);
    const fill = { symbol: "BTCUSDT", side: "BUY", status: "FILLED", filledQuantity: 0.5, filledPrice: 99.5, orderId: 1, transactionTime: 5000 };
    expect(r.filledOrdersDetected).toEqual([fill]);
    expect(r.freshOpenOrders).toEqual([{ ...order(2), market: "futures" }]);
    expect(events("triggerCreateCounterOrder")).toEqual([{ filledOrder: fill }]);
    expect(events("updateTradingPage")).toEqual([{ filledOrdersCount: 1, affectedAssets: ["BTCUSDT"], force: true }]);
    expect(h.realized).toEqual([
      ["BTCUSDT", "BUY", 99.5, 5000],
      ["BTC", "BUY", 99.5, 5000],
    ]);
    expect(JSON.parse(h.storage.getItem("last_filled_order_ids")!)).toEqual({ BTCUSDT: 1, BTC: 1 });
    expect(JSON.parse(h.storage.getItem("futures_orders_data")!)).toEqual([{ ...order(2), market: "futures" }]);
    expect(h.storage.getItem("futures_orders_last_update")).toBe(new Date(T0).toISOString());
    expect(h.voices).toEqual(["L"]);
  });

  it.each([
    { name: "cancelled", query: () => ({ status: "CANCELED", executedQty: "0.2" }), trades: [], fill: false },
    { name: "expired", query: () => ({ status: "EXPIRED" }), trades: [], fill: false },
    { name: "still open (no trade)", query: () => ({ status: "NEW" }), trades: [], fill: false },
    { name: "query failed, a trade of the order", query: () => Promise.reject("timeout"), trades: [{ orderId: 1, qty: "0.5", price: "100", time: 7000 }], fill: true },
    { name: "query failed, trades of other orders", query: () => Promise.reject("timeout"), trades: [{ orderId: 9, qty: "1", price: "100" }], fill: false },
  ])("an order gone from the list, $name: fill $fill", async ({ query, trades, fill }) => {
    cache([order(1)]);
    h.tickers = { BTCUSDT: { price: 90 } }; // the buy at 100 lies above the live price
    h.bridge
      .on("get_futures_orders", () => [])
      .on("get_futures_order", query)
      .on("get_merged_user_trades", () => trades);
    const r = await reconcileOrdersOnStartup("U1", "futures", h.env);
    expect(r.reconciledCount).toBe(fill ? 1 : 0);
    expect(events("triggerCreateCounterOrder")).toHaveLength(fill ? 1 : 0);
    // The order leaves the cache either way.
    expect(JSON.parse(h.storage.getItem("futures_orders_data")!)).toEqual([]);
  });

  it("does not query orders of symbols that are not closely tracked", async () => {
    cache([order(1, { symbol: "SOLUSDT" })]);
    h.bridge.on("get_futures_orders", () => []);
    const r = await reconcileOrdersOnStartup("U1", "futures", h.env);
    expect(r.reconciledCount).toBe(0);
    expect(h.bridge.names()).toEqual(["get_futures_orders"]);
    expect(h.win.__futuresAllOrders).toEqual([]);
  });

  it("takes the paper account's open orders in paper mode", async () => {
    h.storage.setItem("paper_trading_mode", "true");
    h.paper.openOrders = [order(5)];
    const r = await reconcileOrdersOnStartup("PAPER_USER", "futures", h.env);
    expect(r.freshOpenOrders).toEqual([order(5)]);
    expect(h.win.__futuresAllOrders).toEqual([order(5)]);
    expect(h.bridge.calls).toEqual([]);
  });

  it.each([
    { net: 0.00001, side: "SELL", cue: "L" },
    { net: 1, side: "BUY", cue: "L" },
    { net: 1, side: "SELL", cue: "P" },
    { net: -1, side: "BUY", cue: "P" },
    { net: -1, side: "SELL", cue: "L" },
  ])("voice cue for a $side fill at net $net is $cue", ({ net, side, cue }) => {
    expect(voiceCue(net, side)).toBe(cue);
  });
});
