// @vitest-environment happy-dom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { readOrders, readPositions } from "../src/screens/desk/data";
import { DeskView } from "../src/screens/desk/DeskView";
import { ACCOUNT_RELOAD_DELAY_MS, DeskStore, LOAD_LIMIT_MS } from "../src/screens/desk/store";
import { FakeChart, FakeDeskData } from "./fake-desk-data";
import { viewRootEach } from "./view-root";

const ORDERS = [
  { orderId: 1, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "60000", origQty: "0.01", time: 1 },
  { orderId: 2, symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3500", origQty: "0.5", time: 2 },
  { orderId: 3, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "59000", origQty: "0.02", time: 3 },
];
let root: HTMLElement;
let data: FakeDeskData;
let store: DeskStore;
let signOuts = 0;

async function settle() {
  await act(async () => { await Promise.resolve(); });
  await act(async () => { await vi.advanceTimersByTimeAsync(0); });
}

function q(testid: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

async function mount() {
  await act(() => {
    render(h(DeskView, { store, userName: "Ada", onSignOut: () => { signOuts++; }, chartFactory: () => new FakeChart() }), root);
  });
}

viewRootEach((fresh) => {
  root = fresh;
  FakeChart.made = [];
  signOuts = 0;
  data = new FakeDeskData();
  store = new DeskStore(data);
});

describe("the desk", () => {
  it("shows loading, then the orders with their totals, sorted by a header click", async () => {
    await mount();
    expect(q("view-desk")).toHaveLength(1);
    expect(q("view-orders")[0]!.querySelector('[data-state="loading"]')).not.toBeNull();
    expect(q("chart")[0]!.dataset.state).toBe("loading");

    data.answer("orders", readOrders(ORDERS));
    await settle();
    const ids = () => q("order-row").map((r) => r.dataset.orderId);
    expect(ids()).toEqual(["3", "2", "1"]);                     // newest first
    expect(q("orders-total")[0]!.textContent).toContain("Orders: 3 · buy 2 · sell 1");
    expect(q("orders-total")[0]!.textContent).toContain("1,780.00");   // 600 + 1180 bought
    expect(q("orders-total")[0]!.textContent).toContain("1,750.00");   // 3500 × 0.5 sold
    expect(q("tab-orders")[0]!.textContent).toContain("3");

    const priceHead = root.querySelector<HTMLButtonElement>('[data-column="price"]')!;
    await act(() => { priceHead.click(); });
    expect(ids()).toEqual(["1", "3", "2"]);
    await act(() => { priceHead.click(); });
    expect(ids()).toEqual(["2", "3", "1"]);
    // Numbers are tabular and right-aligned.
    expect(q("order-row")[0]!.querySelectorAll("td.num").length).toBe(5);
  });

  it("says so when there are no open orders or positions", async () => {
    await mount();
    data.answer("orders", []);
    data.answer("positions", []);
    await settle();
    expect(q("view-orders")[0]!.querySelector('[data-state="empty"]')!.textContent).toBe("No open orders.");
    await act(() => { q("tab-positions")[0]!.click(); });
    expect(q("view-positions")[0]!.querySelector('[data-state="empty"]')!.textContent).toBe("No open positions.");
  });

  it("a failed read says what failed and what to do; retry reads again", async () => {
    await mount();
    data.fail("orders", new Error("Core not running or orders unavailable"));
    await settle();
    const alert = q("view-orders")[0]!.querySelector('[role="alert"]')!;
    expect(alert.textContent).toContain("Could not load open orders: Core not running or orders unavailable");
    expect(alert.textContent).toContain("Check that the core is running");
    await act(() => { alert.querySelector("button")!.click(); });
    expect(data.calls.filter((c) => c === "orders")).toHaveLength(2);
    data.answer("orders", readOrders(ORDERS.slice(0, 1)));
    await settle();
    expect(q("order-row")).toHaveLength(1);
  });

  it("a read without an answer ends with a time-out in words", async () => {
    await mount();
    await act(async () => { await vi.advanceTimersByTimeAsync(LOAD_LIMIT_MS); });
    expect(q("view-orders")[0]!.textContent).toContain("Could not load open orders: no answer within 15 s");
  });

  it("positions with their totals", async () => {
    await mount();
    await act(() => { q("tab-positions")[0]!.click(); });
    data.answer("positions", readPositions([
      { symbol: "BTCUSDT", long_qty: 0.5, short_qty: 0, long_entry_price: 60000, mark_price: 61000, long_unrealized_pnl: 500, leverage: 10 },
      { symbol: "ETHUSDT", long_qty: 0, short_qty: 2, short_entry_price: 3000, mark_price: 3100, short_unrealized_pnl: -200, leverage: 5 },
    ]));
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["BTCUSDT", "ETHUSDT"]);   // larger value first
    const total = q("positions-total")[0]!.textContent!;
    expect(total).toContain("Positions: 2");
    expect(total).toContain("36,700.00");
    expect(total).toContain("+300.00");
  });

  it("a hedge pair's row shows each leg's side and size, not the exchange's BOTH and the net of the two", async () => {
    await mount();
    await act(() => { q("tab-positions")[0]!.click(); });
    data.answer("positions", readPositions([
      { symbol: "BTCUSDT", long_qty: 0.003, short_qty: 0.002, long_entry_price: 60000, short_entry_price: 61000, mark_price: 61000, leverage: 20 },
      { symbol: "ETHUSDT", long_qty: 0, short_qty: 2, short_entry_price: 3000, mark_price: 3100, leverage: 5 },
    ]));
    await settle();
    const cells = q("position-row").map((r) => [...r.querySelectorAll("td")].slice(0, 3).map((c) => c.textContent));
    expect(cells).toEqual([["ETHUSDT", "SHORT", "-2"], ["BTCUSDT", "LONG / SHORT", "0.003 / 0.002"]]);
  });

  it("trades with statistics for the selected symbol", async () => {
    await mount();
    await act(() => { q("tab-trades")[0]!.click(); });
    data.answer("trades BTCUSDT", [
      { id: "a", symbol: "BTCUSDT", side: "BUY", price: 100, quantity: 1, quote: 100, commission: 0.1, commissionAsset: "USDT", time: 1, maker: true },
      { id: "b", symbol: "BTCUSDT", side: "SELL", price: 110, quantity: 1, quote: 110, commission: 0.1, commissionAsset: "USDT", time: 2, maker: false },
    ]);
    await settle();
    expect(q("trade-row")).toHaveLength(2);
    expect(q("view-stats")[0]!.textContent).toContain("50.0%");
    expect(q("trades-total")[0]!.textContent).toContain("210.00");
  });

  it("the chart draws the loaded candles and follows klines and tickers of its symbol only", async () => {
    await mount();
    const chart = FakeChart.made[0]!;
    expect(data.calls).toContain("klines BTCUSDT 15m");
    data.answer("klines BTCUSDT 15m", [
      { time: 0, open: 1, high: 2, low: 0.5, close: 1.5, volume: 1 },
      { time: 900_000, open: 1.5, high: 2, low: 1, close: 1.8, volume: 1 },
    ]);
    await settle();
    expect(chart.candles).toHaveLength(2);
    expect(q("chart")[0]!.dataset.candles).toBe("2");
    expect(q("chart")[0]!.dataset.last).toBe("1.8");
    data.ticker({ symbol: "ETHUSDT", price: 3000, changePercent: 0, high: 0, low: 0, volume: 0 });
    data.ticker({ symbol: "BTCUSDT", price: 2.5, changePercent: 1, high: 0, low: 0, volume: 0 });
    expect(chart.updates).toEqual([{ time: 900_000, open: 1.5, high: 2.5, low: 1, close: 2.5, volume: 1 }]);
    expect(q("chart")[0]!.dataset.last).toBe("2.5");
    data.kline("BTCUSDT", "1m", [{ time: 1_800_000, open: 1, high: 1, low: 1, close: 1, volume: 1 }]);
    data.kline("BTCUSDT", "15m", [{ time: 1_800_000, open: 2.5, high: 2.6, low: 2.4, close: 2.6, volume: 3 }]);
    expect(chart.updates.map((c) => c.time)).toEqual([900_000, 1_800_000]);
  });

  it("a chart without candles says so; a failed load offers a retry", async () => {
    await mount();
    data.fail("klines BTCUSDT 15m", new Error("Failed to get klines: HTTP 451"));
    await settle();
    const box = q("chart")[0]!;
    expect(box.dataset.state).toBe("error");
    expect(box.textContent).toContain("Could not load candles: Failed to get klines: HTTP 451");
    await act(() => { box.querySelector<HTMLButtonElement>(".desk-error button")!.click(); });
    data.answer("klines BTCUSDT 15m", []);
    await settle();
    expect(q("chart")[0]!.dataset.state).toBe("empty");
  });

  it("account events reload orders, positions and balance once per burst, keeping the rows meanwhile", async () => {
    await mount();
    data.answer("orders", readOrders(ORDERS));
    data.answer("positions", []);
    data.answer("balance", null);
    await settle();
    for (const handler of data.accountHandlers) { handler(); handler(); handler(); }
    await act(async () => { await vi.advanceTimersByTimeAsync(ACCOUNT_RELOAD_DELAY_MS); });
    expect(data.calls.filter((c) => c === "orders")).toHaveLength(2);
    expect(data.calls.filter((c) => c === "positions")).toHaveLength(2);
    expect(q("order-row")).toHaveLength(3);                      // still shown while reloading
    data.answer("orders", readOrders(ORDERS.slice(1)));
    await settle();
    expect(q("order-row")).toHaveLength(2);
  });

  /** Settles one reload of the account: the orders read answered (or failed), the rest empty. */
  async function answerAccount(orders: unknown) {
    if (orders instanceof Error) data.fail("orders", orders);
    else data.answer("orders", orders);
    data.answer("positions", []);
    data.answer("balance", null);
    await settle();
  }
  async function accountChanged() {
    for (const handler of data.accountHandlers) handler();
    await act(async () => { await vi.advanceTimersByTimeAsync(ACCOUNT_RELOAD_DELAY_MS); });
  }

  it("a reload after an account change that cannot read the orders tries again, three times at most", async () => {
    await mount();
    await answerAccount(readOrders(ORDERS));
    await accountChanged();
    const ordersReads = () => data.calls.filter((c) => c === "orders").length;
    expect(ordersReads()).toBe(2);
    // Each failed read (a held request) is followed by one more after 5, 10 and 20 s.
    for (const [wait, reads] of [[5_000, 3], [10_000, 4], [20_000, 5]] as const) {
      await answerAccount(new Error("held"));
      expect(q("view-orders")[0]!.textContent).toContain("Could not load open orders: held");
      await act(async () => { await vi.advanceTimersByTimeAsync(wait); });
      expect(ordersReads()).toBe(reads);
    }
    await answerAccount(new Error("held"));
    await act(async () => { await vi.advanceTimersByTimeAsync(60_000); });
    expect(ordersReads()).toBe(5);
  });

  it("a retried reload that reads the orders shows them again", async () => {
    await mount();
    await answerAccount(readOrders(ORDERS));
    await accountChanged();
    await answerAccount(new Error("held"));
    await act(async () => { await vi.advanceTimersByTimeAsync(5_000); });
    await answerAccount(readOrders(ORDERS.slice(1)));
    expect(q("order-row")).toHaveLength(2);
  });

  // A paper account's trades are local and a fill is a new one; an exchange's trade history is
  // heavy and is read when asked for.
  for (const c of [{ local: true, reads: 2 }, { local: false, reads: 1 }, { local: undefined, reads: 1 }]) {
    it(`an account change reads the trades again ${c.reads === 2 ? "from a paper account" : `only when asked (trades local: ${c.local})`}`, async () => {
      if (c.local !== undefined) data.tradesAreLocal = () => c.local as boolean;
      await mount();
      data.answer("trades BTCUSDT", []);
      await settle();
      for (const handler of data.accountHandlers) handler();
      await act(async () => { await vi.advanceTimersByTimeAsync(ACCOUNT_RELOAD_DELAY_MS); });
      expect(data.calls.filter((x) => x === "trades BTCUSDT")).toHaveLength(c.reads);
    });
  }

  it("an account change while a read runs is read once more after it, so the fill's position is never lost to a read that began before it", async () => {
    await mount();
    data.answer("orders", readOrders(ORDERS));
    data.answer("positions", []);
    data.answer("balance", null);
    await settle();
    // A read under way (say, the previous change's), then the fill's event.
    for (const handler of data.accountHandlers) handler();
    await act(async () => { await vi.advanceTimersByTimeAsync(ACCOUNT_RELOAD_DELAY_MS); });
    for (const handler of data.accountHandlers) { handler(); handler(); }
    await act(async () => { await vi.advanceTimersByTimeAsync(ACCOUNT_RELOAD_DELAY_MS); });
    expect(data.calls.filter((c) => c === "positions")).toHaveLength(2);
    // The older read answers from before the fill; the one after it sees the position.
    data.answer("positions", []);
    await settle();
    expect(data.calls.filter((c) => c === "positions")).toHaveLength(3);
    data.answer("positions", [{ symbol: "ETHUSDT", side: "LONG", quantity: 0.05, entryPrice: 3400, markPrice: 3500, grossQuantity: 0.05, notional: 175, unrealizedPnl: 5, leverage: 10, liquidationPrice: 0 }]);
    await settle();
    await act(() => { q("tab-positions")[0]!.click(); });
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["ETHUSDT"]);
  });

  it("header figures from balance and tickers; sign-out and tracked assets reach their handlers", async () => {
    await mount();
    data.answer("balance", { marginBalance: 1234.5, walletBalance: 1200, availableBalance: 800, unrealizedPnl: 34.5 });
    data.answer("tracked", { checked: ["SOLUSDT"], nonchecked: ["XRPUSDT"], traded: ["SOLUSDT"] });
    await settle();
    expect(q("total-balance")[0]!.textContent).toContain("$1,234.50");
    data.ticker({ symbol: "SOLUSDT", price: 150.25, changePercent: -2.5, high: 0, low: 0, volume: 0 });
    await act(async () => { await vi.advanceTimersByTimeAsync(50); });
    const sol = q("asset-row").find((r) => r.dataset.symbol === "SOLUSDT")!;
    expect(sol.textContent).toContain("150.2500");
    expect(sol.textContent).toContain("-2.50%");
    await act(() => { sol.click(); });
    expect(store.symbol.value).toBe("SOLUSDT");
    expect(data.calls).toContain("trades SOLUSDT");
    await act(() => { q("sign-out")[0]!.click(); });
    expect(signOuts).toBe(1);
  });

  it("unmounting stops following events", async () => {
    await mount();
    expect(data.tickerHandlers.size).toBeGreaterThan(0);
    await act(() => { render(null, root); });
    expect(data.tickerHandlers.size).toBe(0);
    expect(data.accountHandlers.size).toBe(0);
    expect(FakeChart.made[0]!.removed).toBe(true);
  });
});

describe("the desk store", () => {
  it("joins a read already under way instead of asking again", async () => {
    const first = store.loadOrders();
    const second = store.loadOrders(true);
    expect(data.calls.filter((c) => c === "orders")).toHaveLength(1);
    data.answer("orders", readOrders(ORDERS));
    await Promise.all([first, second]);
    expect(store.orders.value.state).toBe("ready");
    void store.loadOrders();
    expect(data.calls.filter((c) => c === "orders")).toHaveLength(2);   // a new read once the first is done
  });
});

describe("trades of a symbol", () => {
  it("a late answer for the previous symbol does not replace the new symbol's trades", async () => {
    void store.loadTrades();
    store.selectSymbol("ETHUSDT");
    expect(data.calls).toEqual(["trades BTCUSDT", "trades ETHUSDT"]);
    data.answer("trades ETHUSDT", []);
    await vi.advanceTimersByTimeAsync(0);
    data.answer("trades BTCUSDT", [{ id: "old" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.trades.value).toMatchObject({ state: "ready", value: [] });
  });
});
