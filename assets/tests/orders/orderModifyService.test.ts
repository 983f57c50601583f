import { describe, expect, it, vi } from "vitest";
import { modifyOrReplaceOrder, type ModifyReplaceRequest } from "../../src/rules/orders/orderModifyService";
import { OrderLockManager } from "../../src/rules/orders/orderLockManager";
import { freshHarnessEach, runOut, withExchange, type Harness } from "./harness";

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
  h.win.__futuresAllOrders = [{ orderId: 42, symbol: "BTCUSDT", side: "BUY", status: "NEW", price: "29000" }];
});

const run = <T>(p: Promise<T>, ms = 120000): Promise<T> => runOut(p, ms);

const req = (over: Partial<ModifyReplaceRequest> = {}): ModifyReplaceRequest => ({
  userCode: "U1",
  symbol: "btc",
  orderId: 42,
  price: 29500,
  quantity: 0.002,
  side: "BUY",
  newClientOrderId: "quor_man_given",
  ...over,
});

const creates = () => h.bridge.called("create_futures_limit_order_smart");

describe("modifyOrReplaceOrder", () => {
  it.each([
    { name: "order id 0", over: { orderId: 0 }, error: "Geçersiz veya eksik emir ID'si (0). Orijinal emir iptal edilemediği için yeni emir post edilmedi." },
    { name: "NaN price", over: { price: NaN }, error: "Invalid price or quantity (price=NaN, quantity=0.002); the order was left as it is" },
    { name: "negative quantity", over: { quantity: -1 }, error: "Invalid price or quantity (price=29500, quantity=-1); the order was left as it is" },
  ])("refuses $name without touching the order", async ({ over, error }) => {
    const r = await modifyOrReplaceOrder(req(over), h.env);
    expect(r).toEqual({ success: false, singleCallUsed: false, cancelVerified: false, error });
    expect(h.bridge.calls).toEqual([]);
  });

  it.each([
    { answer: { orderId: 77, status: "NEW" }, newOrderId: 77, registryNewId: 77 },
    { answer: { status: "NEW" }, newOrderId: undefined, registryNewId: 42 },
  ])("one call: the answer $answer replaces the order", async ({ answer, newOrderId, registryNewId }) => {
    h.bridge.on("modify_futures_order", () => answer);
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r).toEqual({ success: true, singleCallUsed: true, newOrderId, newClientOrderId: "quor_man_given" });
    expect(h.bridge.called("modify_futures_order")[0]).toEqual({
      userCode: "U1",
      symbol: "BTCUSDT",
      orderId: 42,
      side: "BUY",
      price: 29500,
      quantity: 0.002,
      newClientOrderId: "quor_man_given",
    });
    expect(h.manual.replaced).toEqual([[42, registryNewId, "quor_man_given"]]);
    expect(h.win.__futuresAllOrders).toEqual([]);
    expect(h.actions.started[0]).toMatchObject({ name: "modify_order_BTCUSDT", category: "order_operation" });
    expect(h.actions.active.size).toBe(0);
  });

  it("does not fall back when the one call could not cancel the old order", async () => {
    h.bridge.on("modify_futures_order", () => Promise.reject("Failed to modify order: eski emir iptal edilemedi"));
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r).toEqual({ success: false, singleCallUsed: true, cancelVerified: false, error: "Failed to modify order: eski emir iptal edilemedi" });
    expect(h.bridge.names()).toEqual(["modify_futures_order"]);
  });

  it("strict path: cancels, confirms, then posts one manual replacement under a fresh client order id while holding the lock", async () => {
    withExchange(h);
    h.bridge
      .on("modify_futures_order", () => Promise.reject("Failed to modify order: not supported"))
      .on("cancel_futures_order", () => ({ status: "CANCELED" }));
    // A background holder of the lock is displaced by the user's modify.
    OrderLockManager.getInstance(h.env).acquireLock("BTCUSDT", "ALIŞ", "timer2");
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r).toEqual({ success: true, singleCallUsed: false, cancelVerified: true, newClientOrderId: "quor_man_1" });
    expect(h.logs).toContain("warn: ⚠️ [orderModifyService] Lock busy for BTCUSDT ALIŞ, releasing background lock for manual user modify...");
    expect(creates()).toHaveLength(1);
    expect(creates()[0]).toMatchObject({ clientOrderId: "quor_man_1", isManualSource: true, price: 29500, quantity: 0.002, userDirection: "ALIŞ" });
    expect(h.bridge.names().indexOf("cancel_futures_order")).toBeLessThan(h.bridge.names().indexOf("create_futures_limit_order_smart"));
    expect(h.manual.replaced.at(-1)).toEqual([42, undefined, "quor_man_1"]);
    expect(OrderLockManager.getInstance(h.env).isLocked("BTCUSDT", "ALIŞ")).toBe(false);
  });

  it("strict path posts nothing when the cancellation is not confirmed", async () => {
    withExchange(h);
    h.bridge
      .on("modify_futures_order", () => ({}))
      .on("cancel_futures_order", () => Promise.reject("Service unavailable"))
      .on("get_futures_order", () => ({ status: "NEW" }));
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r.success).toBe(false);
    expect(r.cancelVerified).toBe(false);
    expect(r.error).toBe("Orijinal emir (42) Binance üzerinde iptal edilemedi veya doğrulanamadı (Order 42 remains NEW on Binance). Yeni emir kesinlikle post edilmedi.");
    expect(creates()).toEqual([]);
  });

  it("a one call that outlasts 12 s is settled by finding its replacement: no cancel, no second order", async () => {
    const book = withExchange(h);
    h.bridge.hold("modify_futures_order");
    const p = modifyOrReplaceOrder(req(), h.env);
    await vi.advanceTimersByTimeAsync(0);
    book.orders.push({ orderId: 78, clientOrderId: "quor_man_given", symbol: "BTCUSDT", side: "BUY", status: "NEW" });
    await vi.advanceTimersByTimeAsync(12000);
    const r = await run(p);
    expect(r).toEqual({ success: true, singleCallUsed: true, newOrderId: 78, newClientOrderId: "quor_man_given" });
    expect(h.bridge.called("cancel_futures_order")).toEqual([]);
    expect(creates()).toEqual([]);
    expect(h.manual.replaced).toEqual([[42, 78, "quor_man_given"]]);
  });

  it("a one call that outlasts 12 s and is not found yet is reported unknown, and a second modify never adds a replacement", async () => {
    const book = withExchange(h);
    h.bridge.hold("modify_futures_order").on("cancel_futures_order", () => ({ status: "CANCELED" }));
    const p = modifyOrReplaceOrder(req(), h.env);
    await vi.advanceTimersByTimeAsync(12000);
    const r = await run(p);
    expect(r).toMatchObject({ success: false, singleCallUsed: true, cancelVerified: false, outcome: "unknown" });
    expect(r.error).toBe("Modify outcome unknown for order 42 (replacement not found on the exchange yet); no replacement posted");

    // The user tries again while the first one is still out: refused, nothing cancelled or posted.
    const again = await run(modifyOrReplaceOrder(req({ price: 29600, newClientOrderId: "quor_man_second" }), h.env));
    expect(again.outcome).toBe("unknown");
    expect(h.bridge.called("modify_futures_order")).toHaveLength(1);

    // The program finishes the first modify after all: a third try learns the order was replaced.
    book.orders.push({ orderId: 79, clientOrderId: "quor_man_given", symbol: "BTCUSDT", side: "BUY", status: "NEW" });
    h.bridge.heldCalls("modify_futures_order")[0].resolve({ orderId: 79, status: "NEW" });
    await vi.advanceTimersByTimeAsync(0);
    const third = await run(modifyOrReplaceOrder(req({ price: 29700 }), h.env));
    expect(third).toMatchObject({ success: false, singleCallUsed: true, newOrderId: 79 });
    expect(third.error).toBe("Order 42 was already replaced by quor_man_given; modify it instead");
    expect(h.bridge.called("modify_futures_order")).toHaveLength(1);
    expect(h.bridge.called("cancel_futures_order")).toEqual([]);
    expect(creates()).toEqual([]);
  });

  it.each([
    // The exchange's unknown status: whether the original was cancelled is not known either.
    ['Failed to modify order: {"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."}', false],
    // The program cancelled the original; the replacement's answer was lost.
    ["Failed to modify order: cancelled, new order not confirmed: connection reset by peer; the original order (42) was cancelled", true],
  ] as const)("a one call whose replacement may exist takes no strict path: %s", async (text, cancelVerified) => {
    withExchange(h);
    h.bridge.on("modify_futures_order", () => Promise.reject(text)).on("cancel_futures_order", () => ({ status: "CANCELED" }));
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r).toMatchObject({ success: false, singleCallUsed: true, outcome: "unknown", cancelVerified });
    expect(h.bridge.called("cancel_futures_order")).toEqual([]);
    expect(creates()).toEqual([]);
  });

  it("paper mode refuses for margin with one dollar sign before each amount", async () => {
    h.paper.on = true;
    h.paper.required = 12.345;
    h.paper.available = 3;
    h.env.translate = (key, lang) =>
      key === "err_insufficient_margin_paper" && lang === "TR"
        ? "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: ${0}, Kullanılabilir: ${1}"
        : undefined;
    const r = await run(modifyOrReplaceOrder(req(), h.env));
    expect(r).toEqual({
      success: false,
      singleCallUsed: false,
      error: "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $12.35, Kullanılabilir: $3.00",
    });
    expect(h.paper.cancelled).toEqual([]);
    expect(h.actions.active.size).toBe(0);
  });

  it("paper mode cancels and re-creates in the paper account", async () => {
    h.paper.on = true;
    h.paper.required = 1;
    h.paper.available = 100;
    const r = await run(modifyOrReplaceOrder(req({ positionSide: "LONG" }), h.env));
    expect(r).toEqual({ success: true, singleCallUsed: false, newOrderId: 9001, newClientOrderId: "quor_man_given" });
    expect(h.paper.cancelled).toEqual([{ symbol: "BTCUSDT", orderId: 42 }]);
    expect(h.paper.created[0]).toMatchObject({ symbol: "BTCUSDT", direction: "BUY", price: 29500, positionSide: "LONG", orderType: "LIMIT" });
  });
});
