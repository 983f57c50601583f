import { describe, expect, it, vi } from "vitest";
import {
  VirtualTradingManager,
  calculateLiquidationPrice,
  calculateSymbolMaintMargin,
  getSymbolBracket,
  type PaperAccountPorts,
  type PaperDatabase,
} from "../../src/rules/paper";
import { MemoryStorage } from "../memory-storage";

function account(extra: Partial<PaperAccountPorts> = {}) {
  const storage = new MemoryStorage();
  storage.setItem("paper_trading_mode", "true");
  let now = 1_700_000_000_000;
  const events: Array<[string, unknown]> = [];
  const updates: unknown[] = [];
  const notes: string[] = [];
  const ports: PaperAccountPorts = {
    storage,
    now: () => now,
    random: () => 0.5,
    emitPageEvent: (name, detail) => events.push([name, detail]),
    deliverOrderUpdate: (u) => updates.push(u),
    tellTrackedAssets: (symbol, note) => notes.push(`${symbol}:${note}`),
    ...extra,
  };
  const acct = new VirtualTradingManager(ports);
  return { acct, storage, events, updates, notes, tick: (ms: number) => (now += ms) };
}

describe("maintenance brackets", () => {
  // The same tiers and bounds as the core's paper account: a bound belongs to the tier above.
  it.each([
    ["BTCUSDT", 49_999.99, 0.004, 0],
    ["BTCUSDT", 50_000, 0.005, 50],
    ["BTCUSDT", 6_000_000, 0.05, 141_300],
    ["ETHUSDT", 10_000, 0.0065, 15],
    ["ETHUSDT", 2_000_000, 0.05, 65_365],
    ["LINKUSDT", 260_000, 0.05, 7050],
    ["DOGEUSDT", 9999, 0.005, 0],
    ["PEPEUSDT", 5000, 0.01, 17.5],
    ["PEPEUSDT", 100_000, 0.05, 2892.5],
  ])("%s notional %d → rate %d, off %d", (symbol, notional, rate, amountOff) => {
    expect(getSymbolBracket(symbol, notional)).toEqual({ rate, amountOff });
  });

  it("sums both sides and is 0 without a price", () => {
    expect(calculateSymbolMaintMargin("BTCUSDT", 1.2, 0, 50_000)).toBeCloseTo(250); // 60,000 × 0.005 − 50
    expect(calculateSymbolMaintMargin("LINKUSDT", 26_000, 0, 10)).toBe(5950);
    expect(calculateSymbolMaintMargin("BTCUSDT", 1, 1, 50_000)).toBe(2 * (250 - 50));
    expect(calculateSymbolMaintMargin("BTCUSDT", 1, 0, 0)).toBe(0);
  });
});

describe("liquidation price", () => {
  const at = (price: number) => () => price;
  it("long 1 BTC at 50,000 with 5,000 USDT: 44,950 / 0.995, then 45,000 / 0.996", () => {
    const input = {
      symbol: "BTCUSDT", longQty: 1, shortQty: 0, longEntry: 50_000, shortEntry: 0, balance: 5000,
      positions: [{ symbol: "BTCUSDT", longQty: 1, shortQty: 0, longEntry: 50_000, shortEntry: 0 }],
      priceOf: at(50_000),
    };
    expect(calculateLiquidationPrice(input)).toBeCloseTo(45_000 / 0.996, 6);
  });

  it("a short liquidates above the price", () => {
    const liq = calculateLiquidationPrice({
      symbol: "BTCUSDT", longQty: 0, shortQty: 1, longEntry: 0, shortEntry: 50_000, balance: 5000,
      positions: [], priceOf: at(50_000),
    });
    expect(liq).toBeGreaterThan(50_000);
  });

  it("equity below the maintenance margin answers the price itself; nothing held answers 0", () => {
    const base = { symbol: "BTCUSDT", longEntry: 50_000, shortEntry: 50_000, positions: [], priceOf: at(50_000) };
    expect(calculateLiquidationPrice({ ...base, longQty: 1, shortQty: 0.5, balance: 100 })).toBe(50_000);
    expect(calculateLiquidationPrice({ ...base, longQty: 0, shortQty: 0, balance: 1000 })).toBe(0);
    expect(calculateLiquidationPrice({ ...base, longQty: 1e-9, shortQty: 0, balance: 1000 })).toBe(0);
    expect(calculateLiquidationPrice({ ...base, longQty: 1, shortQty: 0, longEntry: 0, shortEntry: 0, balance: 1000, priceOf: at(0) })).toBe(0);
  });

  it("through the account, per position with leverage and cross margin", () => {
    const { acct, storage } = account();
    storage.setItem("BTCUSDT_leverage", "20");
    acct.onPriceUpdate("BTCUSDT", 50_000);
    expect(acct.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.01, price: 50_000 }).success).toBe(true);
    const [row] = VirtualTradingManager.install({ storage, now: () => 0 }).positionsWithLiquidation();
    expect(row).toMatchObject({ symbol: "BTCUSDT", leverage: 20, margin_type: "cross" });
    expect(row.liquidation_price).toBe(row.long_liquidation_price);
    expect(row.short_liquidation_price).toBeUndefined();
    expect(VirtualTradingManager.getPositions()).toHaveLength(1);
  });
});

describe("paper orders", () => {
  it("refuses a buy that needs more margin than is free, with code -2019 and both amounts", () => {
    const { acct, storage } = account();
    const r = acct.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 1, price: 20_000 });
    expect(r).toEqual({
      success: false,
      orderId: 0,
      code: -2019,
      error: "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $2000.00, Kullanılabilir: $1000.00",
    });
    expect(acct.getOpenOrders()).toEqual([]);
    expect(storage.getItem("quorvel_paper_orders")).toBeNull();
  });

  it("takes the refusal text of the chosen language", () => {
    const text = vi.fn((key: string, lang: string) => (lang === "en" ? `${key}: need {0}, free {1}` : undefined));
    const { acct, storage } = account({ text });
    storage.setItem("quorvel_language", "en");
    const r = acct.createOrder({ symbol: "BTC", direction: "ALIŞ", quantity: 1, price: 20_000 });
    expect(r.success || r.error).toBe("err_insufficient_margin_paper: need $2000.00, free $1000.00");
  });

  it.each([
    ["zero quantity", 0, 100],
    ["negative quantity", -1, 100],
    ["NaN quantity", NaN, 100],
    ["infinite price", 1, Infinity],
    ["zero limit price", 1, 0],
  ])("refuses %s", (_name, quantity, price) => {
    const { acct } = account();
    const r = acct.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity, price, bypassMarginCheck: true });
    expect(r.success).toBe(false);
    expect(!r.success && r.error).toMatch(/^Invalid paper order: quantity and price must be positive finite numbers/);
    expect(acct.getOpenOrders()).toEqual([]);
  });

  it("refuses an order whose notional would not be finite, even without the margin check", () => {
    const { acct } = account();
    const r = acct.createOrder({ symbol: "BTCUSDT", direction: "SELL", quantity: 1e200, price: 1e200, bypassMarginCheck: true });
    expect(!r.success && r.error).toBe(
      "Invalid paper order: notional, margin or balance out of range (quantity=1e+200, price=1e+200)",
    );
    expect(acct.getOpenOrders()).toEqual([]);
  });

  it("refuses an order whose margin beside the margin already held would not be finite", () => {
    const { acct, storage } = account();
    storage.setItem("XYZUSDT_leverage", "1");
    const big = { symbol: "XYZUSDT", direction: "BUY", quantity: 1e308, price: 1, bypassMarginCheck: true };
    expect(acct.createOrder(big).success).toBe(true);
    const second = acct.createOrder(big);
    expect(!second.success && second.error).toMatch(/^Invalid paper order: notional, margin or balance out of range/);
    expect(acct.getOpenOrders()).toHaveLength(1);
  });

  it.each([
    // side, limit, ticker → filled?, fill price, maker
    ["BUY", 101, 100, true, 100, false],
    ["BUY", 100, 100, true, 100, true],
    ["BUY", 99, 100, false, 0, false],
    ["SELL", 100, 99, false, 0, false],
    ["SELL", 100, 100, true, 100, true],
    ["SELL", 99, 100, true, 100, false],
  ] as const)("%s limit %d at ticker %d: filled %s at %d, maker %s", (side, limit, ticker, filled, fillPrice, maker) => {
    const { acct, updates } = account();
    const placed = acct.createOrder({ symbol: "XYZUSDT", direction: side, quantity: 1, price: limit });
    expect(placed.success).toBe(true);
    acct.onPriceUpdate("XYZUSDT", ticker);
    if (!filled) {
      expect(acct.getOpenOrders("XYZUSDT")).toHaveLength(1);
      return;
    }
    expect(acct.getOpenOrders()).toEqual([]);
    const [trade] = acct.getExecutedTrades();
    expect(trade).toMatchObject({ side, price: fillPrice, qty: 1, isMaker: maker, is_maker: maker });
    expect(updates.at(-1)).toMatchObject({
      executionType: "TRADE", orderStatus: "FILLED", avgPrice: String(fillPrice), lastFilledQty: "1", isMakerSide: maker,
    });
  });

  it("fills at once when the current price already reaches the order, and a market order at the price", () => {
    const { acct, notes } = account();
    acct.onPriceUpdate("XYZUSDT", 100);
    const limit = acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 105 });
    expect(limit.success && limit.order).toMatchObject({ status: "FILLED", cum_quote: "100.0000" });
    const market = acct.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 1, orderType: "MARKET" });
    expect(market.success && market.order.status).toBe("FILLED");
    expect(acct.getPositions("XYZUSDT")).toMatchObject({ long_qty: 0, short_qty: 0 });
    expect(notes.at(-1)).toBe("XYZUSDT:position_closed");
  });

  it("a long of 2 at 100 and a sell of 3 at 110: result 20, one win, a short of 1 at 110", () => {
    const { acct, storage } = account();
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 2, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    acct.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 3, price: 110 });
    acct.onPriceUpdate("XYZUSDT", 110);
    expect(acct.getPositions("XYZUSDT")).toMatchObject({ long_qty: 0, long_entry_price: 0, short_qty: 1, short_entry_price: 110 });
    expect(acct.accountRecord()).toMatchObject({ balance: 1020, totalPnl: 20, winCount: 1, lossCount: 0 });
    expect(acct.getExecutedTrades()[0].realizedPnl).toBe(20);
    expect(storage.getItem("XYZUSDT_net_position")).toBe("-1");
    expect(storage.getItem("XYZ_short_qty")).toBe("1");
    expect(storage.getItem("quorvel_paper_balance")).toBe("1020.00");
  });

  it("a sell limit of 1 against a net long of 1 needs no margin; margin counts open orders and positions", () => {
    const { acct } = account();
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    expect(acct.calculateOrderRequiredMargin("XYZUSDT", "SELL", 1, 120)).toBe(0);
    expect(acct.calculateOrderRequiredMargin("XYZUSDT", "SELL", 3, 120)).toBe(24); // 2 × 120 / 10
    expect(acct.calculateAvailableMargin()).toBe(990); // 1000 − 1 × 100 / 10
    const resting = acct.createOrder({ symbol: "ABCUSDT", direction: "BUY", quantity: 10, price: 50 });
    expect(acct.calculateAvailableMargin()).toBe(940);
    expect(acct.calculateAvailableMargin(resting.orderId)).toBe(990);
    expect(acct.getBalanceSummary()).toEqual({
      total_wallet_balance: 1000, total_unrealized_profit: 0, total_margin_balance: 1000, available_balance: 940,
    });
  });

  it("a fill whose balance would not stay finite leaves the order open", () => {
    const { acct } = account();
    const roundTrip = () => {
      acct.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 1e300, price: 1.5e8, bypassMarginCheck: true });
      acct.onPriceUpdate("XYZUSDT", 1.5e8);
      acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1e300, price: 1e-300, bypassMarginCheck: true });
      acct.onPriceUpdate("XYZUSDT", 1e-300);
    };
    roundTrip();
    expect(acct.balance).toBeCloseTo(1.5e308, -300);
    roundTrip(); // a second win of 1.5e308 would overflow the balance
    expect(acct.getOpenOrders("XYZUSDT")).toMatchObject([{ side: "BUY", status: "NEW" }]);
    expect(Number.isFinite(acct.balance)).toBe(true);
  });

  it("cancels only open orders and tells whether the symbol keeps anything", () => {
    const { acct, updates, notes } = account();
    const r = acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 90 });
    expect(acct.cancelOrder("OTHERUSDT", r.orderId)).toEqual({ success: false });
    expect(acct.cancelOrder("XYZUSDT", r.orderId)).toEqual({ success: true });
    expect(acct.cancelOrder(undefined, r.orderId)).toEqual({ success: false });
    expect(updates.at(-1)).toMatchObject({ executionType: "CANCELED", orderStatus: "CANCELED", isMakerSide: false });
    expect(notes.at(-1)).toBe("XYZUSDT:order_cancelled");
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 90 });
    acct.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 1, price: 190 });
    expect(acct.cancelAllOrders("XYZUSDT", "LONG")).toBe(0);
    expect(acct.cancelAllOrders("XYZUSDT", "SATIŞ")).toBe(1);
    expect(acct.cancelAllOrders(undefined, "ALL")).toBe(1);
  });

  it("an order update and the page events follow a new order", () => {
    const { acct, events, updates } = account();
    acct.createOrder({ symbol: "xyz", direction: "BUY", quantity: 2, price: 90, clientOrderId: "quor_man_1" });
    expect(events.map(([n]) => n)).toEqual(["ensureMarketDataSymbol", "futuresOrdersUpdated"]);
    expect(updates[0]).toMatchObject({
      symbol: "XYZUSDT", clientOrderId: "quor_man_1", side: "BUY", orderType: "LIMIT", timeInForce: "GTC",
      originalQuantity: "2", originalPrice: "90", executionType: "NEW", orderStatus: "NEW", avgPrice: "0",
      isMakerSide: true, isReduceOnly: false, marketType: "futures",
    });
  });

  it("skips a ticker that arrives while one is being matched", () => {
    let acct!: VirtualTradingManager;
    const seen: number[] = [];
    ({ acct } = account({
      emitPageEvent: (name) => {
        if (name === "paperTradingOrderFilled") acct.onPriceUpdate("XYZUSDT", 50);
      },
      deliverOrderUpdate: (u) => seen.push(Number(u.lastFilledPrice)),
    }));
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 60 });
    acct.onPriceUpdate("XYZUSDT", 100);
    expect(acct.getOpenOrders()).toHaveLength(1); // the nested 50 never matched the order at 60
  });

  it("does nothing outside paper mode", () => {
    const { acct, storage } = account();
    storage.removeItem("paper_trading_mode");
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 90);
    expect(acct.getOpenOrders()).toHaveLength(1);
  });
});

describe("closing positions", () => {
  it("closes at the given price, else the header price, and publishes a reduce-only market fill", () => {
    const { acct, storage, updates, notes } = account();
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 2, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    expect(acct.closePosition("XYZ", "LONG", 1, 120)).toEqual({ success: true, realizedPnl: 20 });
    expect(updates.at(-1)).toMatchObject({ orderType: "MARKET", isReduceOnly: true, orderStatus: "FILLED", lastFilledPrice: "120" });
    expect((updates.at(-1) as { clientOrderId: string }).clientOrderId).toMatch(/^paper_close_\d+$/);
    storage.setItem("XYZUSDT_header_price", "90");
    expect(acct.closePosition("XYZUSDT", "LONG", 5)).toEqual({ success: true, realizedPnl: -10 });
    expect(acct.accountRecord()).toMatchObject({ balance: 1010, winCount: 1, lossCount: 1 });
    expect(notes.at(-1)).toBe("XYZUSDT:position_closed");
  });

  it("fails without a held quantity on that side", () => {
    const { acct } = account();
    expect(acct.closePosition("XYZUSDT", "SHORT")).toEqual({ success: false, realizedPnl: 0 });
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    expect(acct.closePosition("XYZUSDT", "SHORT")).toEqual({ success: false, realizedPnl: 0 });
    expect(acct.closePosition("XYZUSDT", "LONG", -1)).toEqual({ success: false, realizedPnl: 0 });
    expect(acct.closeAllPositions("XY", "ALL")).toBe(1);
  });
});

describe("publication, storage and reset", () => {
  it("publishes paper data under the live keys", () => {
    const publish = vi.fn();
    const { acct, storage } = account({ publish });
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 2, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    acct.onPriceUpdate("XYZUSDT", 110);
    acct.publish();
    expect(JSON.parse(storage.getItem("futures_positions_snapshot") as string)[0]).toMatchObject({
      symbol: "XYZUSDT", longQty: 2, markPrice: "110", unrealizedProfit: "20", positionAmt: "2", entryPrice: "100",
    });
    expect(JSON.parse(storage.getItem("futures_positions_map") as string).XYZ).toEqual({ long_qty: 2, short_qty: 0 });
    expect(storage.getItem("paper_trading_header_total_balance")).toBe("1020.00");
    expect(storage.getItem("paper_trading_header_net_position_value")).toBe("220");
    expect(publish.mock.lastCall?.[0]).toMatchObject({ walletBalance: 1000, marginBalance: 1020, netPositionValue: 220 });
  });

  it("reloads from the local keys, then lets the database's record and non-empty lists win", async () => {
    const { acct, storage } = account();
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 90 });
    const database: PaperDatabase = {
      load: async () => ({
        account: { id: "main_paper_account", balance: 1234, initialBalance: 1000, totalPnl: 234, winCount: 2, lossCount: 0, updatedAt: 1 },
        orders: [],
      }),
      save: async () => {},
      clear: async () => {},
    };
    const again = new VirtualTradingManager({ storage, now: () => 1, database });
    expect(again.getOpenOrders()).toHaveLength(1);
    expect(again.isReady()).toBe(false);
    await again.load();
    expect(again.isReady()).toBe(true);
    expect(again.balance).toBe(1234);
    expect(again.getOpenOrders()).toHaveLength(1); // an empty stored list does not win
  });

  it("a reset leaves 1000 USDT and removes every net position key, live ones too", async () => {
    const saved: unknown[] = [];
    const database: PaperDatabase = { load: async () => ({}), save: async (s) => void saved.push(s), clear: async () => {} };
    const { acct, storage } = account({ database });
    storage.setItem("ETHUSDT_net_position", "3");
    storage.setItem("tradeHistory:snapshot:BTC", "[]");
    storage.setItem("unrelated", "x");
    acct.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    acct.onPriceUpdate("XYZUSDT", 100);
    acct.reset();
    expect(acct.balance).toBe(1000);
    expect(storage.getItem("quorvel_paper_balance")).toBe("1000");
    expect(storage.getItem("ETHUSDT_net_position")).toBeNull();
    expect(storage.getItem("XYZ_long_qty")).toBeNull();
    expect(storage.getItem("tradeHistory:snapshot:BTC")).toBeNull();
    expect(storage.getItem("quorvel_paper_orders")).toBeNull();
    expect(storage.getItem("unrelated")).toBe("x");
    await Promise.resolve();
    await Promise.resolve();
    expect(saved.at(-1)).toMatchObject({ account: { id: "main_paper_account", balance: 1000 }, orders: [] });
  });
});
