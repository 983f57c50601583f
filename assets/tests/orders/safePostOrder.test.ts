import { describe, expect, it, vi } from "vitest";
import {
  OrderLockManager,
  OrderOutcomeUnknownError,
  postOrder,
  safePostOrder,
  unsettledPostKeys,
  type PostRequest,
} from "../../src/rules/orders/safePostOrder";
import { RequestDeduplicator } from "../../src/rules/orders/requestDeduplicator";
import { freshHarnessEach, withExchange, type Harness } from "./harness";

const auto = (over: Partial<PostRequest> = {}): PostRequest => ({
  symbol: "BTC",
  direction: "ALIŞ",
  quantity: 0.001,
  price: 30000,
  source: "postAutoOrder",
  skipQuantityRecalc: true,
  ...over,
});

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
});

describe("safePostOrder: repeats of one key", () => {
  it("admits one automatic post per key at a time, then spaces them by the suppression window and the post record", async () => {
    withExchange(h);
    h.bridge.hold("create_futures_limit_order_smart");
    const first = safePostOrder(auto(), h.env);
    await vi.advanceTimersByTimeAsync(0);
    expect(await safePostOrder(auto(), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("🔒 IN-FLIGHT(postAutoOrder): BTCUSDT:BUY locked, concurrent post blocked");
    expect((h.win.__inFlightOrderGlobal as Set<string>).has("BTCUSDT:BUY")).toBe(true);

    h.bridge.heldCalls("create_futures_limit_order_smart")[0].resolve({ orderId: 7, clientOrderId: "c7" });
    expect(await first).toBe(true);
    expect((h.win.__inFlightOrderGlobal as Set<string>).size).toBe(0);

    await vi.advanceTimersByTimeAsync(1000);
    expect(await safePostOrder(auto({ price: 31000 }), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("🛑 SUPPRESSION(postAutoOrder): BTCUSDT:BUY active, skipped");

    // Past the window the first order's synthetic copy in memory holds the key.
    await vi.advanceTimersByTimeAsync(5000);
    expect(await safePostOrder(auto({ price: 31000 }), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain("[KATI KURAL ENGELLENMESİ] BTCUSDT BUY (BOTH) yönünde zaten 1 aktif emir var");

    // Without it, the post record refuses until 10 s after the success (a forced post skips
    // the suppression window that the refused post above has set again).
    h.win.__futuresAllOrders = [];
    h.storage.removeItem("futures_orders_data");
    await vi.advanceTimersByTimeAsync(1000);
    expect(await safePostOrder(auto({ price: 32000, force: true }), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("🛑 CROSS-DEDUPE(postAutoOrder): BTCUSDT BUY recently posted via other mechanism (Mükerrer engel)");
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(1);
  });

  it.each([
    { after: 14000, pct: 0.002, refused: true },
    { after: 14000, pct: 0.004, refused: false },
    { after: 16000, pct: 0.002, refused: false },
  ])("the claim of a post refused after it counts for 15 s within 0.3 % ($after ms, $pct)", async ({ after, pct, refused }) => {
    withExchange(h);
    h.bridge.on("create_futures_limit_order_smart", () => Promise.reject("Margin is insufficient"));
    expect(await safePostOrder(auto({ price: 30000 }), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("Borsa emri reddetti: Margin is insufficient");
    await vi.advanceTimersByTimeAsync(after);
    await safePostOrder(auto({ price: 30000 * (1 + pct) }), h.env);
    const claimRefused = String(h.win.__lastSafePostOrderError).startsWith("🛑 CLAIM-DEDUPE(postAutoOrder): BTCUSDT:BUY last=30000");
    expect(claimRefused).toBe(refused);
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(refused ? 1 : 2);
  });
});

describe("safePostOrder: a create that outlasts its time limit", () => {
  it("looks the order up by its client order id and answers placed when it is found", async () => {
    const book = withExchange(h);
    h.bridge.hold("create_futures_limit_order_smart");
    const post = safePostOrder(auto({ clientOrderId: "cid-1" }), h.env);
    await vi.advanceTimersByTimeAsync(0);
    // The exchange has the order although the program has not answered.
    book.history.push({ orderId: 55, clientOrderId: "cid-1", symbol: "BTCUSDT", side: "BUY", status: "NEW" });
    await vi.advanceTimersByTimeAsync(30000);
    expect(await post).toBe(true);
    expect(h.bridge.names()).toEqual([
      "get_futures_position_mode",
      "create_futures_limit_order_smart",
      "get_futures_orders",
      "get_futures_order_history",
    ]);
    expect((h.win.__futuresAllOrders as Array<{ orderId: number }>)[0].orderId).toBe(55);
    expect(unsettledPostKeys(h.env)).toEqual([]);
    // The late answer of the same order books nothing twice.
    h.bridge.heldCalls("create_futures_limit_order_smart")[0].resolve({ orderId: 55, clientOrderId: "cid-1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.win.__futuresAllOrders).toHaveLength(1);
  });

  it("reports the outcome unknown when it is not found, and posts nothing for the key until it is known", async () => {
    const book = withExchange(h);
    h.bridge.hold("create_futures_limit_order_smart");
    const post = safePostOrder(auto({ mustPost: false }), h.env);
    const settled = post.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(30000);
    const err = await settled;
    expect(err).toBeInstanceOf(OrderOutcomeUnknownError);
    expect((err as Error).message).toContain("ORDER-OUTCOME-UNKNOWN(postAutoOrder): BTCUSDT:BUY");
    expect((err as Error).message).toContain("Create order timeout (30s)");
    const cid = (err as OrderOutcomeUnknownError).clientOrderId;
    expect(cid).toMatch(/^quor_auto_\d+_[0-9a-z]{5}$/);
    expect(unsettledPostKeys(h.env)).toEqual(["BTCUSDT:BUY"]);

    // Well past the claim window: still nothing is posted again, automatic or manual.
    await vi.advanceTimersByTimeAsync(20000);
    expect(await safePostOrder(auto({ price: 29000 }), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain("⏳ OUTCOME-UNKNOWN(postAutoOrder): BTCUSDT:BUY earlier order");
    expect(await safePostOrder(auto({ source: "pwaConfirmOrder", isManual: true, price: 29000 }), h.env)).toBe(false);
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(1);

    // The exchange shows it now: the next post books it and still does not post again.
    book.orders.push({ orderId: 77, clientOrderId: cid, symbol: "BTCUSDT", side: "BUY", status: "NEW", price: "30000" });
    expect(await safePostOrder(auto({ price: 29000 }), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain(`earlier order ${cid} was placed after all (NEW)`);
    expect((h.win.__futuresAllOrders as Array<{ orderId: number }>).map((o) => o.orderId)).toEqual([77]);
    expect(unsettledPostKeys(h.env)).toEqual([]);
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(1);
  });

  it("opens the key again once the program's late answer refuses the order", async () => {
    withExchange(h);
    h.bridge.hold("create_futures_limit_order_smart");
    const settled = safePostOrder(auto(), h.env).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(30000);
    expect(await settled).toBeInstanceOf(OrderOutcomeUnknownError);
    h.bridge.heldCalls("create_futures_limit_order_smart")[0].reject("Order would immediately trigger");
    await vi.advanceTimersByTimeAsync(16000);
    expect(unsettledPostKeys(h.env)).toEqual([]);
    h.bridge.holding.delete("create_futures_limit_order_smart");
    expect(await safePostOrder(auto({ price: 29000 }), h.env)).toBe(true);
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(2);
  });

  it("takes an answer of unknown execution status as unknown, and opens the key once a look-up long after the send finds nothing", async () => {
    withExchange(h);
    const unknown =
      'Failed to create smart limit order: Order creation failed: 503 Service Unavailable {"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."}';
    h.bridge.on("create_futures_limit_order_smart", () => Promise.reject(unknown));
    const err = await safePostOrder(auto(), h.env).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(OrderOutcomeUnknownError);
    expect(h.notices.some((n) => n.text.startsWith("Borsa emri reddetti"))).toBe(false);

    await vi.advanceTimersByTimeAsync(59000);
    expect(await safePostOrder(auto({ price: 29000 }), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain("OUTCOME-UNKNOWN");

    await vi.advanceTimersByTimeAsync(1000);
    h.bridge.on("create_futures_limit_order_smart", (a) => ({ orderId: 5, clientOrderId: a.clientOrderId }));
    expect(await safePostOrder(auto({ price: 29000 }), h.env)).toBe(true);
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(2);
  });

  it("books a late success once and keeps the key closed by the post record", async () => {
    withExchange(h);
    h.bridge.hold("create_futures_limit_order_smart");
    const settled = safePostOrder(auto(), h.env).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(30000);
    await settled;
    const held = h.bridge.heldCalls("create_futures_limit_order_smart")[0];
    held.resolve({ orderId: 88, clientOrderId: held.args.clientOrderId });
    await vi.advanceTimersByTimeAsync(0);
    expect(unsettledPostKeys(h.env)).toEqual([]);
    expect((h.win.__futuresAllOrders as Array<{ orderId: number }>).map((o) => o.orderId)).toEqual([88]);
    expect(h.dispatched.filter((d) => d.event === "orderAddedToMemory")).toHaveLength(1);
  });
});

describe("safePostOrder: refusals", () => {
  it.each([
    { name: "NaN quantity", req: { quantity: NaN } },
    { name: "infinite price", req: { price: Infinity } },
    { name: "zero quantity", req: { quantity: 0 } },
    { name: "negative price", req: { price: -1 } },
    { name: "manual with zero price", req: { price: 0, isManual: true, source: "pwaConfirmOrder" } },
  ])("refuses $name before any command", async ({ req }) => {
    withExchange(h);
    expect(await safePostOrder(auto(req), h.env)).toBe(false);
    expect(String(h.win.__lastSafePostOrderError)).toContain("INVALID-ORDER");
    expect(h.bridge.calls).toEqual([]);
  });

  it("refuses while not signed in to the exchange, but not in paper mode", async () => {
    withExchange(h);
    h.app.binanceEnabled = false;
    expect(await safePostOrder(auto(), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("🔒 AUTH(postAutoOrder): User not authenticated, order post cancelled");
    h.paper.on = true;
    expect(await safePostOrder(auto(), h.env)).toBe(true);
    expect(h.paper.created).toHaveLength(1);
  });

  it("shows a ban's remaining time and lets the post-ban cooldown pass", async () => {
    withExchange(h);
    h.ban.clear = false;
    h.app.accountWebSocketBanUntil = Date.now() + 90000;
    expect(await safePostOrder(auto(), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe("🚫 BAN ACTIVE(postAutoOrder): Order post blocked (1m 30s remaining)");
    expect(h.notices.at(-1)).toEqual({ level: "error", text: "🚫 BAN ACTIVE(postAutoOrder): Order post blocked (1m 30s remaining)" });
    h.app.accountWebSocketBanUntil = null;
    expect(await safePostOrder(auto({ symbol: "ETH", price: 2000, quantity: 0.01 }), h.env)).toBe(true);
  });

  it("suspends automatic posts while a user action runs, not manual ones", async () => {
    withExchange(h);
    h.actions.active.add("user");
    expect(await safePostOrder(auto(), h.env)).toBe(false);
    expect(h.notices).toEqual([]);
    await expect(safePostOrder(auto({ mustPost: true }), h.env)).rejects.toThrow("Order post suspended due to active user manual operation");
    expect(await safePostOrder(auto({ source: "pwaConfirmOrder", isManual: true }), h.env)).toBe(true);
    const action = h.actions.started.at(-1)!;
    expect(action).toMatchObject({ name: "post_order_BTC", category: "order_operation", source: "pwa", timeout: 15000 });
    expect(h.actions.ended).toContain(action.id);
    expect(h.manual.registered.at(-1)?.[1]).toMatch(/^quor_man_/);
  });

  it("refuses automatic orders for symbols that are not closely tracked and notes it in the events", async () => {
    withExchange(h);
    const text =
      "🚫 KATI KURAL ENGELLENMESİ: SOLUSDT Yakın Takip Listesinde değil. Yakın takip dışı varlıklar için otomatik emir üretilemez (Sadece TP Pozisyon Kapatma izni vardır).";
    expect(await safePostOrder(auto({ symbol: "SOL", price: 100, quantity: 0.01 }), h.env)).toBe(false);
    expect(h.win.__lastSafePostOrderError).toBe(text);
    expect(h.events).toEqual([{ type: "error", message: text }]);
    await vi.advanceTimersByTimeAsync(16000);
    await expect(safePostOrder(auto({ symbol: "SOL", price: 100, quantity: 0.01, mustPost: true }), h.env)).rejects.toThrow(text);
  });

  it.each([
    { pending: 100.05, refused: true },
    { pending: 100.2, refused: false },
  ])("a split child's duplicate-price check: pending $pending against 100.0", async ({ pending, refused }) => {
    withExchange(h);
    h.bridge.on("get_futures_position_mode", () => true);
    h.precision.set("ETHUSDT", { tickSize: 0.01, stepSize: 0.01 });
    h.win.__futuresAllOrders = [{ symbol: "ETHUSDT", side: "BUY", status: "NEW", price: String(pending), positionSide: "SHORT" }];
    const ok = await safePostOrder(auto({ symbol: "ETHUSDT", price: 100, quantity: 0.1, isSplitChild: true, positionSide: "LONG" }), h.env);
    expect(ok).toBe(!refused);
    if (refused) expect(String(h.win.__lastSafePostOrderError)).toContain("[MÜKERRER FİYAT İHLALİ ENGELLENDİ] ETHUSDT BUY @ 100");
  });

  it("throws without a user code in live mode and posts for paper_user in paper mode", async () => {
    withExchange(h);
    h.app.loggedInUser = null;
    await expect(safePostOrder(auto(), h.env)).rejects.toThrow("User code not found - API call cannot be made");
    h.paper.on = true;
    expect(await safePostOrder(auto({ symbol: "ETH", price: 2000, quantity: 0.01 }), h.env)).toBe(true);
  });
});

describe("safePostOrder: price, quantity and position side", () => {
  it.each([
    { tick: 0.01, price: 123.456, sent: 123.46 },
    { tick: 1, price: 123.456, sent: 123 },
    { tick: 0.0000001, price: 0.123456789, sent: 0.1234568 },
  ])("rounds $price to the nearest tick $tick", async ({ tick, price, sent }) => {
    withExchange(h);
    h.precision.set("BTCUSDT", { tickSize: tick, stepSize: 0.001 });
    expect(await safePostOrder(auto({ price, quantity: 1 }), h.env)).toBe(true);
    expect(h.bridge.called("create_futures_limit_order_smart")[0].price).toBe(sent);
  });

  it("asks the program for a precision the store lacks, and gives up after 10 s keeping the price", async () => {
    withExchange(h);
    h.precision.delete("BTCUSDT");
    h.bridge.hold("get_asset_precision");
    const post = safePostOrder(auto({ price: 30000.123, quantity: 0.0015 }), h.env);
    await vi.advanceTimersByTimeAsync(10000);
    expect(await post).toBe(true);
    expect(h.logs).toContain("warn: Precision handling failed: Get asset precision timeout (10s)");
    expect(h.bridge.called("create_futures_limit_order_smart")[0]).toMatchObject({ price: 30000.123, quantity: 0.001 });
  });

  it.each([
    { bypass: false, qty: 2.5 },
    { bypass: true, qty: 25 },
  ])("sizes a missing-order post for a symbol that is not checked from the cap (bypass $bypass)", async ({ bypass, qty }) => {
    withExchange(h);
    h.precision.set("XRPUSDT", { tickSize: 0.0001, stepSize: 0.1 });
    await postOrder(
      { symbol: "XRP", direction: "SATIŞ", quantity: 1, price: 2, source: "missing_order_creator", positionSide: "LONG", bypassCheckedAsset: bypass },
      h.env,
    );
    expect(h.bridge.called("create_futures_limit_order_smart")[0]).toMatchObject({ quantity: qty, userDirection: "SATIŞ" });
  });

  it.each([
    { hedge: true, quantity: 1, sent: "SHORT" },
    { hedge: true, quantity: 3, sent: "LONG" },
    { hedge: false, quantity: 1, sent: undefined },
    // A repost keeps the side it asks for in the final pass.
    { hedge: true, quantity: 3, requested: "SHORT", source: "timer2-repost", sent: "SHORT" },
    { hedge: true, quantity: 3, requested: "SHORT", source: "postAutoOrder", sent: "LONG" },
  ])("hedge $hedge: an automatic buy of $quantity against a short of 2 ($source $requested) goes out as $sent", async ({ hedge, quantity, sent, requested, source }) => {
    withExchange(h);
    h.bridge.on("get_futures_position_mode", () => hedge);
    h.positions.set("BTCUSDT", { long: 0, short: 2 });
    expect(await safePostOrder(auto({ quantity, price: 20, positionSide: requested, source: source ?? "postAutoOrder" }), h.env)).toBe(true);
    expect(h.bridge.called("create_futures_limit_order_smart")[0].positionSide).toBe(sent);
  });

  it("a forced post replaces every in-memory order of its symbol and side", async () => {
    withExchange(h);
    h.win.__futuresAllOrders = [
      { orderId: 1, symbol: "BTCUSDT", side: "BUY", status: "NEW", price: "25000" },
      { orderId: 2, symbol: "BTCUSDT", side: "SELL", status: "NEW", price: "35000" },
    ];
    expect(await safePostOrder(auto({ source: "pwaConfirmOrder", isManual: true, force: true }), h.env)).toBe(true);
    const ids = (h.win.__futuresAllOrders as Array<{ orderId: number }>).map((o) => o.orderId);
    expect(ids).toEqual([101, 2]);
    const added = h.dispatched.find((d) => d.event === "orderAddedToMemory")!.detail as { isReplacement: boolean };
    expect(added.isReplacement).toBe(true);
    expect(JSON.parse(h.storage.getItem("futures_orders_data")!)).toHaveLength(2);
  });
});

describe("OrderLockManager and RequestDeduplicator", () => {
  it.each([
    { age: 10000, taken: false },
    { age: 10001, taken: true },
  ])("a lock $age ms old is taken: $taken", async ({ age, taken }) => {
    const locks = OrderLockManager.getInstance(h.env);
    expect(locks.acquireLock("BTCUSDT", "ALIŞ", "first")).toBe(true);
    await vi.advanceTimersByTimeAsync(age);
    expect(locks.acquireLock("BTC", "BUY", "second")).toBe(taken);
    expect(h.logs.some((l) => l.startsWith(`warn: ⚠️ LOCK EXPIRED: BTC:BUY (source: first, age: ${age}ms)`))).toBe(taken);
  });

  it("shares one pending request per key, and frees the key when it settles either way", async () => {
    const dedupe = new RequestDeduplicator(h.env.console);
    withExchange(h);
    h.bridge.hold("get_futures_positions");
    const call = () => h.env.invoke("get_futures_positions", { userCode: "U1", marketType: "futures", market_type: "futures" });
    const a = dedupe.deduplicate("get_futures_positions_app", call);
    const b = dedupe.deduplicate("get_futures_positions_app", call);
    expect(a).toBe(b);
    expect(h.bridge.called("get_futures_positions")).toHaveLength(1);
    h.bridge.heldCalls("get_futures_positions")[0].resolve([{ symbol: "BTCUSDT" }]);
    expect(await b).toEqual([{ symbol: "BTCUSDT" }]);
    expect(dedupe.isPending("get_futures_positions_app")).toBe(false);
    const c = dedupe.deduplicate("get_futures_positions_app", call);
    h.bridge.heldCalls("get_futures_positions")[1].reject("boom");
    await expect(c).rejects.toBe("boom");
    expect(dedupe.isPending("get_futures_positions_app")).toBe(false);
    expect(h.bridge.called("get_futures_positions")).toHaveLength(2);
  });
});
