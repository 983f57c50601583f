import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { systemClock } from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import { AccountEventBroker } from "../../src/streams/eventBroker";
import { FillProcessor } from "../../src/streams/fills";
import { fakeProgram } from "../traffic/helpers";
import { eventsNamed } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

const order = (over: Record<string, unknown> = {}) => ({
  symbol: "BTCUSDT", side: "BUY", orderStatus: "NEW", orderId: 101, orderTradeTime: T0, ...over,
});

function broker(up = true) {
  const { host, bridge } = fakeProgram();
  const state = { up, hidden: false };
  const b = new AccountEventBroker({
    clock: systemClock, bridge, random: () => 0.1, isHidden: () => state.hidden, accountStreamUp: () => state.up,
  });
  return { host, b, state };
}

describe("event broker", () => {
  it("hands each event kind to its own subscribers, and a failing subscriber costs only itself", async () => {
    const { host, b } = broker();
    await b.attach();
    const got: string[] = [];
    const id = b.subscribeOrderUpdate(() => {
      throw new Error("view broke");
    });
    b.subscribeOrderUpdate((p) => void got.push(`order ${String(p.orderId)}`));
    b.subscribePositionUpdate((p) => void got.push(`position ${String(p.symbol)}`));
    b.subscribeBalanceUpdate((p) => void got.push(`balance ${String(p.asset)}`));
    b.subscribeMarginBalanceUpdate(() => void got.push("margin"));
    expect(id).toMatch(new RegExp(`^order_${T0}_[a-z0-9]+$`));
    host.deliver("order-update", order());
    host.deliver("account-position-update", { symbol: "ETHUSDT" });
    host.deliver("balance-update", { asset: "USDT" });
    host.deliver("margin-balance-update", {});
    expect(got).toEqual(["order 101", "position ETHUSDT", "balance USDT", "margin"]);
    b.unsubscribe(id);
    expect(b.getMetrics().subscribers.order).toBe(1);
    expect(b.getMetrics().received.order).toBe(1);
  });

  it("queues while paused and delivers in order on resume, dropping misshapen updates", async () => {
    const { host, b } = broker();
    await b.attach();
    const got: unknown[] = [];
    b.subscribeOrderUpdate((p) => void got.push(p.orderId));
    b.subscribeBalanceUpdate((p) => void got.push(p.asset));
    b.pause();
    host.deliver("order-update", order({ orderId: 1 }));
    host.deliver("order-update", order({ orderId: 2, orderTradeTime: "soon" }));
    host.deliver("balance-update", { asset: "USDT", walletBalance: "10", crossWalletBalance: "10", balanceChange: "0" });
    host.deliver("balance-update", { asset: "BNB", walletBalance: 1 });
    host.deliver("order-update", order({ orderId: "3" }));
    expect(got).toEqual([]);
    b.resume();
    expect(got).toEqual([1, "USDT", "3"]);
  });

  it.each([
    ["the program's futures order update", "order", { symbol: "BTCUSDT", orderId: 8_389_765_519, side: "SELL", orderType: "LIMIT", orderStatus: "FILLED", price: "64000", lastFilledPrice: "64000", transactionTime: T0, orderTradeTime: T0, marketType: "futures", timestamp: T0 }, true],
    ["the program's position update", "position", { symbol: "BTCUSDT", positionAmount: "0.010", entryPrice: "64000", positionSide: "BOTH", unrealizedPnl: "-1.2", marginType: "cross", timestamp: T0 }, true],
    ["a position update with unrealizedProfit", "position", { symbol: "BTCUSDT", positionAmount: "0", entryPrice: "0", unrealizedProfit: "0" }, true],
    ["the program's balance update", "balance", { asset: "USDT", walletBalance: "1000.5", crossWalletBalance: "1000.5", marketType: "futures", timestamp: T0 }, true],
    ["a position amount as a number", "position", { symbol: "BTCUSDT", positionAmount: 0.01, entryPrice: "1", unrealizedPnl: "0" }, false],
    ["an order id of neither text nor number", "order", { symbol: "BTCUSDT", orderId: null, side: "BUY", orderStatus: "NEW", orderTradeTime: T0 }, false],
  ])("on resume %s is delivered: %s", async (_l, kind, payload, delivered) => {
    const { host, b } = broker();
    await b.attach();
    const got: unknown[] = [];
    const take = (p: Record<string, unknown>) => void got.push(p);
    if (kind === "order") b.subscribeOrderUpdate(take);
    if (kind === "position") b.subscribePositionUpdate(take);
    if (kind === "balance") b.subscribeBalanceUpdate(take);
    b.pause();
    const event = { order: "order-update", position: "account-position-update", balance: "balance-update" }[kind as "order"];
    host.deliver(event, payload);
    b.resume();
    expect(got).toEqual(delivered ? [payload] : []);
  });

  it("keeps the newest 100 of 101 queued events", async () => {
    const { host, b } = broker();
    await b.attach();
    const got: unknown[] = [];
    b.subscribeOrderUpdate((p) => void got.push(p.orderId));
    b.pause();
    for (let i = 1; i <= 101; i++) host.deliver("order-update", order({ orderId: i }));
    b.resume();
    expect(got).toHaveLength(100);
    expect(got[0]).toBe(2);
    expect(got[99]).toBe(101);
  });

  it("drops queued events older than five minutes", async () => {
    const { host, b } = broker(false);
    await b.attach();
    b.start();
    const got: unknown[] = [];
    b.subscribeOrderUpdate((p) => void got.push(p.orderId));
    b.pause();
    host.deliver("order-update", order({ orderId: "old" }));
    await vi.advanceTimersByTimeAsync(400_000);
    host.deliver("order-update", order({ orderId: "new" }));
    await vi.advanceTimersByTimeAsync(200_000);
    b.resume();
    expect(got).toEqual(["new"]);
    b.stop();
  });

  it("resumes a paused broker in its health check once the account stream is up", async () => {
    const { b, state } = broker(false);
    b.start();
    b.pause();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.isPaused).toBe(true);
    state.up = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.isPaused).toBe(false);
    b.stop();
  });

  it("starts the recovery when order updates starve for two minutes with the stream down, at most every five minutes", async () => {
    const { host, b } = broker(false);
    await b.attach();
    const recovery = vi.fn(async () => undefined);
    b.setRecovery(recovery);
    b.start();
    host.deliver("order-update", order());
    await vi.advanceTimersByTimeAsync(120_000);
    expect(recovery).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(recovery).toHaveBeenCalledTimes(1);
    expect(b.getMetrics().healthy).toBe(false);
    await vi.advanceTimersByTimeAsync(270_000);
    expect(recovery).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(recovery).toHaveBeenCalledTimes(2);
    b.stop();
  });
});

describe("fill processing", () => {
  function fills() {
    const store = new MemoryStorage();
    const events: Array<{ name: string; detail: unknown }> = [];
    const hooks = { setLastRealizedTrade: vi.fn(), countFill: vi.fn() };
    const processor = new FillProcessor(systemClock, store, (name, detail) => void events.push({ name, detail }), hooks);
    return { store, events, hooks, processor };
  }

  it("raises the fill events once for two identical FILLED updates in a row", async () => {
    const { host, bridge } = fakeProgram();
    const f = fills();
    const b = new AccountEventBroker({
      clock: systemClock, bridge, isHidden: () => false, accountStreamUp: () => true,
      beforeOrderUpdate: (u) => void f.processor.process(u),
    });
    await b.attach();
    const filled = order({ orderStatus: "FILLED", lastFilledPrice: "64000", cumulativeFilledQty: "0.01", clientOrderId: "quor_1" });
    host.deliver("order-update", filled);
    host.deliver("order-update", { ...filled });
    expect(eventsNamed(f.events, "orderFilled")).toHaveLength(1);
    expect(eventsNamed(f.events, "filledOrderDetected")).toHaveLength(1);
    host.deliver("order-update", { ...filled, orderTradeTime: T0 + 1 });
    expect(eventsNamed(f.events, "orderFilled")).toHaveLength(2);
  });

  it("builds the trade record and the caches under both forms of the symbol", () => {
    const f = fills();
    f.processor.process({
      symbol: "ethusdt", side: "ALIŞ", status: "FILLED", orderId: "77", marketType: "spot",
      transactionTime: Math.floor(T0 / 1000), price: "3000", quantity: "2", c: "cid",
    });
    const trade = {
      symbol: "ETHUSDT", order_id: "77", orderId: "77", clientOrderId: "cid", client_order_id: "cid", c: "cid",
      side: "BUY", quantity: 2, price: 3000, quote_qty: 6000, commission: 0, commission_asset: "",
      time: T0, is_buyer: true, is_maker: false, trade_count: 1,
    };
    expect(eventsNamed(f.events, "orderFilled")).toEqual([{
      marketType: "spot", symbol: "ETHUSDT", cleanSymbol: "ETH", price: 3000, side: "BUY", orderId: "77",
      filledQuantity: 2, filledTime: T0, trade,
    }]);
    expect(JSON.parse(f.store.getItem("last_filled_order_times")!)).toEqual({ ETHUSDT: T0, ETH: T0 });
    expect(f.store.getItem("freshness_last_filled_at")).toBe(String(T0));
    expect(JSON.parse(f.store.getItem("executed_trades_ETHUSDT")!)).toEqual([trade]);
    const cache = JSON.parse(f.store.getItem("tooltip_cached_data_spot")!);
    expect(cache.ETHUSDT.trades).toEqual([trade]);
    expect(cache.ETHUSDT.avgBuyPrice).toBe(3000);
    expect(f.hooks.setLastRealizedTrade).toHaveBeenCalledWith("ETHUSDT", 3000, "BUY");
    expect(f.processor.executed).toEqual([trade]);
  });

  it("ignores updates that are not fills", () => {
    const f = fills();
    expect(f.processor.process(order({ orderStatus: "PARTIALLY_FILLED" }))).toBeNull();
    expect(f.events).toEqual([]);
  });
});
