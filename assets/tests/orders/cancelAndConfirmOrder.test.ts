import { describe, expect, it, vi } from "vitest";
import { cancelAndConfirmOrder } from "../../src/rules/orders/cancelAndConfirmOrder";
import { freshHarnessEach, runOut, T0, type Harness } from "./harness";

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
  h.win.__futuresAllOrders = [
    { orderId: 42, symbol: "BTCUSDT", side: "BUY", status: "NEW" },
    { orderId: 43, symbol: "BTCUSDT", side: "SELL", status: "NEW" },
  ];
});

/** Runs a cancel to its end, moving fake time as far as it needs. */
const run = <T>(p: Promise<T>, ms = 60000): Promise<T> => runOut(p, ms);

const ids = () => (h.win.__futuresAllOrders as Array<{ orderId: number }>).map((o) => o.orderId);

describe("cancelAndConfirmOrder", () => {
  it("refuses an order id of 0 without any command or user action", async () => {
    const r = await cancelAndConfirmOrder("U1", "btc", 0, "futures", 3, h.env);
    expect(r).toEqual({ success: false, status: "UNKNOWN", error: "Geçersiz emir ID'si (0). İptal doğrulanamadı." });
    expect(h.bridge.calls).toEqual([]);
    expect(h.actions.started).toEqual([]);
  });

  it("confirms from the cancel's own answer, purges and pauses 150 ms", async () => {
    h.bridge.on("cancel_futures_order", () => ({ status: "CANCELED" }));
    const p = cancelAndConfirmOrder("U1", "btc", 42, "futures", 3, h.env);
    let settled = false;
    void p.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(149);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toEqual({ success: true, status: "CANCELED" });
    expect(ids()).toEqual([43]);
    expect(h.actions.started[0]).toMatchObject({ name: "cancel_order_BTCUSDT", category: "order_operation", source: "desktop", timeout: 15000 });
    expect(h.actions.active.size).toBe(0);
    expect(h.recorded[0]).toMatchObject({ name: "cancel_futures_order", high: true });
  });

  it("reports a filled order as FILLED and keeps it in the list", async () => {
    h.bridge.on("cancel_futures_order", () => ({ status: "filled" }));
    expect(await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env))).toEqual({
      success: false,
      status: "FILLED",
      error: "Order was filled",
    });
    expect(ids()).toEqual([42, 43]);
  });

  it.each([
    { status: "CANCELED", result: { success: true, status: "CANCELED" } },
    { status: "EXPIRED", result: { success: true, status: "CANCELED" } },
    { status: "FILLED", result: { success: false, status: "FILLED", error: "Order was filled" } },
  ])("a first cancel that times out after 5 s is settled by the query answering $status", async ({ status, result }) => {
    h.bridge.hold("cancel_futures_order").on("get_futures_order", () => ({ status }));
    const p = cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env);
    await vi.advanceTimersByTimeAsync(4999);
    expect(h.bridge.called("get_futures_order")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await run(p)).toEqual(result);
    expect(h.logs).toContain(
      "warn: [CancelConfirm] Cancel response inconclusive for order 42. Error: Cancel request timeout (5s). Verifying status on Binance...",
    );
  });

  it("stops at once when the query says the order is unknown", async () => {
    h.bridge.on("cancel_futures_order", () => Promise.reject("timeout")).on("get_futures_order", () => Promise.reject("Binance error -2011: Unknown order sent."));
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env));
    expect(r).toEqual({
      success: false,
      status: "UNKNOWN",
      error: "Orijinal emir (42) Binance üzerinde bulunamadı (-2011). İptal doğrulanamadığı için yeni işlem yapılamaz.",
    });
    expect(h.bridge.called("get_futures_order")).toHaveLength(1);
  });

  it("verifies 3 times 300 ms apart and ends ACTIVE when the order stays open", async () => {
    h.bridge
      .on("cancel_futures_order", () => Promise.reject("Service unavailable"))
      .on("get_futures_order", () => ({ status: "NEW" }));
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env));
    expect(r).toEqual({ success: false, status: "ACTIVE", error: "Order 42 remains NEW on Binance" });
    const queries = h.bridge.calls.filter((c) => c.name === "get_futures_order").map((c) => c.at - T0);
    expect(queries).toEqual([0, 300, 600]);
    expect(h.bridge.called("cancel_futures_order")).toHaveLength(3);
    expect(ids()).toEqual([42, 43]);
  });

  it("with 0 attempts queries once", async () => {
    h.bridge.on("cancel_futures_order", () => ({ status: "NEW" })).on("get_futures_order", () => ({ status: "NEW" }));
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 0, h.env));
    expect(r.status).toBe("ACTIVE");
    expect(h.bridge.called("get_futures_order")).toHaveLength(1);
  });

  it("gives each query 3 s and ends UNKNOWN with the cancel's error when none answers", async () => {
    h.bridge.on("cancel_futures_order", () => Promise.reject("Service unavailable")).hold("get_futures_order");
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env));
    expect(r).toEqual({ success: false, status: "UNKNOWN", error: "Cancel error: Service unavailable" });
    const queries = h.bridge.calls.filter((c) => c.name === "get_futures_order").map((c) => c.at - T0);
    expect(queries).toEqual([0, 3300, 6600]);
  });

  it("a ban refusal of the request budget ends UNKNOWN with the ban text", async () => {
    h.ban.recordError = "🚫 BAN ACTIVE: API call blocked. IP banned until 12:00";
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env));
    expect(r).toEqual({ success: false, status: "UNKNOWN", error: "Cancel error: 🚫 BAN ACTIVE: API call blocked. IP banned until 12:00" });
    expect(h.bridge.calls).toEqual([]);
  });

  it("sends the market type with every call and never switches a shared one", async () => {
    h.app.marketType = "spot";
    h.bridge.on("cancel_futures_order", () => ({ status: "NEW" })).on("get_futures_order", () => ({ status: "CANCELED" }));
    const r = await run(cancelAndConfirmOrder("U1", "BTCUSDT", 42, "futures", 3, h.env));
    expect(r.success).toBe(true);
    expect(h.bridge.names()).toEqual(["cancel_futures_order", "get_futures_order"]);
    for (const c of h.bridge.calls) expect(c.args).toMatchObject({ userCode: "U1", symbol: "BTCUSDT", orderId: 42, marketType: "futures" });
  });

  it("cancels in the paper account in paper mode", async () => {
    h.paper.on = true;
    const r = await run(cancelAndConfirmOrder("U1", "btc", 42, "futures", 3, h.env));
    expect(r).toEqual({ success: true, status: "CANCELED" });
    expect(h.paper.cancelled).toEqual([{ symbol: "btc", orderId: 42 }]);
    expect(ids()).toEqual([43]);
    expect(h.bridge.calls).toEqual([]);
    expect(h.actions.active.size).toBe(0);
  });
});
