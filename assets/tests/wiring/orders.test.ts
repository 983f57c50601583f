// @vitest-environment happy-dom
// The desk's own orders through the installed order wiring: the desk's controls, the real order
// modules, the real paper account, risk rules and traffic control, and a fake program behind the
// bridge whose answers the test holds or gives.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../memory-storage";
import { readOrders, readPositions, type DeskData } from "../../src/screens/desk/data";
import { DeskView } from "../../src/screens/desk/DeskView";
import { DeskStore } from "../../src/screens/desk/store";
import { installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import { symbolRulesLoader, type SymbolRules } from "../../src/rules/deskOrders";
import { FakeChart } from "../fake-desk-data";
import { programRefusal } from "../dispatcher-table";
import { FakeBridge } from "../orders/harness";
import { viewRootEach } from "../view-root";
import { quietDeskData, settle, signedInWithoutCloud } from "./deskWiring";

let root: HTMLElement;
let bridge: FakeBridge;
let storage: MemoryStorage;
let wiring: OrderWiring;
let store: DeskStore;
/** The program's event listeners the wiring registered, by event. */
let listeners: Map<string, (payload: unknown) => void>;
/** The exchange's positions as the program lists them. */
let livePositions: Array<Record<string, unknown>> = [];

/** The desk's live reads, from the fake program's order list. */
function programData(): DeskData {
  return quietDeskData({
    orders: async () => readOrders(await bridge.invoke("get_futures_orders", { userCode: "USR100001" })),
    positions: async () => readPositions(livePositions),
    balance: async () => ({ marginBalance: 1000, walletBalance: 1000, availableBalance: 1000, unrealizedPnl: 0 }),
  });
}

/** Whether the page reads the local core (its core proxy mode) in this test. */
let coreActive = false;
/** What the local core's read routes answer, by path without the query. */
let coreRoutes: Record<string, unknown> = {};
/** What the core's cancel job does with an order it is asked to cancel. */
let coreCancel: (orderId: unknown) => void = () => {};
/** What the core's create job does with an order it is asked to place. */
let coreCreate: (payload: Record<string, unknown>) => void = () => {};
/** What the wiring posted to the local core's command route. */
let corePosts: unknown[] = [];
/** The page's window object the wiring keeps its order registries on. */
let pageWin: Record<string, unknown> = {};

function wire(paper: boolean) {
  storage = new MemoryStorage();
  storage.setItem("last_user_code", "USR100001");
  if (paper) storage.setItem("paper_trading_mode", "true");
  bridge = new FakeBridge();
  bridge.refuse = programRefusal;
  const win: Record<string, unknown> = {};
  pageWin = win;
  listeners = new Map();
  wiring = installOrderWiring({
    ...signedInWithoutCloud(bridge),
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    storage,
    win,
    accountChanged: () => { void store.loadOrders(true); void store.loadPositions(true); void store.loadBalance(true); },
    coreActive: () => coreActive,
    postCoreCommand: async (body) => {
      corePosts.push(body);
      if (body.cmd === "cancelOrder") coreCancel(body.payload.orderId);
      if (body.cmd === "createOrder") coreCreate(body.payload);
    },
    coreGet: async (path) => {
      const route = path.split("?")[0]!;
      if (!(route in coreRoutes)) throw new Error(`core ${route}: no route in this test`);
      return typeof coreRoutes[route] === "function" ? (coreRoutes[route] as () => unknown)() : coreRoutes[route];
    },
  });
  store = new DeskStore(wiring.deskData(programData()));
}

function q(testid: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

async function mount(symbolRules: (symbol: string) => Promise<SymbolRules | undefined> = async () => ({ tickSize: 0.1, stepSize: 0.001 })) {
  // The order modules are scripts of their own; the desk's first action would load them.
  await wiring.loadModules();
  await act(() => {
    render(h(DeskView, { store, userName: "Ada", onSignOut: () => {}, chartFactory: () => new FakeChart(), orderActions: wiring.actions,
      symbolRules }), root);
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

/** Answers yes to the desk's confirmation, which must be showing. */
async function confirmYes(name: string) {
  expect(q(`confirm-${name}`)).toHaveLength(1);
  await click(q("confirm-yes")[0]);
}

async function modifyFromDesk(price: string, quantity: string) {
  await click(q("order-modify")[0]);
  await type("order-modify-price", price);
  await type("order-modify-quantity", quantity);
  await click(q("order-modify-submit")[0]);
  // No market price is known in these tests: the desk shows the values and asks first.
  if (q("confirm-modify").length) await confirmYes("modify");
}

const outcome = () => q("order-outcome")[0];
const orderCommands = () => bridge.names().filter((n) => /create|cancel|modify/.test(n));

viewRootEach((fresh) => {
  vi.setSystemTime(1_765_000_000_000);
  root = fresh;
}, () => wiring.stop());

afterEach(() => {
  coreActive = false;
  corePosts = [];
  coreRoutes = {};
  coreCreate = () => {};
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
      // Each field says what is wrong with it, in the page's words; nothing is asked or sent.
      expect(root.querySelectorAll(".q-field-error").length).toBeGreaterThan(0);
      expect(root.textContent).toMatch(/must be above 0|not a number/);
      expect(q("confirm-modify")).toHaveLength(0);
      await act(() => { q("order-modify-submit")[0]!.closest(".q-dialog")!.querySelector<HTMLElement>(".q-dialog-close")!.click(); });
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

    // A cancel asks first; no leaves the order.
    await click(q("order-cancel")[0]);
    expect(q("confirm-cancel")[0]?.textContent).toContain("Buy 0.01 BTCUSDT at 29,000.00");
    await click(q("confirm-no")[0]);
    expect(wiring.paper.getOpenOrders()).toHaveLength(1);
    await click(q("order-cancel")[0]);
    await confirmYes("cancel");
    await settle();
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(wiring.paper.getOpenOrders()).toEqual([]);
    expect(q("order-row")).toHaveLength(0);

    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["BTCUSDT"]);
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle(1000);
    expect(outcome()?.dataset.outcome).toBe("done");
    const left = wiring.paper.positionsWithLiquidation().filter((p) => Number(p.long_qty) > 0 || Number(p.short_qty) > 0);
    expect(left).toEqual([]);
    expect(orderCommands()).toEqual([]);
  });
});

describe("the desk in paper mode with the local core running", () => {
  const coreOrders = [
    { orderId: 100001, symbol: "ETHUSDT", side: "BUY", type: "LIMIT", price: "1700", origQty: "0.2", status: "NEW", time: 1 },
    { orderId: 100002, symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "5200", origQty: "0.2", status: "NEW", time: 2 },
  ];
  beforeEach(() => {
    coreActive = true;
    wire(true);
    wiring.onPaperPrice("BTCUSDT", 30_000);
    // The page's own paper account holds an order and a position the core does not: they are not shown.
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 29_000, orderType: "LIMIT" });
    wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.03, price: 30_000, orderType: "LIMIT" });
    const book = coreOrders.map((o) => ({ ...o }));
    coreRoutes = {
      "/api/orders": () => book.map((o) => ({ ...o })),
      "/api/positions": [
        { symbol: "ETHUSDT", long_qty: 0.2, short_qty: 0, long_entry_price: 3400, mark_price: 3450, leverage: 10 },
        { symbol: "SOLUSDT", long_qty: 0, short_qty: 3, short_entry_price: 150, mark_price: 149, leverage: 5 },
        // A symbol the core lists with nothing held is no position.
        { symbol: "XRPUSDT", long_qty: 0, short_qty: 0, mark_price: 0.5 },
      ],
      "/api/balance": { total_margin_balance: 941.14, available_balance: 900.5, total_unrealized_profit: 8.2 },
      "/api/status": { isPaperTrading: true, botActive: false },
    };
    // The core's cancel job takes the order off its book.
    coreCancel = (id) => { const i = book.findIndex((o) => String(o.orderId) === String(id)); if (i >= 0) book.splice(i, 1); };
    coreCreate = (p) => {
      book.push({ orderId: 100100 + book.length, symbol: String(p.symbol), side: String(p.side), type: "LIMIT", price: String(p.price), origQty: String(p.quantity), status: "NEW", time: 3 });
    };
  });

  it("places the mobile panel's order on the core's paper account and acknowledges what it holds", async () => {
    const acks = vi.spyOn(wiring.sync, "writeAck");
    const handled = wiring.handler.handle({ type: "createOrder", symbol: "ETHUSDT", direction: "BUY", price: 1800, quantity: 0.5, cmdId: "panel-create-1", timestamp: Date.now() });
    await settle(400);
    await handled;
    expect(corePosts).toEqual([{ cmd: "createOrder", payload: { symbol: "ETHUSDT", side: "BUY", quantity: 0.5, price: 1800 } }]);
    expect(acks).toHaveBeenCalledWith("panel-create-1", expect.objectContaining({ ok: true }));
    // The page's own paper account took nothing.
    expect(wiring.paper.getOpenOrders()).toHaveLength(1);
  });

  it("lists, prices and cancels on the core's paper account only", async () => {
    expect(wiring.account()).toBe("core-paper");
    await mount();
    expect(q("order-row").map((r) => r.dataset.orderId).sort()).toEqual(["100001", "100002"]);
    expect(q("total-balance")[0]?.textContent).toContain("$941.14");
    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol).sort()).toEqual(["ETHUSDT", "SOLUSDT"]);

    await click(q("tab-orders")[0]);
    await settle();
    const row = q("order-row").find((r) => r.dataset.orderId === "100001")!;
    await click(row.querySelector<HTMLElement>('[data-testid="order-cancel"]')!);
    await confirmYes("cancel");
    await settle();
    await settle(400);
    expect(corePosts).toEqual([{ cmd: "cancelOrder", payload: { symbol: "ETHUSDT", orderId: 100001 } }]);
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual(["100002"]);
    // The page's own paper account was never touched.
    expect(wiring.paper.getOpenOrders()).toHaveLength(1);
    expect(orderCommands()).toEqual([]);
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
    // The cancel was confirmed before the re-post went out: the user is told the original is gone.
    const reposted = String(bridge.heldCalls("create_futures_limit_order_smart")[0]!.args.clientOrderId);
    expect(outcome()?.textContent).toContain(`Order #42 was cancelled; its replacement (${reposted}) is not confirmed and may still be on the exchange.`);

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
    expect(outcome()?.textContent).toContain("order #43 was left as it is");
    expect(bridge.called("cancel_futures_order")).toHaveLength(1);
    expect(book.map((o) => o.orderId)).toEqual([43]);
    expect(orderCommands().filter((n) => n.startsWith("create"))).toEqual(["create_futures_limit_order_smart"]);
  });

  it("says the original was cancelled and its replacement is not confirmed when the program says so, and sends nothing again", async () => {
    // The program cancels the order, and the replacement's answer is lost.
    bridge.on("modify_futures_order", (a) => {
      const i = book.findIndex((o) => String(o.orderId) === String(a.orderId));
      book.splice(i, 1);
      return Promise.reject(`Failed to modify order: cancelled, new order not confirmed: Failed to send order request: connection reset by peer; the original order (${String(a.orderId)}) was cancelled`);
    });
    await mount();
    await modifyFromDesk("29500", "0.01");
    await settle(1_000);
    await settle();
    expect(outcome()?.dataset.outcome).toBe("unknown");
    const cid = String(bridge.called("modify_futures_order")[0]!.newClientOrderId);
    expect(outcome()?.textContent).toContain(`Order #42 was cancelled; its replacement (${cid}) is not confirmed and may still be on the exchange.`);
    // The open orders are read again: the cancelled order is not shown as standing.
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual([]);
    expect(bridge.called("cancel_futures_order")).toEqual([]);
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([]);
    expect(bridge.called("modify_futures_order")).toHaveLength(1);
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
    await confirmYes("close");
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

  it("reports a close the exchange refused as refused, and posts nothing", async () => {
    livePositions = [{ symbol: "BTCUSDT", positionAmt: "0.01", positionSide: "BOTH", entryPrice: "29000", markPrice: "30000" }];
    book.length = 0;
    // The program answers its report: the one leg refused, the position still open.
    bridge.on("panic_close_all_positions", () => ({
      closed: 0, failed: 1, ok: false, errors: ["BTCUSDT LONG: Market order failed: 400 Bad Request {\"code\":-2022,\"msg\":\"ReduceOnly Order is rejected.\"}"],
      remaining: [{ positionSide: "LONG", quantity: 0.01, symbol: "BTCUSDT" }],
    }));
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle(1000);
    expect(bridge.called("panic_close_all_positions")).toHaveLength(1);
    expect(outcome()?.dataset.outcome).toBe("failed");
    expect(outcome()?.textContent).toContain("It was refused");
    expect(bridge.names()).not.toContain("create_futures_limit_order_smart");
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["BTCUSDT"]);
  });

  it("says unknown when a cancellation cannot be confirmed either way", async () => {
    bridge.hold("cancel_futures_order").hold("get_futures_order");
    await mount();
    await click(q("order-cancel")[0]);
    await confirmYes("cancel");
    await settle(5_000);
    for (let i = 0; i < 3; i++) await settle(3_300);
    await settle(1_000);
    expect(outcome()?.dataset.outcome).toBe("unknown");
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([]);
  });

  it("cancels from the desk with the order id as the number the program reads", async () => {
    // The desk holds the id as text; the program refuses anything but an unsigned number.
    expect(programRefusal("cancel_futures_order", { userCode: "USR100001", symbol: "BTCUSDT", orderId: "42" }))
      .toBe('invalid args `orderId` for command `cancel_futures_order`: invalid type: string "42", expected u64');
    await mount();
    expect(q("order-row").map((r) => r.dataset.orderId)).toEqual(["42"]);
    await click(q("order-cancel")[0]);
    await confirmYes("cancel");
    await settle(1_000);
    expect(bridge.called("cancel_futures_order")).toEqual([{ userCode: "USR100001", symbol: "BTCUSDT", orderId: 42, marketType: "futures" }]);
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(book).toEqual([]);
    expect(q("order-row")).toHaveLength(0);
  });

  it("confirms a cancel that needs the order's status with the id as a number", async () => {
    // The cancel goes unanswered; the status read settles it.
    bridge.hold("cancel_futures_order").on("get_futures_order", (a) => ({ orderId: a.orderId, status: "CANCELED" }));
    await mount();
    await click(q("order-cancel")[0]);
    await confirmYes("cancel");
    await settle(5_000);
    await settle(1_000);
    expect(bridge.called("get_futures_order")).toEqual([expect.objectContaining({ orderId: 42 })]);
    expect(outcome()?.dataset.outcome).toBe("done");
  });

  it.each([
    ["one order", { type: "cancelOrder", symbol: "BTCUSDT", orderId: "42" }],
    ["a batch", { type: "batchCancelOrders", orders: [{ symbol: "BTCUSDT", orderId: "42" }] }],
  ])("cancels the mobile panel's %s on the exchange with the id as a number", async (_, command) => {
    const acks = vi.spyOn(wiring.sync, "writeAck");
    await wiring.loadModules();
    const handled = wiring.handler.handle({ ...command, cmdId: "panel-cancel", timestamp: Date.now() });
    await settle(1_000);
    await handled;
    expect(bridge.called("cancel_futures_order")).toEqual([expect.objectContaining({ symbol: "BTCUSDT", orderId: 42 })]);
    expect(acks).toHaveBeenCalledWith("panel-cancel", expect.objectContaining({ ok: true }));
    expect(book).toEqual([]);
  });

  it("counts the program's long and short quantities in the net position the risk rules read", async () => {
    storage.setItem("quorvel_cached_futures_balance_USR100001", "1000");
    // The program's positions answer: one record per symbol with both legs.
    storage.setItem("futures_positions_snapshot", JSON.stringify([
      { symbol: "BTCUSDT", long_qty: 0.1, short_qty: 0, long_entry_price: 58_000, short_entry_price: 0, mark_price: 59_000, leverage: 10, margin_type: "cross" },
    ]));
    wiring.onPaperPrice("BTCUSDT", 59_000);
    await wiring.loadModules();
    // Net 0.1 × 59,000 = 5,900 against a balance of 1,000: a buy of 0.004 (236) passes six times the balance.
    const r = wiring.risk.evaluateOrderRiskLimits({ symbol: "BTCUSDT", direction: "BUY", price: 59_000, quantity: 0.004, marketType: "futures" });
    expect(r.rule2).toMatchObject({ isApplicable: true, currentRatio: 5.9, simulatedSignedNetPos: 6136, isViolated: true });
    expect(r.isViolating).toBe(true);
    // Ratio 5.9 is the leverage step of factor 1/6: the default cap 50 becomes 8.3 for buys; sells
    // (against the position) keep the cap.
    expect(wiring.risk.getUpperVolumeLimitPerOrder("BUY")).toBe(8.3);
    expect(wiring.risk.getUpperVolumeLimitPerOrder("SELL")).toBe(50);
  });

  it("refuses a manual retry when the earlier create's late answer says placed during the retry's look-up", async () => {
    const place = () => wiring.actions.placeOrder!({ symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: 29_500, quantity: 0.01 });
    await wiring.loadModules();
    const first = place();
    await settle(31_000);
    await settle();
    expect((await first).outcome).toBe("unknown");
    const [create] = bridge.heldCalls("create_futures_limit_order_smart");
    expect(create).toBeDefined();

    // The retry's look-up of the earlier order is held; meanwhile the earlier create answers.
    bridge.hold("get_futures_orders");
    const retry = place();
    await settle();
    expect(bridge.heldCalls("get_futures_orders")).toHaveLength(1);
    create!.resolve({ orderId: 501, clientOrderId: create!.args.clientOrderId, symbol: "BTCUSDT", side: "BUY", price: "29500", origQty: "0.01", status: "NEW" });
    await settle();
    bridge.heldCalls("get_futures_orders")[0]!.resolve([]);
    // Long enough for a second create to run out its own limit, were one sent.
    await settle(31_000);
    const out = await retry;
    expect(out.outcome).toBe("failed");
    expect(out.log).toContain("was placed after all");
    expect(bridge.called("create_futures_limit_order_smart")).toHaveLength(1);
  });
});

describe("the desk's money actions say what the exchange holds afterwards", () => {
  const book: Array<Record<string, unknown>> = [];
  let positions: Array<Record<string, unknown>> = [];
  /** The quantity the program's create puts on the book (it should be the one asked). */
  let createdQty: ((asked: number) => number) = (asked) => asked;
  let nextId = 500;

  beforeEach(() => {
    wire(false);
    book.length = 0;
    createdQty = (asked) => asked;
    book.push({ orderId: 77, clientOrderId: "quor_man_old", symbol: "BTCUSDT", side: "SELL", type: "LIMIT", price: "78000", origQty: "0.002", status: "NEW", time: 1 });
    // The desk's own price of the symbol, as its ticker feed gives it.
    store.tickers.value = { BTCUSDT: { symbol: "BTCUSDT", price: 65_000, changePercent: 0, high: 0, low: 0, volume: 0 } };
    positions = [{ symbol: "ETHUSDT", positionAmt: "0.05", positionSide: "BOTH", entryPrice: "3400", markPrice: "3500", leverage: "10" },
      { symbol: "BTCUSDT", positionAmt: "0", positionSide: "BOTH", entryPrice: "0", markPrice: "65000" }];
    livePositions = positions;
    wiring.onPaperPrice("BTCUSDT", 65_000);
    const place = (a: Record<string, unknown>, cid: unknown) => {
      const order = { orderId: nextId++, clientOrderId: cid, symbol: a.symbol, side: a.side ?? (/^(BUY|ALIŞ)$/i.test(String(a.userDirection)) ? "BUY" : "SELL"), type: "LIMIT",
        price: String(a.price), origQty: String(createdQty(Number(a.quantity))), status: "NEW", time: 5 };
      book.push(order);
      return order;
    };
    bridge
      .on("get_futures_orders", () => book.map((o) => ({ ...o })))
      .on("get_futures_order_history", () => book.map((o) => ({ ...o })))
      .on("get_futures_position_mode", () => false)
      .on("get_asset_precision", () => [0.1, 0.001])
      .on("get_futures_positions", () => livePositions)
      .on("modify_futures_order", (a) => {
        const i = book.findIndex((o) => String(o.orderId) === String(a.orderId));
        book.splice(i, 1);
        return place(a, a.newClientOrderId);
      })
      .on("create_futures_limit_order_smart", (a) => place(a, a.clientOrderId));
  });

  const typed = async (price: string, quantity: string) => {
    await click(q("order-modify")[0]);
    await type("order-modify-price", price);
    await type("order-modify-quantity", quantity);
    await click(q("order-modify-submit")[0]);
  };

  it("reads a price typed as the desk prints it and replaces the order at exactly that price and quantity", async () => {
    await mount();
    await typed("71,500", "0.002");
    // A sell below the market does not ask; it goes as typed.
    expect(q("confirm-modify")).toHaveLength(0);
    await settle();
    await settle(400);
    expect(bridge.called("modify_futures_order")).toEqual([expect.objectContaining({ orderId: 77, price: 71_500, quantity: 0.002 })]);
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(outcome()?.textContent).toContain("Sell 0.002 BTCUSDT at 71,500.00");
    expect(book).toEqual([expect.objectContaining({ price: "71500", origQty: "0.002", side: "SELL" })]);
  });

  it.each([
    ["71.5", "0.002", "under the exchange's minimum of 5 USDT"],
    ["71,5", "0.002", "could be read two ways"],
    ["71500", "0,002", "could be read two ways"],
  ])("refuses %s × %s before anything is sent", async (price, quantity, said) => {
    await mount();
    await typed(price, quantity);
    await settle();
    expect(root.textContent).toContain(said);
    expect(orderCommands()).toEqual([]);
    expect(book.map((o) => o.orderId)).toEqual([77]);
  });

  const RULES_NOT_IN = "The trading rules of BTCUSDT (tick size and step size) are not loaded yet, so nothing was sent. They are being read again: try once more in a moment.";

  it("sends no replacement before the symbol's tick and step are in, and then sends it on them after asking", async () => {
    // The program cannot read the rules for a while (the exchange information is not answered).
    let readable = false;
    bridge.on("get_asset_precision", () => (readable ? [0.1, 0.001] : Promise.reject("Failed to get exchange info: 503")));
    await mount(symbolRulesLoader((n, a) => bridge.invoke(n, a)));
    await typed("71,500.04", "0.0025");
    await settle();
    expect(q("order-modify-error")[0]?.textContent).toBe(RULES_NOT_IN);
    expect(q("confirm-modify")).toHaveLength(0);
    expect(orderCommands()).toEqual([]);

    // Each refused submit reads the rules again; once they are in, the desk shows the values on them.
    readable = true;
    await click(q("order-modify-submit")[0]);
    expect(q("order-modify-error")[0]?.textContent).toBe(RULES_NOT_IN);
    await settle();
    await click(q("order-modify-submit")[0]);
    const asked = q("confirm-modify")[0]?.textContent ?? "";
    expect(asked).toContain("0.002 @ 71,500.00");
    expect(asked).toContain("rounded down to the symbol's step");
    await confirmYes("modify");
    await settle();
    await settle(400);
    expect(bridge.called("get_asset_precision").length).toBeGreaterThanOrEqual(2);
    expect(bridge.called("modify_futures_order")).toEqual([expect.objectContaining({ orderId: 77, price: 71_500, quantity: 0.002 })]);
    expect(book).toEqual([expect.objectContaining({ price: "71500", origQty: "0.002", side: "SELL" })]);
    expect(outcome()?.dataset.outcome).toBe("done");
  });

  it("sends no order from the order entry while the symbol's tick and step are still loading", async () => {
    bridge.hold("get_asset_precision");
    await mount(symbolRulesLoader((n, a) => bridge.invoke(n, a)));
    await type("order-entry-symbol", "btcusdt");
    await settle();
    await type("order-entry-price", "60,000.04");
    await type("order-entry-quantity", "0.0025");
    await click(q("order-entry-submit")[0]);
    expect(q("order-entry-error")[0]?.textContent).toBe(RULES_NOT_IN);
    expect(q("confirm-place")).toHaveLength(0);
    await settle(1_000);
    expect(orderCommands()).toEqual([]);

    // The rules come in: the values to send are shown on the tick and step, and asked first.
    bridge.holding.delete("get_asset_precision");
    for (const held of bridge.heldCalls("get_asset_precision")) held.resolve([0.1, 0.001]);
    await settle();
    await click(q("order-entry-submit")[0]);
    expect(q("confirm-place")[0]?.textContent ?? "").toContain("Buy Limit 0.002 BTCUSDT at 60,000.00");
    await confirmYes("place");
    await settle();
    await settle(400);
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([expect.objectContaining({ symbol: "BTCUSDT", price: 60_000, quantity: 0.002 })]);
    expect(book.at(-1)).toMatchObject({ price: "60000", origQty: "0.002", side: "BUY" });
  });

  it("reports a replacement the program resized as failed, saying what the account holds", async () => {
    createdQty = () => 0.07;
    await mount();
    await typed("71,500", "0.002");
    await settle();
    await settle(400);
    expect(outcome()?.dataset.outcome).toBe("failed");
    expect(outcome()?.textContent).toContain("The account holds Sell 0.07 BTCUSDT at 71,500.00, not Sell 0.002 BTCUSDT at 71,500.00.");
  });

  it("re-posts only the unfilled rest of a partly filled order when the user changes only its price", async () => {
    book[0] = { ...book[0], origQty: "0.003", executedQty: "0.001", status: "PARTIALLY_FILLED" };
    await mount();
    await click(q("order-modify")[0]);
    // The quantity field offers what is still open, not the order's first size.
    expect((q("order-modify-quantity")[0] as HTMLInputElement).value).toBe("0.002");
    await type("order-modify-price", "71,500");
    await click(q("order-modify-submit")[0]);
    if (q("confirm-modify").length) await confirmYes("modify");
    await settle();
    await settle(400);
    expect(bridge.called("modify_futures_order")).toEqual([expect.objectContaining({ orderId: 77, price: 71_500, quantity: 0.002 })]);
    // Filled 0.001 plus 0.002 resting: the 0.003 the user ordered, not 0.004.
    expect(book).toEqual([expect.objectContaining({ price: "71500", origQty: "0.002", side: "SELL" })]);
    expect(outcome()?.dataset.outcome).toBe("done");
  });

  it("places a limit from the order entry with the typed values, asking first when it is far through the market", async () => {
    await mount();
    await type("order-entry-symbol", "btcusdt");
    const side = q("order-entry-side")[0] as HTMLSelectElement;
    await act(() => { side.value = "BUY"; side.dispatchEvent(new Event("change", { bubbles: true })); });
    await settle();
    // 70,000 is 7.7 % above the market: the desk shows the values and asks.
    await type("order-entry-price", "70,000");
    await type("order-entry-quantity", "0.0025");
    expect(q("order-entry-value")[0]?.textContent).toBe("175.00");
    await click(q("order-entry-submit")[0]);
    const asked = q("confirm-place")[0]?.textContent ?? "";
    expect(asked).toContain("Buy Limit 0.002 BTCUSDT at 70,000.00");
    expect(asked).toContain("more than 5 % through the market");
    expect(asked).toContain("rounded down to the symbol's step");
    await click(q("confirm-no")[0]);
    expect(orderCommands()).toEqual([]);

    await type("order-entry-price", "60,000");
    await type("order-entry-quantity", "0.002");
    await click(q("order-entry-submit")[0]);
    expect(q("confirm-place")).toHaveLength(0);
    await settle();
    await settle(400);
    const sent = bridge.called("create_futures_limit_order_smart");
    expect(sent).toEqual([expect.objectContaining({ symbol: "BTCUSDT", price: 60_000, quantity: 0.002 })]);
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(outcome()?.textContent).toContain("Buy 0.002 BTCUSDT at 60,000.00");
    expect(q("order-row").some((r) => r.dataset.orderId === String(book.at(-1)!.orderId))).toBe(true);
  });

  it("lists only held positions, with the header's PnL and net position from the same rows", async () => {
    livePositions = [{ symbol: "ETHUSDT", positionAmt: "0.05", positionSide: "BOTH", entryPrice: "3400", markPrice: "3500", unRealizedProfit: "5", leverage: "10" },
      { symbol: "BTCUSDT", positionAmt: "0", positionSide: "BOTH", entryPrice: "0", markPrice: "65000", unRealizedProfit: "0" }];
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    expect(q("position-row").map((r) => r.dataset.symbol)).toEqual(["ETHUSDT"]);
    expect(q("header-pnl")[0]?.textContent).toContain("+5.00");
    expect(q("net-position")[0]?.textContent).toContain("$175.00");
  });

  it.each([
    ["the exchange takes it", "take", "done", "ETHUSDT LONG 0.05 closed."],
    ["the exchange refuses it", "refuse", "failed",
      "ETHUSDT LONG 0.05 closed, but the free 0.03 Sell at 3,600.00 of the cancelled close orders was not posted again: Not enough margin for this order."],
    ["its create goes unanswered", "hold", "unknown",
      // The wording of an unknown outcome asks for the order list once, in its own close.
      "ETHUSDT LONG 0.05 closed; whether the free 0.03 Sell at 3,600.00 of the cancelled close orders was posted again is not known yet. The program may"],
  ] as const)("a close says whether its free volume was posted again: %s", async (_, create, want, said) => {
    // A resting close order of 0.08 over a close of 0.05: 0.03 of it is to be posted again.
    book.length = 0;
    book.push({ orderId: 91, clientOrderId: "quor_man_tp", symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3600", origQty: "0.08", status: "NEW", time: 1 });
    livePositions = [{ symbol: "ETHUSDT", positionAmt: "0.05", positionSide: "BOTH", entryPrice: "3400", markPrice: "3500", leverage: "10" }];
    wiring.onPaperPrice("ETHUSDT", 3_500);
    bridge
      .on("cancel_futures_orders_bulk", (a) => {
        const gone = new Set((a.orders as Array<{ orderId: unknown }>).map((o) => String(o.orderId)));
        for (let i = book.length - 1; i >= 0; i--) if (gone.has(String(book[i]!.orderId))) book.splice(i, 1);
        // The account stream tells the cancel before the close is sent: the page's lists follow.
        storage.setItem("futures_orders_data", JSON.stringify(book));
        pageWin.__futuresAllOrders = book.map((o) => ({ ...o }));
        return { success: true };
      })
      .on("panic_close_all_positions", () => { livePositions = []; return { closed: 1, failed: 0, errors: [], ok: true }; });
    if (create === "refuse") bridge.on("create_futures_limit_order_smart", () => Promise.reject('{"code":-2019,"msg":"Margin is insufficient."}'));
    if (create === "hold") bridge.hold("create_futures_limit_order_smart");
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle();
    await settle(40_000);
    expect(bridge.called("panic_close_all_positions")).toEqual([expect.objectContaining({ symbol: "ETHUSDT", side: "LONG", qty: 0.05 })]);
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([expect.objectContaining({ symbol: "ETHUSDT", quantity: 0.03, price: 3600 })]);
    expect(outcome()?.dataset.outcome).toBe(want);
    expect(outcome()?.textContent).toContain(said);
    expect(book.map((o) => [o.side, o.origQty, o.price])).toEqual(create === "take" ? [["SELL", "0.03", "3600"]] : []);
    // Saying so changes nothing on the account: no second post, nothing else cancelled or closed.
    await settle(60_000);
    expect(bridge.called("create_futures_limit_order_smart")).toHaveLength(1);
    expect(bridge.called("cancel_futures_orders_bulk")).toHaveLength(1);
    expect(bridge.called("panic_close_all_positions")).toHaveLength(1);
  });

  it.each([
    ["the cancel is confirmed and the page learns of it only later", [], "done", [["SELL", "0.03", "3600"]]],
    ["another close order of the side still stands", [{ orderId: 92, clientOrderId: "quor_man_tp2", symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "4000", origQty: "0.05", status: "NEW", time: 2 }],
      "failed", [["SELL", "0.05", "4000"]]],
    // The order the cancel did not take still rests with its volume: nothing is posted beside it.
    ["the exchange did not cancel the close order", "refuse-cancel", "done", [["SELL", "0.08", "3600"]]],
  ] as const)("a close's re-post of its free volume is judged against the book it left: %s", async (_, extra, want, after) => {
    book.length = 0;
    book.push({ orderId: 91, clientOrderId: "quor_man_tp", symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3600", origQty: "0.08", status: "NEW", time: 1 });
    if (Array.isArray(extra)) book.push(...extra);
    livePositions = [{ symbol: "ETHUSDT", positionAmt: "0.05", positionSide: "BOTH", entryPrice: "3400", markPrice: "3500", leverage: "10" }];
    wiring.onPaperPrice("ETHUSDT", 3_500);
    bridge
      .on("cancel_futures_orders_bulk", (a) => {
        // The program's answer: what it cancelled, and each order it could not. The account
        // stream reports the cancels later, so the page's lists still hold the orders here.
        const asked = a.orders as Array<{ symbol: string; orderId: number }>;
        if (extra === "refuse-cancel") {
          return { deletedCount: 0, total: asked.length, failures: asked.map((o) => ({ ...o, error: "Failed to cancel order: {\"code\":-1001,\"msg\":\"Internal error\"}" })) };
        }
        const gone = new Set(asked.map((o) => String(o.orderId)));
        for (let i = book.length - 1; i >= 0; i--) if (gone.has(String(book[i]!.orderId))) book.splice(i, 1);
        return { deletedCount: asked.length, total: asked.length, failures: [] };
      })
      .on("panic_close_all_positions", () => { livePositions = []; return { closed: 1, failed: 0, errors: [], ok: true }; });
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    expect((pageWin.__futuresAllOrders as Array<{ orderId: unknown }>).map((o) => String(o.orderId))).toContain("91");
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle();
    await settle(40_000);
    // One bulk cancel of the nearest close order, one close, and the re-post only onto a book
    // where no other order of the side stands.
    expect(bridge.called("cancel_futures_orders_bulk").map((c) => c.orders)).toEqual([[{ symbol: "ETHUSDT", orderId: 91 }]]);
    expect(bridge.called("panic_close_all_positions")).toEqual([expect.objectContaining({ symbol: "ETHUSDT", side: "LONG", qty: 0.05 })]);
    expect(bridge.called("create_futures_limit_order_smart")).toEqual(
      want === "done" && extra !== "refuse-cancel" ? [expect.objectContaining({ symbol: "ETHUSDT", quantity: 0.03, price: 3600 })] : [],
    );
    expect(outcome()?.dataset.outcome).toBe(want);
    expect(book.map((o) => [o.side, o.origQty, o.price])).toEqual(after);
    if (want === "failed") {
      // The guard still refuses a re-post beside an order that is really on the book.
      expect(outcome()?.textContent).toContain("was not posted again");
      expect(String(pageWin.__lastSafePostOrderError)).toContain("🛑 [KATI KURAL ENGELLENMESİ] ETHUSDT SELL (BOTH) yönünde zaten 1 aktif emir var.");
    }
  });

  it.each([
    ["the long", "LONG", [["LONG", 0.08]], { long_qty: 0.08, short_qty: 0.03 },
      "Failed: ETHUSDT LONG not closed: Not enough margin for this order. ETHUSDT SHORT: nothing was sent."],
    ["the short", "SHORT", [["LONG", 0.08], ["SHORT", 0.03]], { long_qty: 0, short_qty: 0.03 },
      "Failed: ETHUSDT LONG 0.08 closed. ETHUSDT SHORT not closed: Not enough margin for this order."],
  ] as const)("a hedge pair's close whose %s leg the exchange refuses names that leg and what was left", async (_what, refused, sent, held, said) => {
    book.length = 0;
    livePositions = [{ symbol: "ETHUSDT", long_qty: 0.08, short_qty: 0.03, long_entry_price: 3400, short_entry_price: 3600, mark_price: 3500, leverage: 10 }];
    bridge.on("panic_close_all_positions", (a) => {
      const p = livePositions[0]!;
      if (a.side === refused) {
        return { closed: 0, failed: 1, ok: false, errors: [`ETHUSDT ${refused}: Market order failed: 400 Bad Request {"code":-2019,"msg":"Margin is insufficient."}`] };
      }
      if (a.side === "LONG") p.long_qty = Number(p.long_qty) - Number(a.qty);
      if (a.side === "SHORT") p.short_qty = Number(p.short_qty) - Number(a.qty);
      return { closed: 1, failed: 0, errors: [], ok: true };
    });
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle();
    await settle(5_000);
    expect(bridge.called("panic_close_all_positions").map((c) => [c.side, c.qty])).toEqual(sent);
    expect(livePositions[0]).toMatchObject(held);
    expect(outcome()?.dataset.outcome).toBe("failed");
    expect(outcome()?.textContent).toContain(said);
  });

  it.each([
    ["an even pair", 0.05, 0.05],
    ["an uneven pair", 0.08, 0.03],
  ])("closes both legs of a hedge pair shown in one row: %s", async (_what, longQty, shortQty) => {
    // The program's per-symbol form: a hedge account holding a long and a short of ETHUSDT.
    book.length = 0;
    livePositions = [{ symbol: "ETHUSDT", long_qty: longQty, short_qty: shortQty, long_entry_price: 3400, short_entry_price: 3600, mark_price: 3500, leverage: 10 }];
    bridge.on("panic_close_all_positions", (a) => {
      const held = livePositions[0]!;
      if (a.side === "LONG") held.long_qty = Number(held.long_qty) - Number(a.qty);
      if (a.side === "SHORT") held.short_qty = Number(held.short_qty) - Number(a.qty);
      return { closed: 1, failed: 0, errors: [], ok: true };
    });
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    const button = q("position-close")[0] as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    await click(button);
    const asked = q("confirm-close")[0]?.textContent ?? "";
    expect(asked).toContain(`ETHUSDT LONG: ${longQty} will be closed.`);
    expect(asked).toContain(`ETHUSDT SHORT: ${shortQty} will be closed.`);
    // Both legs are what is sent: both read as such, not the long alone.
    const strong = Array.from(q("confirm-close")[0]!.querySelectorAll("p")).map((p) => p.classList.contains("desk-confirm-sent"));
    expect(strong).toEqual([true, true]);
    await confirmYes("close");
    await settle();
    await settle(5_000);
    expect(bridge.called("panic_close_all_positions")).toEqual([
      expect.objectContaining({ symbol: "ETHUSDT", side: "LONG", qty: longQty }),
      expect.objectContaining({ symbol: "ETHUSDT", side: "SHORT", qty: shortQty }),
    ]);
    expect(livePositions[0]).toMatchObject({ long_qty: 0, short_qty: 0 });
    expect(outcome()?.dataset.outcome).toBe("done");
  });

  it("a close beside a partly filled close order posts again only what that order still held", async () => {
    // 0.02 of the 0.1 close order has filled: 0.08 rests. Closing 0.05 frees 0.03 of it.
    book.length = 0;
    book.push({ orderId: 91, clientOrderId: "quor_man_tp", symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3600", origQty: "0.1", executedQty: "0.02",
      status: "PARTIALLY_FILLED", time: 1 });
    livePositions = [{ symbol: "ETHUSDT", positionAmt: "0.05", positionSide: "BOTH", entryPrice: "3400", markPrice: "3500", leverage: "10" }];
    wiring.onPaperPrice("ETHUSDT", 3_500);
    bridge
      .on("cancel_futures_orders_bulk", (a) => {
        const asked = a.orders as Array<{ symbol: string; orderId: number }>;
        const gone = new Set(asked.map((o) => String(o.orderId)));
        for (let i = book.length - 1; i >= 0; i--) if (gone.has(String(book[i]!.orderId))) book.splice(i, 1);
        return { deletedCount: asked.length, total: asked.length, failures: [] };
      })
      .on("panic_close_all_positions", () => { livePositions = []; return { closed: 1, failed: 0, errors: [], ok: true }; });
    await mount();
    await click(q("tab-positions")[0]);
    await settle();
    await click(q("position-close")[0]);
    await confirmYes("close");
    await settle();
    await settle(40_000);
    expect(bridge.called("panic_close_all_positions")).toEqual([expect.objectContaining({ symbol: "ETHUSDT", side: "LONG", qty: 0.05 })]);
    // The account's resting close volume is 0.08 - 0.05 = 0.03 again, not 0.05.
    expect(bridge.called("create_futures_limit_order_smart")).toEqual([expect.objectContaining({ symbol: "ETHUSDT", quantity: 0.03, price: 3600 })]);
    expect(book.map((o) => [o.side, o.origQty, o.price])).toEqual([["SELL", "0.03", "3600"]]);
    expect(outcome()?.dataset.outcome).toBe("done");
  });

  it.each([
    ["everything closed", { cancelled: 1, failed: 0, errors: [], ok: true }, { closed: 1, failed: 0, errors: [], ok: true }, true, "done",
      "Orders cancelled: 1; positions closed: 1. Nothing is open now."],
    ["a position left", { cancelled: 1, failed: 0, errors: [], ok: true }, { closed: 0, failed: 1, errors: ["ETHUSDT: -2019 Margin is insufficient"], ok: false }, false, "failed",
      "Still open: orders 0, positions 1."],
  ])("closes everything after a confirmation and reports it: %s", async (_, orders, closes, flat, want, said) => {
    bridge
      .on("panic_close_all_orders", () => { book.length = 0; return orders; })
      .on("panic_close_all_positions", () => { if (flat) livePositions = []; return closes; });
    await mount();
    await click(q("desk-panic")[0]);
    expect(q("confirm-panic")[0]?.textContent).toContain("Every open order (1) is cancelled first, then every position (1) is closed at market.");
    await confirmYes("panic");
    await settle();
    // What is left is read again for a few seconds before it is reported.
    await settle(7_000);
    expect(bridge.names().filter((n) => n.startsWith("panic"))).toEqual(["panic_close_all_orders", "panic_close_all_positions"]);
    expect(outcome()?.dataset.outcome).toBe(want);
    expect(outcome()?.textContent).toContain(said);
  });
});

describe("the desk's market orders on a hedge-mode account", () => {
  /** The account's two legs per symbol, as the exchange holds them in hedge mode. */
  let legs: Record<string, { LONG: number; SHORT: number }> = {};

  /** The program's positions, in its cached form and in the exchange's rows, from the legs. */
  const publish = () => {
    storage.setItem("futures_positions_snapshot", JSON.stringify(Object.entries(legs).map(([symbol, l]) => (
      { symbol, long_qty: l.LONG, short_qty: l.SHORT, long_entry_price: 65_000, short_entry_price: 65_000, mark_price: 65_000, leverage: 10, margin_type: "cross" }))));
    livePositions = Object.entries(legs).flatMap(([symbol, l]) => [
      { symbol, positionAmt: String(l.LONG), positionSide: "LONG", entryPrice: "65000", markPrice: "65000", leverage: "10" },
      { symbol, positionAmt: String(-l.SHORT), positionSide: "SHORT", entryPrice: "65000", markPrice: "65000", leverage: "10" },
    ]);
  };

  beforeEach(() => {
    wire(false);
    store.tickers.value = { BTCUSDT: { symbol: "BTCUSDT", price: 65_000, changePercent: 0, high: 0, low: 0, volume: 0 } };
    wiring.onPaperPrice("BTCUSDT", 65_000);
    bridge
      .on("get_futures_orders", () => [])
      .on("get_futures_order_history", () => [])
      .on("get_futures_position_mode", () => true)
      .on("get_asset_precision", () => [0.1, 0.001])
      .on("get_futures_positions", () => livePositions)
      // The program passes the order on as the exchange takes it: in hedge mode a position side
      // is required, and a leg cannot be reduced below nothing.
      .on("create_futures_market_order", (a) => {
        const side = String(a.side);
        const ps = a.positionSide as "LONG" | "SHORT" | undefined;
        const refused = (body: string) => Promise.reject(`Failed to create market order: Market order failed: 400 Bad Request ${body}`);
        if (ps !== "LONG" && ps !== "SHORT") return refused('{"code":-4061,"msg":"Order\'s position side does not match user\'s setting."}');
        const l = (legs[String(a.symbol)] ??= { LONG: 0, SHORT: 0 });
        const q = Number(a.quantity);
        const opening = (ps === "LONG") === (side === "BUY");
        if (!opening && l[ps] + 1e-12 < q) return refused('{"code":-2022,"msg":"ReduceOnly Order is rejected."}');
        l[ps] = Math.round((l[ps] + (opening ? q : -q)) * 1e8) / 1e8;
        publish();
        return { orderId: 900, symbol: a.symbol, side, positionSide: ps, type: "MARKET", status: "FILLED", origQty: String(q), executedQty: String(q), avgPrice: "65000" };
      });
  });

  async function marketFromDesk(side: "BUY" | "SELL", quantity: string) {
    await mount();
    await marketFromOpenDesk(side, quantity);
  }

  async function marketFromOpenDesk(side: "BUY" | "SELL", quantity: string) {
    await type("order-entry-symbol", "btcusdt");
    const kind = q("order-entry-type")[0] as HTMLSelectElement;
    await act(() => { kind.value = "MARKET"; kind.dispatchEvent(new Event("change", { bubbles: true })); });
    const pick = q("order-entry-side")[0] as HTMLSelectElement;
    await act(() => { pick.value = side; pick.dispatchEvent(new Event("change", { bubbles: true })); });
    await type("order-entry-quantity", quantity);
    await click(q("order-entry-submit")[0]);
    await confirmYes("place");
    for (let i = 0; i < 10 && !["done", "failed"].includes(outcome()?.dataset.outcome ?? ""); i++) await settle(300);
  }

  it.each([
    ["a buy with nothing held opens the long leg", {}, "BUY", "0.002", "LONG", { LONG: 0.002, SHORT: 0 }],
    ["a sell with nothing held opens the short leg", {}, "SELL", "0.002", "SHORT", { LONG: 0, SHORT: 0.002 }],
    ["a sell within the long held closes from the long leg", { LONG: 0.005, SHORT: 0 }, "SELL", "0.002", "LONG", { LONG: 0.003, SHORT: 0 }],
    ["a buy within the short held closes from the short leg", { LONG: 0, SHORT: 0.004 }, "BUY", "0.004", "SHORT", { LONG: 0, SHORT: 0 }],
    ["a sell beyond the long held opens the short leg", { LONG: 0.001, SHORT: 0 }, "SELL", "0.002", "SHORT", { LONG: 0.001, SHORT: 0.002 }],
  ] as const)("%s", async (_, held, side, quantity, sent, after) => {
    legs = { BTCUSDT: { LONG: 0, SHORT: 0, ...held } };
    publish();
    await marketFromDesk(side, quantity);
    expect(bridge.called("create_futures_market_order")).toEqual([expect.objectContaining({ symbol: "BTCUSDT", side, quantity: Number(quantity), positionSide: sent })]);
    expect(outcome()?.dataset.outcome).toBe("done");
    expect(legs.BTCUSDT).toEqual(after);
    // A market order leaves nothing resting.
    expect(await bridge.invoke("get_futures_orders", { userCode: "USR100001" })).toEqual([]);
  });

  describe("after the user switches the account's position mode on the exchange", () => {
    /** The account's mode as the exchange holds it now. */
    let hedge = false;
    beforeEach(() => {
      hedge = false;
      legs = { BTCUSDT: { LONG: 0, SHORT: 0 } };
      publish();
      const inHedgeMode = bridge.handlers.get("create_futures_market_order")!;
      bridge
        .on("get_futures_position_mode", () => hedge)
        .on("create_futures_market_order", (a) => {
          if (hedge) return inHedgeMode(a);
          if (a.positionSide !== undefined) {
            return Promise.reject('Failed to create market order: Market order failed: 400 Bad Request {"code":-4061,"msg":"Order\'s position side does not match user\'s setting."}');
          }
          return { orderId: 901, symbol: a.symbol, side: a.side, type: "MARKET", status: "FILLED", origQty: String(a.quantity), executedQty: String(a.quantity), avgPrice: "65000" };
        });
    });

    it("a desk opened again reads the mode anew and sends the order in the account's form", async () => {
      await marketFromDesk("BUY", "0.001");
      expect(outcome()?.dataset.outcome).toBe("done");
      expect(bridge.called("create_futures_market_order").at(-1)).not.toHaveProperty("positionSide");

      // The user leaves the desk, switches the account to hedge mode on the exchange and comes back.
      await act(() => { render(null, root); });
      hedge = true;
      await marketFromDesk("BUY", "0.002");
      expect(bridge.called("create_futures_market_order").at(-1)).toMatchObject({ side: "BUY", quantity: 0.002, positionSide: "LONG" });
      expect(outcome()?.dataset.outcome).toBe("done");
      expect(legs.BTCUSDT).toEqual({ LONG: 0.002, SHORT: 0 });
    });

    it("a refusal for the position side reads the mode again, says so, and the next order goes in the account's form", async () => {
      await marketFromDesk("BUY", "0.001");
      expect(outcome()?.dataset.outcome).toBe("done");

      // Switched to hedge mode on the exchange while the desk stays open.
      hedge = true;
      await marketFromOpenDesk("BUY", "0.002");
      expect(outcome()?.dataset.outcome).toBe("failed");
      expect(outcome()?.textContent).toContain("The exchange refused the order's position side");
      expect(outcome()?.textContent).toContain("The desk has read the account's mode again (hedge)");
      expect(legs.BTCUSDT).toEqual({ LONG: 0, SHORT: 0 });

      await marketFromOpenDesk("BUY", "0.002");
      expect(bridge.called("create_futures_market_order").at(-1)).toMatchObject({ side: "BUY", quantity: 0.002, positionSide: "LONG" });
      expect(outcome()?.dataset.outcome).toBe("done");
      expect(legs.BTCUSDT).toEqual({ LONG: 0.002, SHORT: 0 });
      // Nothing was sent again on its own: the user's two tries after the switch, and the first order.
      expect(bridge.called("create_futures_market_order")).toHaveLength(3);
    });
  });

  it("sends no position side on a one-way account", async () => {
    bridge.on("get_futures_position_mode", () => false).on("create_futures_market_order", (a) => (
      a.positionSide === undefined ? { orderId: 901, symbol: a.symbol, side: a.side, type: "MARKET", status: "FILLED", origQty: String(a.quantity), avgPrice: "65000" }
        : Promise.reject('Failed to create market order: Market order failed: 400 Bad Request {"code":-4061,"msg":"Order\'s position side does not match user\'s setting."}')));
    legs = {};
    publish();
    await marketFromDesk("BUY", "0.002");
    expect(bridge.called("create_futures_market_order")).toEqual([expect.not.objectContaining({ positionSide: expect.anything() })]);
    expect(outcome()?.dataset.outcome).toBe("done");
  });
});
