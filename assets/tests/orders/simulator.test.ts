// The guard against real parts: the program's own commands (quorvel-invoke, the desktop
// dispatcher without its window) talking to the exchange simulator over TLS. The simulator's
// gateway holds or delays the order request; the guard's own clock is moved by the test once
// the simulator shows the request, so the guard's time limit passes while the program is still
// waiting. Whatever happens, exactly one order may exist at the end.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { OrderOutcomeUnknownError, safePostOrder, unsettledPostKeys, type PostRequest } from "../../src/rules/orders/safePostOrder";
import { modifyOrReplaceOrder } from "../../src/rules/orders/orderModifyService";
import { reconcileOrdersOnStartup } from "../../src/rules/orders/orderReconciliation";
import { closePositionWithFreeQtyPreservation } from "../../src/rules/orders/positionCloser";
import type { OrderClock } from "../../src/rules/orders/env";
import { makeHarness, type Harness } from "./harness";
import { ExchangeSimProcess, InvokeProcess, programsDir, tempDir } from "./simRig";

const dir = programsDir();

/**
 * The guard's clock: its time limits run only when the test moves it. Short pauses (the
 * cancel's 150 ms and 300 ms) pass at once, moving the clock by their length.
 */
class StepClock implements OrderClock {
  private t = 1_700_000_000_000;
  private timers: Array<{ at: number; fn: () => void; id: number }> = [];
  private seq = 0;
  now = () => this.t;
  setTimer = (fn: () => void, ms: number) => {
    const id = ++this.seq;
    if (ms <= 1000) {
      setImmediate(() => {
        if (!this.timers.some((t) => t.id === id)) return;
        this.timers = this.timers.filter((t) => t.id !== id);
        this.t += ms;
        fn();
      });
    }
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  };
  clearTimer = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  advance(ms: number): void {
    this.t += ms;
    const due = this.timers.filter((t) => t.at <= this.t).sort((a, b) => a.at - b.at);
    this.timers = this.timers.filter((t) => t.at > this.t);
    for (const t of due) t.fn();
  }
}

/** Waits for a condition of the running processes; the bound only ends a broken run. */
async function until<T>(probe: () => Promise<T | undefined | false>, what: string, boundMs = 120000): Promise<T> {
  const end = Date.now() + boundMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

type SimOrder = { clientOrderId?: string; status?: string; orderId?: number };
type SimRequest = { method: string; path: string };

describe.skipIf(!dir)("the guard against the exchange simulator through the program's commands", () => {
  let sim: ExchangeSimProcess;
  let lookups: InvokeProcess;
  let creates: InvokeProcess;
  let tmp: ReturnType<typeof tempDir>;
  let h: Harness;
  let clock: StepClock;

  beforeAll(async () => {
    tmp = tempDir();
    sim = await ExchangeSimProcess.start(dir!);
    lookups = InvokeProcess.start(dir!, `${tmp.path}/data`, sim.env);
    await lookups.invoke("save_user_api_credentials", { userCode: "USR_A", apiKey: sim.apiKey, secretKey: sim.secretKey });
  }, 300000);
  afterAll(() => {
    lookups?.stop();
    sim?.stop();
    tmp?.remove();
  });

  beforeEach(async () => {
    await sim.control("POST", "/control/reset-accounts", {});
    await sim.control("POST", "/control/clear-faults", {});
    await sim.control("POST", "/control/clear-requests", {});
    await sim.control("POST", "/control/price", { symbol: "BTCUSDT", price: 30000 });
    // The create runs in a process of its own: a held create must not hold the look-ups up.
    creates = InvokeProcess.start(dir!, `${tmp.path}/data`, sim.env);
    h = makeHarness();
    clock = new StepClock();
    h.env.clock = clock;
    const long = new Set(["create_futures_limit_order_smart", "modify_futures_order"]);
    h.env.invoke = (name, args) => (long.has(name) ? creates.invoke(name, args) : lookups.invoke(name, args));
    h.app.loggedInUser = { userCode: "USR_A" };
    h.precision.clear();
  });
  afterEach(() => {
    creates?.stop();
  });

  const post = (price: number): PostRequest => ({
    symbol: "BTCUSDT",
    direction: "BUY",
    quantity: 0.002,
    price,
    source: "postAutoOrder",
    skipQuantityRecalc: true,
  });
  const orderPosts = async () =>
    ((await sim.control("GET", "/control/requests?path=/fapi/v1/order")) as SimRequest[]).filter((r) => r.method === "POST");
  const bookOrders = async () => (await sim.control("GET", "/control/orders?symbol=BTCUSDT&open=true")) as SimOrder[];

  it("an order placed whose answer is late is found by its client order id: placed, and not posted again", async () => {
    await sim.control("POST", "/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, kind: "delay", delayMs: 60000, afterProcessing: true });
    const answer = safePostOrder(post(29000), h.env);
    await until(async () => (await bookOrders()).length === 1, "the order on the book");
    clock.advance(30000);
    expect(await answer).toBe(true);
    const [order] = await bookOrders();
    expect((h.win.__futuresAllOrders as SimOrder[])[0].clientOrderId).toBe(order.clientOrderId);

    // A repeat of the key is refused by the guard's own records, not sent.
    clock.advance(6000);
    expect(await safePostOrder(post(28000), h.env)).toBe(false);
    expect(await orderPosts()).toHaveLength(1);
    expect(await bookOrders()).toHaveLength(1);
  }, 300000);

  it("a create held at the gateway beyond the guard's limit is unknown, nothing is posted again, and the order that lands later is booked", async () => {
    await sim.control("POST", "/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, holdMs: 20000 });
    const first = safePostOrder(post(29000), h.env).catch((e: unknown) => e);
    await until(async () => (await orderPosts()).length === 1, "the order request at the gateway");
    clock.advance(30000);
    const err = await first;
    expect(err).toBeInstanceOf(OrderOutcomeUnknownError);
    const cid = (err as OrderOutcomeUnknownError).clientOrderId;

    // Long past the claim window, while the exchange still holds it: no second order.
    clock.advance(20000);
    expect(await safePostOrder(post(28500), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain("OUTCOME-UNKNOWN");
    expect(await orderPosts()).toHaveLength(1);

    // The gateway lets it through: the next post finds it, books it and still sends nothing.
    await sim.control("POST", "/control/clock", { advanceMs: 20000 });
    await until(async () => (await bookOrders()).some((o) => o.clientOrderId === cid), "the held order on the book");
    await until(async () => {
      await safePostOrder(post(28500), h.env);
      return unsettledPostKeys(h.env).length === 0;
    }, "the guard to find the order");
    expect((h.win.__futuresAllOrders as SimOrder[]).map((o) => o.clientOrderId)).toEqual([cid]);
    expect(await orderPosts()).toHaveLength(1);
    const book = await bookOrders();
    expect(book).toHaveLength(1);
    expect(book[0].clientOrderId).toBe(cid);
  }, 300000);

  /** A resting buy placed directly on the simulator's book, as the user's earlier order. */
  async function restingOrder(price: number): Promise<number> {
    const placed = (await sim.control("POST", "/control/order", {
      symbol: "BTCUSDT",
      side: "BUY",
      type: "LIMIT",
      price,
      origQty: 0.002,
      clientOrderId: "quor_man_1700000000000_old00",
    })) as { orderId: number };
    return placed.orderId;
  }
  const modifyTo = (orderId: number, price: number) =>
    modifyOrReplaceOrder({ userCode: "USR_A", symbol: "BTCUSDT", orderId, price, quantity: 0.002, side: "BUY" }, h.env);

  it("a modify the program does not support in one call is cancelled, confirmed and re-posted once", async () => {
    const old = await restingOrder(29000);
    // A program without the one-call command answers as it does for any command it lacks.
    const viaProgram = h.env.invoke;
    h.env.invoke = (name, args) =>
      name === "modify_futures_order" ? Promise.reject(new Error(`Command ${name} is not supported by this program`)) : viaProgram(name, args);
    const r = await modifyTo(old, 28800);
    expect(r).toMatchObject({ success: true, singleCallUsed: false, cancelVerified: true });
    const book = await bookOrders();
    expect(book).toHaveLength(1);
    expect(book[0]).toMatchObject({ clientOrderId: r.newClientOrderId, price: 28800 });
    expect(await orderPosts()).toHaveLength(1);
  }, 300000);

  it.each([
    // 0.001 x 4000 = 4 USDT: under the exchange's least order value.
    { name: "a value under the least order value", price: 4000, quantity: 0.001, says: "nothing was cancelled" },
    // Under the step of 0.001: the quantity rounds to nothing.
    { name: "a quantity that rounds to nothing", price: 29000, quantity: 0.0001, says: "Miktar precision yuvarlaması sonucu geçersiz (0)" },
    // The symbol's filters cannot be read: the strict path's post would go through the same read.
    {
      name: "symbol filters it could not read",
      price: 28800,
      quantity: 0.002,
      says: "Order not sent: symbol filters of BTCUSDT could not be read",
      fault: { path: "/fapi/v1/exchangeInfo", method: "GET", count: 1, status: 503 },
    },
    { name: "a client order id it does not accept", price: 28800, quantity: 0.002, cid: "my id!", says: 'Invalid client order id: "my id!"' },
  ])("a modify the program refuses for $name leaves the order as it was", async ({ price, quantity, says, fault, cid }) => {
    const old = await restingOrder(29000);
    if (fault) await sim.control("POST", "/control/fault", fault);
    const r = await modifyOrReplaceOrder(
      { userCode: "USR_A", symbol: "BTCUSDT", orderId: old, price, quantity, side: "BUY", ...(cid ? { newClientOrderId: cid } : {}) },
      h.env,
    );
    expect(r).toMatchObject({ success: false, singleCallUsed: true, cancelVerified: false });
    expect(r.error).toContain(says);
    const book = await bookOrders();
    expect(book.map((o) => o.orderId)).toEqual([old]);
    const cancels = ((await sim.control("GET", "/control/requests?path=/fapi/v1/order")) as SimRequest[]).filter((q) => q.method === "DELETE");
    expect(cancels).toEqual([]);
    expect(await orderPosts()).toEqual([]);
  }, 300000);

  it("a one call held at the gateway beyond 12 s is settled by look-up: never a second replacement", async () => {
    const old = await restingOrder(29000);
    await sim.control("POST", "/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, holdMs: 20000 });
    const first = modifyTo(old, 28800);
    await until(async () => (await orderPosts()).length === 1, "the replacement at the gateway");
    clock.advance(12000);
    const r = await first;
    expect(r).toMatchObject({ success: false, singleCallUsed: true, outcome: "unknown" });
    const cid = r.newClientOrderId!;

    // The user tries again: nothing is cancelled or posted while the first is unsettled.
    clock.advance(20000);
    expect((await modifyTo(old, 28700)).outcome).toBe("unknown");
    expect(await orderPosts()).toHaveLength(1);

    await sim.control("POST", "/control/clock", { advanceMs: 20000 });
    await until(async () => (await bookOrders()).some((o) => o.clientOrderId === cid), "the held replacement on the book");
    const third = await modifyTo(old, 28600);
    expect(third).toMatchObject({ success: false, singleCallUsed: true, newClientOrderId: cid });
    expect(third.error).toBe(`Order ${old} was already replaced by ${cid}; modify it instead`);
    expect(await orderPosts()).toHaveLength(1);
    const book = await bookOrders();
    expect(book.map((o) => o.clientOrderId)).toEqual([cid]);
  }, 300000);

  const rest = async (symbol: string, side: string, price: number, qty: number) =>
    ((await sim.control("POST", "/control/order", { symbol, side, type: "LIMIT", price, origQty: qty })) as { orderId: number }).orderId;

  it("start-up reconciliation: a filled order gives one counter order, an expired one none", async () => {
    const filled = await rest("BTCUSDT", "BUY", 29000, 0.002);
    const expired = await rest("BTCUSDT", "BUY", 28900, 0.002);
    const open = await rest("BTCUSDT", "BUY", 28800, 0.002);
    const cached = (await lookups.invoke("get_futures_orders", { userCode: "USR_A", marketType: "futures", market_type: "futures" })) as SimOrder[];
    expect(cached).toHaveLength(3);
    h.storage.setItem("futures_orders_data", JSON.stringify(cached));
    await sim.control("POST", "/control/fill", { orderId: filled });
    await sim.control("POST", "/control/expire", { orderId: expired });

    const r = await reconcileOrdersOnStartup("USR_A", "futures", h.env);
    expect(r.filledOrdersDetected.map((f) => f.orderId)).toEqual([filled]);
    expect(r.filledOrdersDetected[0]).toMatchObject({ symbol: "BTCUSDT", side: "BUY", filledQuantity: 0.002, filledPrice: 29000 });
    expect(r.freshOpenOrders.map((o) => o.orderId)).toEqual([open]);
    const counters = h.dispatched.filter((d) => d.event === "triggerCreateCounterOrder");
    expect(counters).toHaveLength(1);
  }, 300000);

  it("the closer cancels the nearest pending close orders, closes and re-posts the free quantity on the exchange", async () => {
    await sim.control("POST", "/control/price", { symbol: "ETHUSDT", price: 2000 });
    await sim.control("POST", "/control/position", { symbol: "ETHUSDT", positionSide: "BOTH", amount: -1, entryPrice: 2000 });
    await rest("ETHUSDT", "BUY", 1990, 0.3);
    await rest("ETHUSDT", "BUY", 1950, 0.5);
    const far = await rest("ETHUSDT", "BUY", 1800, 0.4);
    h.futuresTickers = { ETHUSDT: { price: 2000 } };
    const futuresOrders = (await lookups.invoke("get_futures_orders", { userCode: "USR_A", marketType: "futures", market_type: "futures", symbol: "ETHUSDT" })) as SimOrder[];

    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders, lang: "EN" }, h.env);

    const positions = (await sim.control("GET", "/control/positions")) as Array<{ symbol: string; positionAmt?: string | number; amount?: number }>;
    const eth = positions.filter((p) => p.symbol === "ETHUSDT");
    expect(eth.map((p) => Number(p.positionAmt ?? p.amount))).toEqual([-0.4]);
    const book = ((await sim.control("GET", "/control/orders?symbol=ETHUSDT&open=true")) as Array<SimOrder & { price: number; origQty: number }>)
      .map((o) => [o.orderId === far ? "far" : "new", o.price, o.origQty])
      .sort();
    expect(book).toEqual([
      ["far", 1800, 0.4],
      ["new", 1950, 0.2],
    ]);
    expect(h.notices.map((n) => n.text)).toEqual([
      "🧹 2 pending close order(s) close to live price canceled (free qty will be preserved).",
      "📋 Free qty preserved: 0.2 BUY order re-posted at 1950.",
    ]);
  }, 300000);
});
