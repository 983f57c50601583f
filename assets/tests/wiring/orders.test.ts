// @vitest-environment happy-dom
// The desk's own orders through the installed order wiring: the desk's controls, the real order
// modules, the real paper account, risk rules and traffic control, and a fake program behind the
// bridge whose answers the test holds or gives.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { MemoryStore } from "../../src/rules/symbols";
import { readOrders, readPositions, type DeskData } from "../../src/screens/desk/data";
import { DeskView } from "../../src/screens/desk/DeskView";
import { DeskStore } from "../../src/screens/desk/store";
import { installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import { FakeChart } from "../fake-desk-data";
import { FakeBridge } from "../orders/harness";

let root: HTMLElement;
let bridge: FakeBridge;
let storage: MemoryStore;
let wiring: OrderWiring;
let store: DeskStore;
/** The program's event listeners the wiring registered, by event. */
let listeners: Map<string, (payload: unknown) => void>;
/** The exchange's positions as the program lists them. */
let livePositions: Array<Record<string, unknown>> = [];

/** The desk's live reads, from the fake program's order list. */
function programData(): DeskData {
  return {
    orders: async () => readOrders(await bridge.invoke("get_futures_orders", { userCode: "USR100001" })),
    positions: async () => readPositions(livePositions),
    balance: async () => ({ marginBalance: 1000, walletBalance: 1000, availableBalance: 1000, unrealizedPnl: 0 }),
    trades: async () => [],
    klines: async () => [],
    gridSessions: async () => [],
    trackedAssets: async () => ({ checked: [], nonchecked: [], traded: [] }),
    onKlines: () => () => {},
    onTicker: () => () => {},
    onAccountChange: () => () => {},
  };
}

/** Whether the page reads the local core (its core proxy mode) in this test. */
let coreActive = false;
/** What the wiring posted to the local core's command route. */
let corePosts: unknown[] = [];

function wire(paper: boolean) {
  storage = new MemoryStore();
  storage.setItem("last_user_code", "USR100001");
  if (paper) storage.setItem("paper_trading_mode", "true");
  bridge = new FakeBridge();
  const win: Record<string, unknown> = {};
  listeners = new Map();
  wiring = installOrderWiring({
    invoke: (name, args) => bridge.invoke(name, args),
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    storage,
    win,
    clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
    traffic: createTraffic({ clock: systemClock, bridge: { invoke: (n, a) => bridge.invoke(n, a ?? {}), listen: async () => () => {} }, log: () => {} }),
    userCode: () => "USR100001",
    signedIn: () => true,
    deviceId: () => "",
    cloudBase: () => "",
    fetch: () => Promise.reject(new Error("no cloud in this test")),
    accountChanged: () => { void store.loadOrders(true); void store.loadPositions(true); void store.loadBalance(true); },
    coreActive: () => coreActive,
    postCoreCommand: async (body) => { corePosts.push(body); },
  });
  store = new DeskStore(wiring.deskData(programData()));
}

async function settle(ms = 0) {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
  await act(async () => { await Promise.resolve(); });
}

function q(testid: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

async function mount() {
  // The order modules are scripts of their own; the desk's first action would load them.
  await wiring.loadModules();
  await act(() => {
    render(h(DeskView, { store, userName: "Ada", onSignOut: () => {}, chartFactory: () => new FakeChart(), orderActions: wiring.actions }), root);
  });
  await settle();
}

async function click(el: HTMLElement | undefined) {
  expect(el).toBeDefined();
  await act(() => { el!.click(); });
}

async function type(testid: string, value: string) {
  const input = q(testid)[0] as HTMLInputElement;
  await act(() => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function modifyFromDesk(price: string, quantity: string) {
  await click(q("order-modify")[0]);
  await type("order-modify-price", price);
  await type("order-modify-quantity", quantity);
  await click(q("order-modify-submit")[0]);
}

const outcome = () => q("order-outcome")[0];
const orderCommands = () => bridge.names().filter((n) => /create|cancel|modify/.test(n));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_765_000_000_000);
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(async () => {
  coreActive = false;
  corePosts = [];
  await act(() => { render(null, root); });
  root.remove();
  wiring.stop();
  vi.useRealTimers();
});

describe("the desk's orders in paper mode", () => {
  beforeEach(() => {
    wire(true);
    wiring.onPaperPrice("BTCUSDT", 30_000);
  });

  it("modifies an order by cancelling it and posting it once at the new values", async () => {
    const made = wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    expect(made.success).toBe(true);
    await mount();
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual([String(made.orderId)]);

    await modifyFromDesk("29500", "0.02");
    await settle();

    expect(outcome()?.dataset.outcome).toBe("done");
    const open = wiring.paper.getOpenOrders();
    expect(open).toHaveLength(1);
    expect(open[0]).toMatchObject({ symbol: "BTCUSDT", side: "BUY", price: "29500", quantity: 0.02 });
    expect(open[0]!.orderId).not.toBe(made.orderId);
    // The desk lists the one replacement, and nothing went to the exchange.
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual([String(open[0]!.orderId)]);
    expect(orderCommands()).toEqual([]);
  });

  it("refuses a price or quantity that is not a positive number and leaves the order as it is", async () => {
    const made = wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    await mount();
    for (const [price, quantity] of [["0", "0.02"], ["29500", "-1"], ["abc", "0.02"], ["Infinity", "0.01"]]) {
      await click(q("order-modify")[0]);
      await type("order-modify-price", price!);
      await type("order-modify-quantity", quantity!);
      await click(q("order-modify-submit")[0]);
      await settle();
      expect(root.textContent).toContain("Enter a price and a quantity above zero.");
    }
    expect(wiring.paper.getOpenOrders().map((o) => o.orderId)).toEqual([made.orderId]);
    expect(outcome()).toBeUndefined();
  });

  it("fills a resting order on the program's ticker and the desk shows the position", async () => {
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    await mount();
    listeners.get("market-ticker")!({ symbol: "BTCUSDT", price: "29100" });
    await settle();
    expect(q("order-row")).toHaveLength(1);
    listeners.get("market-ticker")!({ symbol: "BTCUSDT", price: "28950" });
    await settle();
    expect(wiring.paper.getOpenOrders()).toEqual([]);
    expect(q("order-row")).toHaveLength(0);
    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["BTCUSDT"]);
    expect(orderCommands()).toEqual([]);
  });

  it("cancels an order and closes a position from the desk", async () => {
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    // A buy at the ticker fills at once: a long position of 0.03.
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.03, price: 30_000, orderType: "LIMIT" });
    await mount();
    expect(q("order-row")).toHaveLength(1);

    await click(q("order-cancel")[0]);
    await settle();
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(wiring.paper.getOpenOrders()).toEqual([]);
    expect(q("order-row")).toHaveLength(0);

    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["BTCUSDT"]);
    await click(q("position-close")[0]);
    await settle(1000);
    expect(outcome()?.dataset.outcome).toBe("done");
    const left = wiring.paper.positionsWithLiquidation().filter((p) => Number(p.long_qty) > 0 || Number(p.short_qty) > 0);
    expect(left).toEqual([]);
    expect(orderCommands()).toEqual([]);
  });
});

describe("the desk in paper mode with the local core running", () => {
  it("lists the core's orders and positions with the page's own paper account's beside them", async () => {
    coreActive = true;
    wire(true);
    wiring.onPaperPrice("BTCUSDT", 30_000);
    // The page's own paper account holds an order and a position the core does not.
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.03, price: 30_000, orderType: "LIMIT" });
    // The program answers with the core's paper account: two orders, a long and a short.
    bridge.on("get_futures_orders", () => [
      { orderId: 100001, symbol: "ETHUSDT", side: "BUY", type: "LIMIT", price: "1700", origQty: "0.2", status: "NEW", time: 1 },
      { orderId: 100002, symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "5200", origQty: "0.2", status: "NEW", time: 2 },
    ]);
    livePositions = [
      { symbol: "ETHUSDT", long_qty: 0.2, short_qty: 0, long_entry_price: 3400, mark_price: 3450, leverage: 10 },
      { symbol: "SOLUSDT", long_qty: 0, short_qty: 3, short_entry_price: 150, mark_price: 149, leverage: 5 },
    ];
    await mount();
    const rows = q("order-row").map((r) => r.dataset.orderId ?? "");
    // The core's two, and the page's resting 29,000 buy (its 30,000 buy filled at once).
    expect(rows.filter((id) => id === "100001" || id === "100002").sort()).toEqual(["100001", "100002"]);
    expect(rows).toHaveLength(3);
    expect(wiring.paper.getOpenOrders().map((o) => String((o as { id?: unknown; orderId?: unknown }).orderId ?? (o as { id?: unknown }).id))).toContain(
      rows.find((id) => id !== "100001" && id !== "100002"));
    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol).sort()).toEqual(["BTCUSDT", "ETHUSDT", "SOLUSDT"]);
  });
});

describe("the panel's bot switch", () => {
  it("reaches the local core, and the acknowledgement says the core was told", async () => {
    wire(true);
    const acks = vi.spyOn(wiring.sync, "writeAck");
    await wiring.handler.handle({ type: "toggleBotActive", active: false, cmdId: "panel-1", timestamp: Date.now() });
    expect(corePosts).toEqual([{ cmd: "toggleBotActive", payload: { active: false } }]);
    expect(acks).toHaveBeenCalledWith("panel-1", expect.objectContaining({ ok: true, active: false, coreNotified: true }));
  });
});

describe("the desk's orders on the exchange", () => {
  const book: Array<Record<string, unknown>> = [];

  beforeEach(() => {
    wire(false);
    livePositions = [];
    book.length = 0;
    book.push({ orderId: 42, clientOrderId: "quor_man_old", symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "29000", origQty: "0.01", status: "NEW", time: 1 });
    wiring.onPaperPrice("BTCUSDT", 30_000);
    bridge
      .on("get_futures_orders", () => book.map((o) => ({ ...o })))
      .on("get_futures_order_history", () => book.map((o) => ({ ...o })))
      .on("get_futures_position_mode", () => false)
      .on("get_asset_precision", () => [0.1, 0.001])
      .on("modify_futures_order", () => Promise.reject("Failed to modify order: not supported"))
      .on("cancel_futures_order", (a) => {
        const i = book.findIndex((o) => String(o.orderId) === String(a.orderId));
        if (i < 0) return Promise.reject('{"code":-2011,"msg":"Unknown order sent."}');
        book.splice(i, 1);
        return { orderId: a.orderId, status: "CANCELED" };
      })
      // The program takes the create and never answers.
      .hold("create_futures_limit_order_smart");
  });

  it("says the outcome is unknown when the re-post outlasts its limit, and posts nothing again", async () => {
    await mount();
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual(["42"]);

    await modifyFromDesk("29500", "0.01");
    await settle(1_000);
    expect(outcome()?.dataset.outcome).toBe("working");
    expect(bridge.called("cancel_futures_order")).toEqual([expect.objectContaining({ orderId: 42 })]);
    expect(bridge.heldCalls("create_futures_limit_order_smart")).toHaveLength(1);

    await settle(30_000);
    await settle();
    expect(outcome()?.dataset.outcome).toBe("unknown");
    expect(outcome()?.textContent).toContain("Outcome unknown");
    expect(outcome()?.textContent).toContain("ORDER-OUTCOME-UNKNOWN");

    // Long past the guard's claim window nothing is posted again on its own.
    await settle(60_000);
    expect(bridge.called("create_futures_limit_order_smart")).toHaveLength(1);

    // Another buy order of the symbol is not cancelled while its re-post would be held back.
    book.push({ orderId: 43, clientOrderId: "quor_man_other", symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "28000", origQty: "0.01", status: "NEW", time: 2 });
    await act(async () => { await store.loadOrders(true); });
    await settle();
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual(["43"]);
    await modifyFromDesk("28500", "0.01");
    await settle(1_000);
    expect(outcome()?.dataset.outcome).toBe("unknown");
    expect(outcome()?.textContent).toContain("order 43 was left as it is");
    expect(bridge.called("cancel_futures_order")).toHaveLength(1);
    expect(book.map((o) => o.orderId)).toEqual([43]);
    expect(orderCommands().filter((n) => n.startsWith("create"))).toEqual(["create_futures_limit_order_smart"]);
  });

  it("reconciles at start-up against last session's list, which the desk's first reads leave alone", async () => {
    storage.setItem("user_active_assets_USR100001", JSON.stringify({ checked: ["BTCUSDT"], nonchecked: [], traded: [] }));
    const lastSession = [
      { orderId: 41, symbol: "BTCUSDT", side: "BUY", price: "28000", origQty: "0.01", status: "NEW" },
      { orderId: 42, symbol: "BTCUSDT", side: "BUY", price: "29000", origQty: "0.01", status: "NEW" },
    ];
    storage.setItem("futures_orders_data", JSON.stringify(lastSession));
    // Order 41 left the book while the program was closed: cancelled, so no counter-order.
    bridge.on("get_futures_order", (a) => ({ orderId: a.orderId, status: "CANCELED" }));
    await mount();
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual(["42"]);
    expect(JSON.parse(storage.getItem("futures_orders_data")!)).toEqual(lastSession);

    const result = await wiring.reconcileOrders();
    await settle();
    expect(bridge.called("get_futures_order")).toEqual([expect.objectContaining({ symbol: "BTCUSDT", orderId: 41 })]);
    expect(result.filledOrdersDetected).toEqual([]);
    expect(result.freshOpenOrders.map((o) => o.orderId)).toEqual([42]);
    expect(orderCommands()).toEqual([]);
    // From now on the stored list follows the exchange's.
    expect(JSON.parse(storage.getItem("futures_orders_data")!).map((o: { orderId: unknown }) => o.orderId)).toEqual(["42"]);
  });

  it("closes a position through the program and says unknown while the close goes unanswered, then what happened", async () => {
    livePositions = [{ symbol: "BTCUSDT", positionAmt: "0.01", positionSide: "BOTH", entryPrice: "29000", markPrice: "30000" }];
    book.length = 0;
    bridge.hold("panic_close_all_positions");
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    await click(q("position-close")[0]);
    await settle();
    expect(bridge.heldCalls("panic_close_all_positions").map((c) => c.args)).toEqual([
      expect.objectContaining({ symbol: "BTCUSDT", side: "LONG", qty: 0.01, marketType: "futures" }),
    ]);
    await settle(90_000);
    expect(outcome()?.dataset.outcome).toBe("unknown");
    expect(outcome()?.textContent).toContain("no answer within 90 s");

    livePositions = [];
    bridge.heldCalls("panic_close_all_positions")[0]!.resolve({ success: true });
    await settle();
    await settle();
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(q("position-row")).toHaveLength(0);
  });

  it("says unknown when a cancellation cannot be confirmed either way", async () => {
    bridge.hold("cancel_futures_order").hold("get_futures_order");
    await mount();
    await click(q("order-cancel")[0]);
    await settle(5_000);
    for (let i = 0; i < 3; i++) await settle(3_300);
    await settle(1_000);
    expect(outcome()?.dataset.outcome).toBe("unknown");
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([]);
  });
});
