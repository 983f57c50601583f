import { describe, expect, it } from "vitest";
import { closePositionWithFreeQtyPreservation } from "../../src/rules/orders/positionCloser";
import { shouldBypassRestCalls } from "../../src/rules/orders/websocketChecker";
import { freshHarnessEach, withExchange, type Harness } from "./harness";

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
  withExchange(h);
  h.bridge.on("cancel_futures_orders_bulk", () => []).on("panic_close_all_positions", () => ({ closed: 1 }));
  h.futuresTickers = { ETHUSDT: { price: 2000 } };
});

// Two pending close orders: 0.3 nearest to the price, then 0.5.
const closeOrders = (side: "BUY" | "SELL", positionSide?: string) => [
  { orderId: 11, symbol: "ETHUSDT", side, quantity: "0.3", price: side === "BUY" ? "1990" : "2010", ...(positionSide ? { positionSide } : {}) },
  { orderId: 12, symbol: "ETHUSDT", side, quantity: "0.5", price: side === "BUY" ? "1950" : "2050", ...(positionSide ? { positionSide } : {}) },
];

describe("closePositionWithFreeQtyPreservation", () => {
  it("closes directly when no close order is pending on the closing side", async () => {
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "LONG", closeQty: 0.4, futuresOrders: closeOrders("BUY") }, h.env);
    expect(h.bridge.names()).toEqual(["panic_close_all_positions"]);
    expect(h.bridge.called("panic_close_all_positions")[0]).toEqual({ userCode: "U1", marketType: "futures", side: "LONG", symbol: "ETHUSDT", qty: 0.4 });
    expect(h.notices).toEqual([]);
    expect(h.synced).toEqual([]);
    expect(h.actions.active.size).toBe(0);
  });

  it.each([
    { mode: "hedge", hedge: true, posSide: "SHORT" as const, side: "BUY" as const, price: 1950, sentSide: "SHORT" },
    { mode: "hedge", hedge: true, posSide: "LONG" as const, side: "SELL" as const, price: 2050, sentSide: "LONG" },
    { mode: "one-way", hedge: false, posSide: "SHORT" as const, side: "BUY" as const, price: 1950, sentSide: undefined },
  ])("$mode, $posSide: cancels 0.3 and 0.5, closes 0.6 and re-posts 0.2 at $price", async ({ hedge, posSide, side, price, sentSide }) => {
    h.win.__cachedPositionMode = hedge;
    // What is left of the position after the close decides the hedge side of the re-post.
    h.positions.set("ETHUSDT", posSide === "SHORT" ? { long: 0, short: 1 } : { long: 1, short: 0 });
    await closePositionWithFreeQtyPreservation(
      { posSymbol: "ETHUSDT", posSide, closeQty: 0.6, futuresOrders: closeOrders(side, hedge ? posSide : undefined), lang: "EN" },
      h.env,
    );
    expect(h.bridge.names()).toEqual(["cancel_futures_orders_bulk", "panic_close_all_positions", "create_futures_limit_order_smart"]);
    expect(h.bridge.called("cancel_futures_orders_bulk")[0].orders).toEqual([
      { symbol: "ETHUSDT", orderId: 11 },
      { symbol: "ETHUSDT", orderId: 12 },
    ]);
    expect(h.bridge.called("panic_close_all_positions")[0].qty).toBe(0.6);
    const create = h.bridge.called("create_futures_limit_order_smart")[0];
    expect(create).toMatchObject({ quantity: 0.2, price, userDirection: side === "BUY" ? "ALIŞ" : "SATIŞ", isManualSource: false });
    expect(create.positionSide).toBe(sentSide);
    expect(h.notices.map((n) => n.text)).toEqual([
      "🧹 2 pending close order(s) close to live price canceled (free qty will be preserved).",
      `📋 Free qty preserved: 0.2 ${side} order re-posted at ${price}.`,
    ]);
    expect(h.synced.at(-1)).toMatchObject({ type: "position_closed", symbol: "ETHUSDT", marketType: "futures", hasOtherOrdersOrPos: true });
  });

  it("re-posts the free quantity whole when the orders' sum carries binary-fraction noise (0.3 + 0.4 - 0.5)", async () => {
    // A plain step floor, as a sizing rule may do it: 0.19999999999999996 would become 0.199.
    h.env.risk.formatQuantityWithStepSize = (q, step) => Math.floor(q / (step ?? 0.001)) * (step ?? 0.001);
    const orders = [
      { orderId: 11, symbol: "ETHUSDT", side: "BUY", quantity: "0.3", price: "1990" },
      { orderId: 12, symbol: "ETHUSDT", side: "BUY", quantity: "0.4", price: "1950" },
    ];
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.5, futuresOrders: orders }, h.env);
    expect(h.bridge.called("create_futures_limit_order_smart")[0].quantity).toBe(0.2);
  });

  it("counts only the open rest of a partly filled close order as free volume", async () => {
    // The exchange's form: the first size in origQty, the filled part in executedQty. Of order
    // 11 only 0.3 was still on the book; cancelling it frees 0.3, not 0.5.
    const orders = [
      { orderId: 11, symbol: "ETHUSDT", side: "BUY", origQty: "0.5", executedQty: "0.2", status: "PARTIALLY_FILLED", price: "1990" },
      { orderId: 12, symbol: "ETHUSDT", side: "BUY", origQty: "0.5", executedQty: "0", status: "NEW", price: "1950" },
    ];
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: orders, lang: "EN" }, h.env);
    expect((h.bridge.called("cancel_futures_orders_bulk")[0].orders as Array<{ orderId: number }>).map((o) => o.orderId)).toEqual([11, 12]);
    // 0.3 + 0.5 freed, 0.6 closed: 0.2 goes back on the book, so the account's resting close volume stays 0.2.
    expect(h.bridge.called("create_futures_limit_order_smart").map((c) => c.quantity)).toEqual([0.2]);
  });

  it("re-posts nothing when the pending close orders are smaller than the close", async () => {
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 1, futuresOrders: closeOrders("BUY") }, h.env);
    expect(h.bridge.names()).toEqual(["cancel_futures_orders_bulk", "panic_close_all_positions"]);
    expect(h.notices.map((n) => n.text)).toEqual(["🧹 2 adet bekleyen yakın close emri iptal edildi (free miktar korunacak)."]);
  });

  it("a refused re-post is a notice, not a failure of the close", async () => {
    h.bridge.on("create_futures_limit_order_smart", () => Promise.reject("Margin is insufficient"));
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: closeOrders("BUY") }, h.env);
    expect(h.notices.at(-1)).toEqual({ level: "error", text: "⚠️ Dengeleme emri oluşturulamadı: Borsa emri reddetti: Margin is insufficient" });
  });

  it.each([
    // The program's answer: both cancelled, then one of them refused by the exchange.
    { answer: { deletedCount: 2, total: 2, failures: [] }, left: [] as string[], posted: true },
    // The order still resting keeps its volume, so only the cancelled one is free, and it is less than the close.
    { answer: { deletedCount: 1, total: 2, failures: [{ symbol: "ETHUSDT", orderId: 12, error: "Failed to cancel order: -1001" }] }, left: ["12"], posted: false,
      notice: "🧹 1 pending close order(s) close to live price canceled (free qty will be preserved)." },
    // A bare list of failures; then answers that confirm nothing.
    { answer: [], left: [], posted: true },
    { answer: { success: true }, left: ["11", "12"], posted: false },
    { answer: { deletedCount: 2, total: 2, failures: [{ symbol: "ETHUSDT", error: "?" }] }, left: ["11", "12"], posted: false },
    { answer: { deletedCount: 0, total: 2, failures: [] }, left: ["11", "12"], posted: false },
  ] as Array<{ answer: unknown; left: string[]; posted: boolean; notice?: string }>)("the page's lists drop only the close orders the bulk cancel confirmed: $answer", async ({ answer, left, posted, notice }) => {
    // The account stream has not reported the cancels yet: the page still lists both orders.
    const listed = closeOrders("BUY").map((o) => ({ ...o, status: "NEW" }));
    h.win.__futuresAllOrders = listed;
    h.storage.setItem("futures_orders_data", JSON.stringify(listed));
    h.bridge.on("cancel_futures_orders_bulk", () => answer);
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: listed, lang: "EN" }, h.env);
    const ids = (list: unknown) => (list as Array<{ orderId: unknown; clientOrderId?: unknown }>).filter((o) => o.orderId === 11 || o.orderId === 12).map((o) => String(o.orderId));
    expect(ids(h.win.__futuresAllOrders)).toEqual(left);
    expect(ids(JSON.parse(h.storage.getItem("futures_orders_data")!))).toEqual(left);
    // With an order still listed the guard refuses the re-post as a second one; without, it goes.
    expect(h.bridge.called("create_futures_limit_order_smart")).toHaveLength(posted ? 1 : 0);
    expect(h.notices.at(-1)?.text).toContain(notice ?? (posted ? "📋 Free qty preserved: 0.2 BUY order re-posted at 1950." : "KATI KURAL ENGELLENMESİ"));
  });

  it("a failed close reaches the caller", async () => {
    h.bridge.on("panic_close_all_positions", () => Promise.reject("ReduceOnly Order is rejected"));
    await expect(
      closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: closeOrders("BUY") }, h.env),
    ).rejects.toBe("ReduceOnly Order is rejected");
    expect(h.bridge.called("create_futures_limit_order_smart")).toEqual([]);
    expect(h.actions.active.size).toBe(0);
  });

  it.each([
    { name: "the only one taken", closeQty: 0.2, refusedId: 11, notices: [] as string[] },
    { name: "one of two taken", closeQty: 0.6, refusedId: 12, notices: ["🧹 1 pending close order(s) close to live price canceled (free qty will be preserved)."] },
  ])("a close order the cancel did not take ($name) still rests: none of its volume is posted again", async ({ closeQty, refusedId, notices }) => {
    h.bridge.on("cancel_futures_orders_bulk", (a) => ({
      deletedCount: (a.orders as unknown[]).length - 1,
      total: (a.orders as unknown[]).length,
      failures: [{ symbol: "ETHUSDT", orderId: refusedId, error: "Failed to cancel order: Request rejected for safety." }],
    }));
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty, futuresOrders: closeOrders("BUY"), lang: "EN" }, h.env);
    expect(h.bridge.called("panic_close_all_positions")[0].qty).toBe(closeQty);
    expect(h.bridge.called("create_futures_limit_order_smart")).toEqual([]);
    expect(h.notices.map((n) => n.text)).toEqual(notices);
  });

  it("a close leg the program reports refused fails the close, and the free volume is not posted", async () => {
    h.bridge.on("panic_close_all_positions", () => ({
      closed: 0, failed: 1, ok: false, errors: ["ETHUSDT SHORT: Market order failed: 400 Bad Request -2022 ReduceOnly Order is rejected."],
      remaining: [{ positionSide: "SHORT", quantity: 1, symbol: "ETHUSDT" }],
    }));
    await expect(
      closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: closeOrders("BUY") }, h.env),
    ).rejects.toThrow("ETHUSDT SHORT: Market order failed: 400 Bad Request -2022 ReduceOnly Order is rejected.");
    expect(h.bridge.called("create_futures_limit_order_smart")).toEqual([]);
    // The cancelled close orders leave the lists; the position is not reported closed.
    expect(h.synced.filter((e) => (e as { type?: string }).type === "position_closed")).toEqual([]);
    expect(h.actions.active.size).toBe(0);
  });

  it.each([
    { name: "no user code", setup: (x: Harness) => (x.app.loggedInUser = null), error: "User code not found" },
    { name: "a close quantity of NaN", setup: () => undefined, error: "Invalid close quantity (NaN) for ETHUSDT", qty: NaN },
  ])("refuses $name before any command", async ({ setup, error, qty }) => {
    setup(h);
    await expect(
      closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: qty ?? 0.6, futuresOrders: closeOrders("BUY") }, h.env),
    ).rejects.toThrow(error);
    expect(h.bridge.calls).toEqual([]);
  });

  it("closes in the paper account in paper mode", async () => {
    h.storage.setItem("is_paper_trading", "true");
    h.paper.on = true;
    await closePositionWithFreeQtyPreservation({ posSymbol: "ETHUSDT", posSide: "SHORT", closeQty: 0.6, futuresOrders: closeOrders("BUY") }, h.env);
    expect(h.paper.cancelled).toEqual([
      { symbol: "ETHUSDT", orderId: 11 },
      { symbol: "ETHUSDT", orderId: 12 },
    ]);
    expect(h.paper.closed).toEqual([["ETHUSDT", "SHORT", 0.6, 2000]]);
    expect(h.paper.created[0]).toMatchObject({ quantity: 0.2, price: 1950, direction: "BUY" });
    expect(h.bridge.names()).not.toContain("panic_close_all_positions");
  });
});

describe("shouldBypassRestCalls", () => {
  it.each([
    { reconnecting: true, connected: true, key: true, bypass: false },
    { reconnecting: false, connected: true, key: true, bypass: true },
    { reconnecting: false, connected: true, key: false, bypass: false },
    { reconnecting: false, connected: false, key: true, bypass: false },
  ])("reconnecting $reconnecting, connected $connected, listen key $key: $bypass", ({ reconnecting, connected, key, bypass }) => {
    Object.assign(h.app, { accountWebSocketReconnecting: reconnecting, isAccountWebSocketConnected: connected, isListenKeyObtained: key });
    expect(shouldBypassRestCalls(h.env)).toBe(bypass);
  });
});
