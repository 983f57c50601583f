import { describe, expect, it } from "vitest";
import { checkDraft, deskAccount, findPlaced, floorToStep, roundToTick, type OrderDraft } from "../../src/rules/deskOrders";

describe("the one account the desk works on", () => {
  it.each([
    [{ coreRunning: true, paperMode: true }, "core-paper"],
    [{ coreRunning: false, paperMode: true }, "page-paper"],
    [{ coreRunning: true, paperMode: false }, "exchange"],
    [{ coreRunning: false, paperMode: false }, "exchange"],
  ] as const)("%j → %s", (state, want) => {
    expect(deskAccount(state)).toBe(want);
  });
});

describe("steps and ticks", () => {
  it.each([
    [0.0029, 0.001, 0.002], [0.002, 0.001, 0.002], [1.23456, 0.01, 1.23], [5, 1, 5], [0.3, 0.1, 0.3], [0.0009, 0.001, 0],
  ])("floor %f to step %f → %f", (v, s, want) => expect(floorToStep(v, s)).toBe(want));
  it.each([
    [71500.04, 0.1, 71500], [71500.06, 0.1, 71500.1], [3.14159, 0.01, 3.14], [100, undefined, 100],
  ])("round %f to tick %s → %f", (v, t, want) => expect(roundToTick(v, t)).toBe(want));
});

describe("when an order asks the user to confirm", () => {
  const btc = { tickSize: 0.1, stepSize: 0.001, minNotional: 5 };
  const limit = (over: Partial<OrderDraft>): OrderDraft => ({ symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: 60000, quantity: 0.002, ...over });
  const cases: Array<[string, OrderDraft, number | undefined, string[] | string]> = [
    ["a buy under the market", limit({}), 65000, []],
    ["a buy 4 % above", limit({ price: 67600 }), 65000, []],
    ["a buy 6 % above", limit({ price: 68900 }), 65000, ["through_market"]],
    ["a sell 6 % below", limit({ side: "SELL", price: 61100 }), 65000, ["through_market"]],
    ["a sell above", limit({ side: "SELL", price: 78000 }), 65000, []],
    ["a quantity off the step", limit({ quantity: 0.0025 }), 65000, ["quantity_changed"]],
    ["a price off the tick", limit({ price: 60000.04 }), 65000, ["price_changed"]],
    ["no market price", limit({}), undefined, ["no_market_price"]],
    ["a market order", limit({ type: "MARKET", price: 0 }), 65000, ["market_order"]],
    // 71.5 × 0.002 = 0.143 USDT: refused, never raised to reach the minimum.
    ["a limit under the minimum value", limit({ side: "SELL", price: 71.5 }), 65000, "below_min_notional"],
    ["a quantity under one step", limit({ quantity: 0.0004 }), 65000, "below_step"],
  ];
  it.each(cases)("%s", (_, draft, market, want) => {
    const r = checkDraft(draft, btc, market);
    if (typeof want === "string") expect(r).toMatchObject({ ok: false, error: want });
    else expect(r).toMatchObject({ ok: true, confirm: want });
  });

  it("sends the values on the symbol's step and tick, with the order's value", () => {
    expect(checkDraft(limit({ price: 60000.04, quantity: 0.0025 }), btc, 65000)).toEqual({
      ok: true, send: { price: 60000, quantity: 0.002, value: 120 }, confirm: ["quantity_changed", "price_changed"],
    });
  });
});

describe("reading back what was placed", () => {
  const order = (orderId: string, over = {}) => ({ orderId, symbol: "BTCUSDT", side: "BUY", price: 60000, quantity: 0.002, ...over });
  it("finds the order by its client order id", () => {
    const list = [order("1", { clientOrderId: "a" }), order("2", { clientOrderId: "desk_1" })];
    expect(findPlaced(list, { clientOrderId: "desk_1", symbol: "BTCUSDT", side: "BUY", price: 1, quantity: 9 })?.orderId).toBe("2");
  });
  it("else the one new order of that symbol, side, price and quantity", () => {
    const list = [order("1"), order("2"), order("3", { price: 61000 })];
    expect(findPlaced(list, { symbol: "BTCUSDT", side: "BUY", price: 60000, quantity: 0.002 }, new Set(["1"]))?.orderId).toBe("2");
  });
  it("says nothing when two new orders could be it", () => {
    const list = [order("1"), order("2")];
    expect(findPlaced(list, { symbol: "BTCUSDT", side: "BUY", price: 60000, quantity: 0.002 })).toBeUndefined();
  });
});
