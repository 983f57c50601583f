import { describe, expect, it, vi } from "vitest";
import { type RiskContext, type Row, createRiskRules, getCheckedThresholdPercent, computeStrictRuleMargins } from "../../src/rules/risk";
import { MemoryStorage } from "../memory-storage";

interface Setup {
  balance?: number;
  net?: number;
  checked?: string[];
  prices?: Record<string, number>;
  listbox?: Row[];
  openOrders?: Row[];
  allOrders?: Row[];
  positions?: Row[];
  params?: { paper?: Row; real?: Row; general?: Row };
  paper?: boolean;
  storage?: Record<string, string>;
  precision?: Record<string, { stepSize?: number; stepDecimals?: number }>;
  sideways?: { isSideways: boolean; sidewaysIntensity: number; durationSeconds?: number };
}

function rules(s: Setup = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(s.storage ?? {})) storage.setItem(k, v);
  const info = vi.fn();
  const warn = vi.fn();
  const ctx: RiskContext = {
    storage,
    now: () => 1_700_000_000_000,
    random: () => 0.5,
    info,
    warn,
    portfolioMetrics: () => ({ totalBalance: s.balance ?? 0, signedNetPosition: s.net ?? 0 }),
    isPaperTrading: () => s.paper === true,
    tradingParams: () => s.params ?? {},
    appOpenOrders: () => s.openOrders ?? [],
    checkedSymbols: () => s.checked ?? [],
    precision: (sym) => s.precision?.[sym],
    livePrice: (sym) => s.prices?.[sym],
    futuresPositions: () => s.positions,
    listboxAssets: () => s.listbox,
    futuresAllOrders: () => s.allOrders,
    sidewaysState: () => s.sideways,
  };
  return { r: createRiskRules(ctx), storage, info, warn };
}

const FUNDING = JSON.stringify({ BTCUSDT: { rate: 0.0002 }, ETH: { rate: 0.0002 } });

describe("per-order volume cap", () => {
  it.each([
    ["a stored cap below 10 keeps 50 and never reads the parameters", { storage: { upperVolumeLimitPerBuyOrder: "5" }, params: { real: { upperVolumeLimitPerBuyOrder: 120 } } }, "BUY", 50],
    ["an absent key takes the real parameter", { params: { real: { upperVolumeLimitPerBuyOrder: 120 } } }, "ALIŞ", 120],
    ["paper mode takes the paper parameter, else the general one", { paper: true, params: { paper: {}, general: { upperVolumeLimitPerOrder: 200 } } }, "SELL", 200],
    ["a parameter out of range keeps 50", { params: { real: { upperVolumeLimitPerOrder: 5000 } } }, "SELL", 50],
    ["ratio 1.5, buy: factor 1/2", { balance: 1000, net: 1500 }, "BUY", 25],
    ["ratio 1.5 with positive funding: one step further, 1/3", { balance: 1000, net: 1500, storage: { quorvel_funding_rates_cache: FUNDING } }, "BUY", 15],
    ["ratio 1.5, a sell works against the net long", { balance: 1000, net: 1500 }, "SELL", 50],
    ["ratio 6.5: factor 1/8, one decimal", { balance: 1000, net: 6500 }, "BUY", 6.3],
    ["ratio 6.5 with positive funding stays at 1/8", { balance: 1000, net: 6500, storage: { quorvel_funding_rates_cache: FUNDING } }, "BUY", 6.3],
    ["net short and sell scales too", { balance: 1000, net: -800 }, "SELL", 35],
    ["a net of 5 USDT or less never scales", { balance: 1000, net: 5 }, "BUY", 50],
  ] as const)("%s", (_name, setup, side, expected) => {
    expect(rules(setup as Setup).r.getUpperVolumeLimitPerOrder(side)).toBe(expected);
  });
});

describe("step flooring", () => {
  it.each([
    [1.23456, "BTCUSDT", 0.001, {}, 1.234],
    [0.123456789, "BTCUSDT", 0.0000001, {}, 0.1234567],
    [1.23456, "BTCUSDT", undefined, {}, 1.234],
    [1.23456, "BTCUSDT", undefined, { BTCUSDT: { stepDecimals: 1 } }, 1.2],
    [7.77, "XYZUSDT", undefined, { XYZUSDT: { stepSize: 0.5 } }, 7.5],
    [12.9, "XYZUSDT", 1, {}, 12],
    [0.3, "XYZUSDT", 0.1, {}, 0.3],
    [0, "BTCUSDT", 0.001, {}, 0],
    [-1, "BTCUSDT", 0.001, {}, 0],
    [NaN, "BTCUSDT", 0.001, {}, 0],
    [Infinity, "BTCUSDT", 0.001, {}, 0],
  ])("%d of %s at step %s → %d", (qty, symbol, step, precision, expected) => {
    expect(rules({ precision }).r.formatQuantityWithStepSize(qty, symbol, step)).toBe(expected);
  });
});

describe("live position quantity", () => {
  it("falls through a source that holds the symbol at 0 and skips unreadable JSON", () => {
    const { r } = rules({
      positions: [{ symbol: "BTCUSDT", long_qty: 0, short_qty: "0" }],
      storage: {
        futures_positions_snapshot: "{not json",
        futures_positions_map: JSON.stringify({ BTC: { longQty: "0.25" } }),
        BTCUSDT_short_qty: "-0.5",
      },
    });
    expect(r.getLivePositionQty("btc", "long")).toBe(0.25);
    expect(r.getLivePositionQty("BTCUSDT", "short")).toBe(0.5);
    expect(r.getLivePositionQty("ETHUSDT", "long")).toBe(0);
  });

  it("takes the in-memory list first", () => {
    const { r } = rules({ positions: [{ symbol: "BTCUSDT", longQty: "2" }], storage: { BTCUSDT_long_qty: "9" } });
    expect(r.getLivePositionQty("BTCUSDT", "long")).toBe(2);
  });
});

describe("unified order quantity", () => {
  it.each([
    ["no balance: never below 5.1 USDT of value", {}, "BUY", 0.001, 100, 0.051, 1],
    ["reducing at leverage 0.7 with weight scale 1: 0.3 of the base", { balance: 1000, net: 700, storage: { assetPositionWeightScale: "1" } }, "SELL", 1, 100, 0.3, 0.3],
    ["reducing at leverage 1.5: the share 1/2 times 1.4", { balance: 1000, net: 1500, storage: { assetPositionWeightScale: "1" } }, "SELL", 1, 100, 0.7, 0.7],
    ["reducing capped by the symbol's own net quantity", { balance: 1000, net: 1500, storage: { assetPositionWeightScale: "1", BTCUSDT_net_position: "0.5" } }, "SELL", 1, 100, 0.5, 0.5],
    ["adding in a sideways market: 1 − 0.6 × intensity", { balance: 1000, net: 100, sideways: { isSideways: true, sidewaysIntensity: 0.5 } }, "BUY", 1, 100, 0.7, 0.7],
    ["a quantity that is not positive sizes nothing", { balance: 1000 }, "BUY", -1, 100, 0, 1],
    ["an infinite quantity sizes nothing", { balance: 1000 }, "BUY", Infinity, 100, 0, 1],
  ] as const)("%s", async (_name, setup, dir, base, price, finalQty, assetMultiplier) => {
    const res = await rules(setup as Setup).r.calculateUnifiedOrderQty("BTCUSDT", dir, base, price);
    expect(res.finalQty).toBeCloseTo(finalQty, 10);
    expect(res.assetMultiplier).toBeCloseTo(assetMultiplier, 10);
    expect(res.globalMultiplier).toBe(1);
  });

  it("logs the sideways reduction and the scaling", async () => {
    const { r, info } = rules({ balance: 1000, sideways: { isSideways: true, sidewaysIntensity: 0.5, durationSeconds: 90 } });
    await r.calculateUnifiedOrderQty("btcusdt", "BUY", 1, 100);
    expect(info).toHaveBeenCalledWith(
      "📊 [SIDEWAYS QTY REDUCTION] BTCUSDT BUY (birikim yönü): sidewaysQtyMult=0.7000, intensity=0.500, duration=90s",
    );
    expect(info).toHaveBeenLastCalledWith("ℹ️ Qty Scaling [BTCUSDT BUY]: base=1.00000, final=0.70000, globalMult=1.0000, assetMult=0.7000");
  });
});

describe("risk rules", () => {
  it.each([[0, 100], [1, 100], [2, 50], [3, 45], [4, 40], [5, 35], [6, 30], [9, 30]])("%d checked → %d %%", (n, pct) => {
    expect(getCheckedThresholdPercent(n)).toBe(pct);
  });

  describe("rule 2: six times the balance", () => {
    const base = { balance: 1000, net: 5900, prices: { BTCUSDT: 100 } };
    it("a buy worth 200 on a net long of 5900 breaks it; the room is floored to the step", () => {
      const res = rules(base).r.evaluateOrderRiskLimits({ symbol: "BTCUSDT", direction: "BUY", price: 100, quantity: 2, stepSize: 0.001 });
      expect(res.rule2).toMatchObject({ isApplicable: true, isViolated: true, currentRatio: 5.9, simulatedRatio: 6.1, limitRatio: 6, simulatedSignedNetPos: 6100 });
      expect(res.isViolating).toBe(true);
      expect(res.recommendedQty).toBe(1);
    });
    it.each([
      ["a sell of the same size shrinks the net", { direction: "SELL" }],
      ["an autonomous order is let through", { isAutonomous: true }],
      ["spot orders are outside the rule", { marketType: "spot" }],
    ])("%s", (_name, extra) => {
      const res = rules(base).r.evaluateOrderRiskLimits({ symbol: "BTCUSDT", direction: "BUY", price: 100, quantity: 2, ...extra });
      expect(res.rule2.isViolated).toBe(false);
      expect(res.isViolating).toBe(false);
      expect(res.recommendedQty).toBeUndefined();
    });
    it("no room left recommends 0", () => {
      const res = rules({ balance: 1000, net: 6500, prices: { BTCUSDT: 100 } }).r.evaluateOrderRiskLimits({ symbol: "BTCUSDT", direction: "BUY", price: 0, quantity: 1 });
      expect(res.recommendedQty).toBe(0);
    });
  });

  describe("rule 1: concentration of the checked symbols", () => {
    const heavy = (net: number, extra: Setup = {}): Setup => ({
      balance: 1000,
      net,
      checked: ["BTCUSDT", "ETHUSDT"],
      prices: { BTCUSDT: 1000 },
      positions: [{ symbol: "BTCUSDT", long_qty: 1, short_qty: 0 }],
      listbox: [{ symbol: "ETHUSDT", assetRisk: 1000 }, { symbol: "BTCUSDT", livePrice: 1000 }],
      ...extra,
    });
    const order = { symbol: "BTCUSDT", direction: "BUY", price: 1000, quantity: 1, stepSize: 0.001 };

    it("an increasing order past the share limit is violated with the room as recommendation", () => {
      const res = rules(heavy(2500)).r.evaluateOrderRiskLimits(order);
      expect(res.rule1).toEqual({ isApplicable: true, isViolated: true, currentPct: 50, simulatedPct: 66.7, limitPct: 50, violatingSymbol: "BTC" });
      expect(res.recommendedQty).toBe(0);
    });
    it.each([
      ["two checked, leverage 3.2, no opposite order within 5 %: the anchor refresh passes", [], false],
      ["the same with an opposite order 3 % away is violated", [{ symbol: "BTCUSDT", side: "SATIŞ", price: 1030 }], true],
      ["an opposite order 8 % away does not stop the refresh", [{ symbol: "BTCUSDT", side: "SELL", price: 1080 }], false],
    ])("%s", (_name, openOrders, violated) => {
      const res = rules(heavy(3200, { openOrders })).r.evaluateOrderRiskLimits(order);
      expect(res.rule1.isViolated).toBe(violated);
    });
    it("a portfolio that is not heavy never applies it", () => {
      const res = rules(heavy(1500)).r.evaluateOrderRiskLimits(order);
      expect(res.rule1.isApplicable).toBe(false);
      expect(res.isViolating).toBe(false);
    });
    it("a close that leaves another checked symbol above the limit names that symbol", () => {
      const res = rules(
        heavy(2500, {
          checked: ["BTCUSDT", "ETHUSDT", "SOLUSDT"],
          listbox: [{ symbol: "ETHUSDT", assetRisk: 3000 }, { baseSym: "SOL", netPosQty: -1, livePrice: 100 }],
        }),
      ).r.evaluateOrderRiskLimits({ ...order, direction: "SELL", isCloseOrReduce: true, positionSide: "LONG" });
      expect(res.rule1).toMatchObject({ isApplicable: true, isViolated: true, simulatedPct: 96.8, violatingSymbol: "ETH" });
      expect(res.recommendedQty).toBe(1);
    });
    it("values the other symbols from their positions and prices when the asset list is empty", () => {
      const res = rules(
        heavy(2500, {
          listbox: [],
          positions: [{ symbol: "BTCUSDT", long_qty: 1 }, { symbol: "ETHUSDT", short_qty: 0.5 }],
          prices: { BTCUSDT: 1000, ETH: 2000 },
        }),
      ).r.evaluateOrderRiskLimits(order);
      expect(res.rule1).toMatchObject({ currentPct: 50, simulatedPct: 66.7, isViolated: true });
    });
  });

  it.each([
    ["quantity 0", 0, 100],
    ["negative quantity", -1, 100],
    ["NaN quantity", NaN, 100],
    ["infinite quantity", Infinity, 100],
    ["negative price", 1, -5],
    ["NaN price", 1, NaN],
    ["infinite price", 1, Infinity],
  ])("reports an order with %s as violating, recommending 0", (_name, quantity, price) => {
    const res = rules({ balance: 1000 }).r.evaluateOrderRiskLimits({ symbol: "BTCUSDT", direction: "BUY", price, quantity });
    expect(res).toMatchObject({ isViolating: true, recommendedQty: 0 });
    expect(res.error).toMatch(/^Invalid order/);
  });
});

describe("strict price rule", () => {
  it.each([
    ["small leverage keeps both at 0.004", 1000, 50, 5, 0.004, 0.004],
    ["net long at ratio 1.5 widens the buy margin", 1000, 1500, 5, 0.018, 0.004],
    ["net short widens the sell margin", 1000, -1500, 5, 0.004, 0.018],
    ["stop-loss power 9 strengthens it by 1.3", 1000, 1500, 9, 0.0234, 0.004],
    ["the margin is capped at 0.12", 100, 2000, 9, 0.0988, 0.004],
    ["no balance keeps 0.004", 0, 1500, 5, 0.004, 0.004],
  ])("%s", (_name, balance, net, power, buyMargin, sellMargin) => {
    const m = computeStrictRuleMargins(balance, net, power);
    expect(m.buyMargin).toBeCloseTo(buyMargin, 10);
    expect(m.sellMargin).toBeCloseTo(sellMargin, 10);
  });

  it("boundaries after a BUY at 100 with the ticker at 101", () => {
    const { r } = rules({ balance: 1000, net: 0 });
    r.saveRealizedTradePrice("BTCUSDT", "ALIŞ", 100, 1);
    const b = r.getStrictRuleBoundaries("BTC", "BUY", 101);
    expect(b.maxBuyLimit).toBeCloseTo(99.2, 10);
    expect(b.minSellLimit).toBeCloseTo(101.404, 10);
    expect(b.lastRealizedPrice).toBe(100);
    expect(r.getStrictRuleBoundaries("BTC", "SELL", 101).lastRealizedPrice).toBe(101);
    expect(r.getStrictRuleBoundaries("BTC", "", 101).lastRealizedPrice).toBe(101);
    expect(r.getStrictRuleBoundaries("ETH", "BUY")).toMatchObject({ maxBuyLimit: null, minSellLimit: null, lastRealizedPrice: null });
  });

  it("clamps a buy down to the cap and a sell up to the floor, rounded away from the market", () => {
    const { r } = rules({ balance: 1000 });
    r.saveRealizedTradePrice("BTCUSDT", "BUY", 100, 1);
    expect(r.applyStrictPriceRule("BTCUSDT", "BUY", 100.5, 2, 101)).toEqual({ adjustedPrice: 99.2, wasClamped: true, limitPrice: 99.2, lastRealizedPrice: 100 });
    expect(r.applyStrictPriceRule("BTCUSDT", "SELL", 101, 2, 101)).toMatchObject({ adjustedPrice: 101.41, wasClamped: true, limitPrice: 101.41 });
    expect(r.applyStrictPriceRule("BTCUSDT", "BUY", 98, 2, 101)).toMatchObject({ adjustedPrice: 98, wasClamped: false });
    expect(r.applyStrictPriceRule("BTCUSDT", "BUY", 0, 2, 101)).toEqual({ adjustedPrice: 0, wasClamped: false, limitPrice: null, lastRealizedPrice: null });
  });

  it("keeps the newest realized trade, per mode, and reads it back after a reload", () => {
    const { r, storage } = rules({ storage: { paper_trading_mode: "true" } });
    r.saveRealizedTradePrice("ETHUSDT", "SELL", 2000, 200);
    r.saveRealizedTradePrice("ETHUSDT", "BUY", 1900, 100); // older: only the buy price moves
    expect(r.getLastRealizedTradeDetails("ETH")).toEqual({ price: 2000, side: "SELL" });
    expect(storage.getItem("trade_last_realized_paper_ETH")).toBe("2000");
    expect(storage.getItem("trade_last_buy_paper_ETH")).toBe("1900");
    expect(storage.getItem("trade_last_realized_ETH")).toBeNull();
    const fresh = createRiskRules({ storage, now: () => 0, portfolioMetrics: () => ({ totalBalance: 0, signedNetPosition: 0 }), checkedSymbols: () => [] });
    expect(fresh.getLastRealizedTradeDetails("ETHUSDT")).toEqual({ price: 2000, side: "SELL" });
    r.saveRealizedTradePrice("", "BUY", 1);
    r.saveRealizedTradePrice("ETH", "BUY", -1);
    expect(r.getLastRealizedTradeDetails("ETH").price).toBe(2000);
  });
});

describe("manual orders", () => {
  const manualBuy = { symbol: "BTCUSDT", side: "BUY", price: 100, status: "NEW", clientOrderId: "quor_man_1_abcde" };
  const checked = { checked: ["BTCUSDT"] };

  it.each([
    ["99.5 is above the 1 % boundary", 99.5, true],
    ["98.9 keeps its distance", 98.9, false],
  ])("a pending manual BUY at 100: an automatic buy at %s", (_name, price, violated) => {
    const res = rules(checked).r.checkManualOrderBoundaryViolation("BTCUSDT", "BUY", price, [manualBuy]);
    expect(res.isViolated).toBe(violated);
    expect(res.closestManualPrice).toBe(100);
    expect(res.allowedBoundaryPrice).toBeCloseTo(99, 10);
    if (violated)
      expect(res.reason).toBe(
        "BTCUSDT BUY otomatik emir fiyatı (99.5), bekleyen 'M' manuel BUY emrinden (100) en az %1 daha düşük/uzak olmalıdır! (Azami tavan: 99.0000)",
      );
  });

  it("a sell below a manual sell's boundary is violated", () => {
    const res = rules(checked).r.checkManualOrderBoundaryViolation("BTC", "SATIŞ", 100.5, [
      { symbol: "BTCUSDT", orderSide: "SELL", price: 100, tag: "M" },
    ]);
    expect(res).toMatchObject({ isViolated: true, ruleType: "SELL_BELOW_MANUAL_SELL" });
    expect(res.reason).toContain("(Asgari taban: 101.0000)");
  });

  it("only the nearest pending order counts, and filled ones never do", () => {
    const { r } = rules(checked);
    const automatic = { symbol: "BTCUSDT", side: "BUY", price: 100.2, clientOrderId: "auto_1" };
    expect(r.checkManualOrderBoundaryViolation("BTCUSDT", "BUY", 99.8, [manualBuy, automatic]).isViolated).toBe(false);
    expect(r.checkManualOrderBoundaryViolation("BTCUSDT", "BUY", 99.8, [{ ...manualBuy, status: "FILLED" }]).isViolated).toBe(false);
  });

  it("reads the page's order list, then the stored one", () => {
    expect(rules({ ...checked, allOrders: [manualBuy] }).r.checkManualOrderBoundaryViolation("BTCUSDT", "BUY", 99.5).isViolated).toBe(true);
    const stored = rules({ ...checked, storage: { futures_orders_data: JSON.stringify([manualBuy]) } });
    expect(stored.r.checkManualOrderBoundaryViolation("BTCUSDT", "BUY", 99.5).isViolated).toBe(true);
  });

  it("the strict rule takes the manual boundary as its limit", () => {
    const { r } = rules({ ...checked, allOrders: [manualBuy] });
    expect(r.applyStrictPriceRule("BTCUSDT", "BUY", 99.5)).toEqual({ adjustedPrice: 99, wasClamped: true, limitPrice: 99, lastRealizedPrice: null });
  });

  it.each([
    [{ symbol: "BTCUSDT", clientOrderId: "quor_man_1" }, true],
    [{ symbol: "BTCUSDT", c: "m_77" }, true],
    [{ symbol: "BTCUSDT", origClientOrderId: "M" }, true],
    [{ symbol: "BTCUSDT", label: "M" }, true],
    [{ symbol: "BTCUSDT", is_manual: true }, true],
    [{ symbol: "BTCUSDT", clientOrderId: "grid_1", orderId: 5 }, false],
    [{ symbol: "ETHUSDT", clientOrderId: "quor_man_1", isManual: true }, false],
    [{ clientOrderId: "manual_x" }, true],
  ])("%j is manual: %s", (order, manual) => {
    expect(rules(checked).r.isManualOrder(order)).toBe(manual);
  });

  it("keeps the registry across reloads and logs its changes", () => {
    const { r, storage, info } = rules(checked);
    r.registerManualOrder(" 42 ", "cid-1");
    r.registerManualOrder("0", "");
    expect(info).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith("🛡️ [ManualOrdersManager] Manuel emir koruma altına alındı - OrderId: 42, ClientOrderId: cid-1");
    expect(r.isManualOrder({ symbol: "BTCUSDT", orderId: 42 })).toBe(true);
    r.replaceManualOrder(42, 43, "cid-2");
    const again = createRiskRules({ storage, now: () => 0, portfolioMetrics: () => ({ totalBalance: 0, signedNetPosition: 0 }), checkedSymbols: () => ["BTCUSDT"] });
    expect(again.manualOrdersManager.getManualOrderIds()).toEqual(["43"]);
    expect(again.isManualOrder({ symbol: "BTCUSDT", clientOrderId: "cid-2" })).toBe(true);
    again.manualOrdersManager.syncWithOpenOrders([{ orderId: 7, clientOrderId: "MANUAL_7" }, { orderId: 8, clientOrderId: "x" }]);
    expect(again.manualOrdersManager.hasManualOrderId(7)).toBe(true);
    expect(again.manualOrdersManager.hasManualOrderId(8)).toBe(false);
    again.manualOrdersManager.registerCloseOrder(9, "C_1");
    expect(again.manualOrdersManager.hasCloseClientId("C_1")).toBe(true);
    expect(again.manualOrdersManager.hasTpHuntOrderId(9)).toBe(false);
  });

  it("makes manual client order ids of the time and five characters", () => {
    expect(rules().r.generateManualClientOrderId()).toBe("quor_man_1700000000000_iiiii");
  });
});
