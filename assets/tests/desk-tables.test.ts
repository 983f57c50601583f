import { afterEach, describe, expect, it } from "vitest";
import { currentLang } from "../src/i18n";
import { readCandles, readKlineEvent, readOrders, readPositions, readTicker, readTrackedAssets, readTrades, withLivePrice } from "../src/screens/desk/data";
import { CandleFeed } from "../src/screens/desk/candles";
import { chartPriceFormat, chartPriceLabel } from "../src/screens/desk/chartEngine";
import { fmtPrice, fmtQty, fmtUsd, nextSort, orderTotals, positionTotals, sortRows, tradeStats } from "../src/screens/desk/tables";

// The open orders as the program answers get_futures_orders (exchange texts for decimals).
const ORDERS = readOrders([
  { orderId: 11, symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3500.5", origQty: "0.2", executedQty: "0", time: 3000, status: "NEW" },
  { orderId: 12, symbol: "btcusdt", side: "BUY", type: "LIMIT", price: "60000", origQty: "0.01", executedQty: "0.005", time: 1000, status: "NEW" },
  { orderId: 13, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "59000", origQty: "0.02", time: 2000, status: "NEW" },
]);

describe("reading the program's records", () => {
  it("orders carry their notional", () => {
    expect(ORDERS.map((o) => [o.orderId, o.notional])).toEqual([["11", 700.1], ["12", 600], ["13", 1180]]);
    expect(ORDERS[1]!.filled).toBe(0.005);
  });

  it("positions: the core's symbol records, one row each, and the exchange's position risk", () => {
    const rows = readPositions([
      { symbol: "BTCUSDT", long_qty: 0.5, short_qty: 0, long_entry_price: 60000, short_entry_price: 0, mark_price: 61000,
        long_unrealized_pnl: 500, short_unrealized_pnl: 0, leverage: 10, liquidation_price: 40000 },
      { symbol: "ETHUSDT", long_qty: 0, short_qty: -2, long_entry_price: 0, short_entry_price: 3000, mark_price: 3100,
        long_unrealized_pnl: 0, short_unrealized_pnl: -200, leverage: 5 },
      { symbol: "SOLUSDT", positionAmt: "-10", entryPrice: "150", markPrice: "140", unRealizedProfit: "100", leverage: "3" },
    ]);
    expect(rows.map((r) => [r.symbol, r.side, r.quantity, r.entryPrice, r.notional, r.unrealizedPnl])).toEqual([
      ["BTCUSDT", "LONG", 0.5, 60000, 30500, 500],
      ["ETHUSDT", "SHORT", -2, 3000, 6200, -200],
      ["SOLUSDT", "SHORT", -10, 150, 1400, 100],
    ]);
  });

  it("trades from the merged trade records", () => {
    const [trade] = readTrades([{ symbol: "BTCUSDT", order_id: 5, side: "BUY", quantity: 0.01, price: 60000, quote_qty: 600,
      commission: 0.24, commission_asset: "USDT", time: 99, is_buyer: true, is_maker: true }]);
    expect(trade).toMatchObject({ id: "5", side: "BUY", quote: 600, maker: true, commissionAsset: "USDT" });
  });

  it("klines: the record form, Binance's array form, and the event forms", () => {
    expect(readCandles([{ openTime: 60_000, open: 1, high: 3, low: 0.5, close: 2, volume: 9 }, [120_000, "2", "4", "1", "3", "5"]]))
      .toEqual([{ time: 60_000, open: 1, high: 3, low: 0.5, close: 2, volume: 9 }, { time: 120_000, open: 2, high: 4, low: 1, close: 3, volume: 5 }]);
    expect(readKlineEvent({ symbol: "BTCUSDT", interval: "1m", klines: [{ openTime: 1, close: 2 }] })).toMatchObject({ symbol: "BTCUSDT", interval: "1m" });
    expect(readKlineEvent([{ symbol: "ETHUSDT", openTime: 1 }])).toMatchObject({ symbol: "ETHUSDT", interval: "15m" });
    expect(readKlineEvent({ klines: [] })).toBeNull();
  });

  it.each([
    [{ symbol: "BTCUSDT", price: 61000.5, priceChangePercent: 1.2 }, 61000.5],
    [{ symbol: "BTCUSDT", lastPrice: "61000.5", price_change_percent: "1.2" }, 61000.5],
    [{ symbol: "BTCUSDT", price: 0 }, null],
    [{ price: 5 }, null],
  ])("ticker %j → price %s", (payload, price) => {
    expect(readTicker(payload)?.price ?? null).toBe(price);
  });
});

describe("dollar amounts", () => {
  it("put the sign in front of the dollar", () => {
    expect([129.58, -129.58, 0, -0.004].map((v) => fmtUsd(v))).toEqual(["$129.58", "-$129.58", "$0.00", "$0.00"]);
  });
});

describe("sorting", () => {
  it("numbers as numbers, text without case, ties keep their order", () => {
    expect(sortRows(ORDERS, { column: "price", dir: "asc" }).map((o) => o.orderId)).toEqual(["11", "13", "12"]);
    expect(sortRows(ORDERS, { column: "symbol", dir: "asc" }).map((o) => o.orderId)).toEqual(["12", "13", "11"]);
    expect(sortRows(ORDERS, { column: "symbol", dir: "desc" }).map((o) => o.orderId)).toEqual(["11", "12", "13"]);
    expect(sortRows(ORDERS, { column: "time", dir: "desc" }).map((o) => o.orderId)).toEqual(["11", "13", "12"]);
  });

  it.each([
    [{ column: "price", dir: "desc" }, "price", { column: "price", dir: "asc" }],
    [{ column: "price", dir: "asc" }, "price", { column: "price", dir: "desc" }],
    [{ column: "price", dir: "asc" }, "symbol", { column: "symbol", dir: "asc" }],
    [{ column: "symbol", dir: "asc" }, "time", { column: "time", dir: "desc" }],
  ] as const)("from %j a click on %s → %j", (from, column, to) => {
    expect(nextSort(from, column, ["symbol", "side", "type"])).toEqual(to);
  });
});

describe("totals and statistics", () => {
  it("open orders by side", () => {
    expect(orderTotals(ORDERS)).toEqual({ count: 3, buyCount: 2, sellCount: 1, buyNotional: 1780, sellNotional: 700.1 });
    expect(orderTotals([])).toEqual({ count: 0, buyCount: 0, sellCount: 0, buyNotional: 0, sellNotional: 0 });
  });

  it("positions", () => {
    const p = readPositions([
      { symbol: "A", positionAmt: "1", markPrice: "100", unRealizedProfit: "5" },
      { symbol: "B", positionAmt: "-2", markPrice: "50", unRealizedProfit: "-7.5" },
    ]);
    expect(positionTotals(p)).toEqual({ count: 2, notional: 200, unrealizedPnl: -2.5 });
  });

  it("trades: volume-weighted averages, fees, maker share; none of a side averages 0", () => {
    const trades = readTrades([
      { side: "BUY", quantity: 1, price: 100, quote_qty: 100, commission: 0.04, is_maker: true },
      { side: "BUY", quantity: 3, price: 200, quote_qty: 600, commission: 0.24, is_maker: false },
      { side: "SELL", quantity: 2, price: 250, quote_qty: 500, commission: 0.2, is_maker: true },
    ]);
    const s = tradeStats(trades);
    expect(s).toMatchObject({ count: 3, buyCount: 2, sellCount: 1, buyQuote: 700, sellQuote: 500, avgBuyPrice: 175, avgSellPrice: 250 });
    expect(s.commission).toBeCloseTo(0.48, 10);
    expect(s.makerShare).toBeCloseTo(2 / 3, 10);
    expect(tradeStats(trades.filter((t) => t.side === "BUY")).avgSellPrice).toBe(0);
    expect(tradeStats([]).makerShare).toBe(0);
  });

  it.each([
    [61234.5, "61,234.50"], [3.14159, "3.1416"], [0.00012345, "0.00012345"], [0, "0.00"], [Number.NaN, "—"],
  ])("price %s shows as %s", (value, shown) => {
    expect(fmtPrice(value)).toBe(shown);
  });

  it.each([
    [65771, 2, 0.01], [3442.86, 2, 0.01], [151.45, 4, 0.0001], [0.14891, 6, 0.000001], [0.000012345, 8, 0.00000001],
  ])("a chart of candles at %s has a price scale of %s decimals", (price, precision, minMove) => {
    expect(chartPriceFormat(price)).toEqual({ type: "price", precision, minMove });
  });

  describe("the chart's price labels", () => {
    afterEach(() => { currentLang.value = "en"; });
    it.each([
      ["en", 65377.2, 2, "65,377.20"], ["tr", 65377.2, 2, "65.377,20"],
      ["tr", 0.14891, 6, "0,148910"], ["en", 151.45, 4, "151.4500"],
    ] as const)("in %s, %s at %s decimals reads %s, as the desk's tables print it", (lang, price, precision, shown) => {
      currentLang.value = lang;
      expect(chartPriceLabel(price, precision)).toBe(shown);
      expect(chartPriceLabel(price, precision)).toBe(fmtPrice(price));
    });
  });

  it.each([[0.01, "0.01"], [2, "2"], [-0.5, "-0.5"], [1e-9, "0"]])("quantity %s shows as %s", (value, shown) => {
    expect(fmtQty(value)).toBe(shown);
  });
});

describe("the running candle", () => {
  it("a ticker moves the close and widens high and low; an older kline is dropped", () => {
    const feed = new CandleFeed();
    expect(feed.takePrice(100)).toBeNull();
    feed.reset([{ time: 0, open: 10, high: 12, low: 9, close: 11, volume: 1 }, { time: 60_000, open: 11, high: 13, low: 10, close: 12, volume: 1 }]);
    expect(feed.takePrice(14)).toMatchObject({ time: 60_000, close: 14, high: 14, low: 10 });
    expect(feed.takePrice(9.5)).toMatchObject({ close: 9.5, high: 14, low: 9.5 });
    expect(feed.takeCandle({ time: 0, open: 1, high: 1, low: 1, close: 1, volume: 1 })).toBeNull();
    expect(feed.takeCandle({ time: 120_000, open: 9.5, high: 9.6, low: 9.4, close: 9.6, volume: 2 })).toMatchObject({ time: 120_000 });
    expect(feed.takePrice(9.7)).toMatchObject({ time: 120_000, close: 9.7, high: 9.7 });
  });
});

describe("a position priced at the last ticker when its record has no mark price", () => {
  // The core's paper records answer mark_price 0.
  const [long, both] = readPositions([
    { symbol: "BTCUSDT", long_qty: 0.5, short_qty: 0, long_entry_price: 60000, mark_price: 0 },
    { symbol: "ETHUSDT", long_qty: 2, short_qty: 1, long_entry_price: 3000, short_entry_price: 3200, mark_price: 0 },
  ]);
  const cases: Array<[string, Parameters<typeof withLivePrice>[0], number | undefined, { mark: number; notional: number; pnl: number }]> = [
    ["one entry: value and profit from the ticker", long, 62000, { mark: 62000, notional: 31000, pnl: 1000 }],
    ["both legs: value from the ticker, the record's profit kept", both, 3100, { mark: 3100, notional: 9300, pnl: 0 }],
    ["no ticker yet: left as recorded", long, undefined, { mark: 0, notional: 0, pnl: 0 }],
    ["a ticker that is not a price: left as recorded", long, Number.NaN, { mark: 0, notional: 0, pnl: 0 }],
  ];
  it.each(cases)("%s", (_what, p, price, want) => {
    const live = withLivePrice(p, price);
    expect([live.markPrice, live.notional, live.unrealizedPnl]).toEqual([want.mark, want.notional, want.pnl]);
  });
  it("keeps a record's own mark price", () => {
    const [marked] = readPositions([{ symbol: "BTCUSDT", positionAmt: "-0.1", entryPrice: "61000", markPrice: "60500", unRealizedProfit: "50" }]);
    expect(withLivePrice(marked, 70000)).toEqual(marked);
  });
  it("values a record's zero profit at its own mark when the mark is away from the entry", () => {
    const [fresh] = readPositions([{ symbol: "BTCUSDT", positionAmt: "0.002", entryPrice: "33521", markPrice: "65135", unRealizedProfit: "0" }]);
    expect(withLivePrice(fresh, 70000).unrealizedPnl).toBeCloseTo(63.228, 6);
    const [flat] = readPositions([{ symbol: "BTCUSDT", positionAmt: "0.002", entryPrice: "65135", markPrice: "65135", unRealizedProfit: "0" }]);
    expect(withLivePrice(flat, 70000)).toEqual(flat);
  });
});

describe("a one-way position in the exchange's form (positionSide BOTH)", () => {
  it.each([
    ["a short", "-0.1", "SHORT", -0.1],
    ["a long", "0.1", "LONG", 0.1],
  ])("%s reads with its own side and is valued like a hedge leg", (_what, amount, side, quantity) => {
    const [p] = readPositions([{ symbol: "BTCUSDT", positionAmt: amount, positionSide: "BOTH", entryPrice: "60000", markPrice: "61000", unRealizedProfit: "0" }]);
    expect([p!.side, p!.quantity]).toEqual([side, quantity]);
    // Not yet revalued by the account: the profit from its own mark, as for a hedge leg.
    expect(withLivePrice(p!, 61000).unrealizedPnl).toBeCloseTo(quantity * 1000, 9);
  });
});

describe("the tracked assets as the cloud keeps them", () => {
  const doc = { checked: { futures: ["BTCUSDT"], spot: [] }, nonchecked: { futures: ["XRPUSDT", "DOGEUSDT"], spot: [] }, traded: { futures: ["SOLUSDT"], spot: [] } };
  it.each([
    ["the program's answer: the document as JSON text", JSON.stringify(doc)],
    ["the cloud's answer with the document inside", { success: true, assets: doc }],
    ["the document inside as JSON text", { success: true, assets: JSON.stringify(doc) }],
    ["flat lists", { checked: ["BTCUSDT"], nonchecked: ["XRPUSDT", "DOGEUSDT"], traded: ["SOLUSDT"] }],
  ])("%s: unchecked symbols are kept", (_, answer) => {
    expect(readTrackedAssets(answer)).toEqual({ checked: ["BTCUSDT"], nonchecked: ["XRPUSDT", "DOGEUSDT"], traded: ["SOLUSDT"] });
  });
});
