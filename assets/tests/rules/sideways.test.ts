// The sideways detector over candle series, and its reach into the sizing through the page's
// order wiring: a chopping market shrinks an accumulating order, a trending one does not.
import { describe, expect, it } from "vitest";
import { getSidewaysState, sidewaysStateOf } from "../../src/rules/risk/sideways";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import { installOrderWiring } from "../../src/wiring/orders";

const MIN = 60_000;
const T0 = Date.UTC(2026, 11, 18, 8, 0);

/** Candles in Binance's array form from a list of closes; each candle spans open..close ± wick. */
function series(closes: number[], minutes = 1, wick = 0.0005): unknown[] {
  return closes.map((close, i) => {
    const open = i === 0 ? close : closes[i - 1];
    const high = Math.max(open, close) * (1 + wick);
    const low = Math.min(open, close) * (1 - wick);
    return [T0 + i * minutes * MIN, String(open), String(high), String(low), String(close), "1"];
  });
}

const flat = (n: number, around = 100, swing = 0.05) => Array.from({ length: n }, (_, i) => around + (i % 2 ? swing : -swing));
const trend = (n: number, from = 100, step = 0.4) => Array.from({ length: n }, (_, i) => from + i * step);

interface Case {
  name: string;
  candles: unknown[];
  sideways: boolean;
  /** Bounds of the intensity when sideways. */
  intensity?: [number, number];
  duration?: number;
  now?: number;
}

const CASES: Case[] = [
  { name: "a tight back-and-forth over 20 minutes", candles: series(flat(20)), sideways: true, intensity: [0.6, 1], duration: 20 * 60 },
  { name: "the same chop held for 40 minutes reaches back 40 minutes", candles: series(flat(40)), sideways: true, intensity: [0.6, 1], duration: 40 * 60 },
  { name: "a steady climb", candles: series(trend(30)), sideways: false },
  { name: "a wide swing (2 % band on one-minute candles)", candles: series(flat(30, 100, 1)), sideways: false },
  // The first candle of the chop still opens at the trend's last close, outside the band.
  { name: "a chop after a trend counts only the chop", candles: series([...trend(20, 90, 0.5), ...flat(25, 100)]), sideways: true, duration: 24 * 60 },
  { name: "too few candles to judge", candles: series(flat(8)), sideways: false },
  { name: "a drift inside the band is not sideways (efficiency too high)", candles: series(trend(20, 100, 0.01), 1, 0), sideways: false },
  { name: "15-minute candles allow a wider band (1 % over 5 hours)", candles: series(flat(20, 100, 0.45), 15), sideways: true, duration: 20 * 15 * 60 },
  { name: "the same band on one-minute candles is too wide", candles: series(flat(20, 100, 0.45), 1), sideways: false },
  {
    name: "a still-open last candle is left out",
    candles: series([...flat(20), 104]),
    sideways: true,
    now: T0 + 20 * MIN + 30_000,
    duration: 20 * 60,
  },
  { name: "the object form with time", candles: flat(20).map((c, i) => ({ time: T0 + i * MIN, open: c, high: c * 1.0005, low: c * 0.9995, close: c })), sideways: true },
  { name: "rows that are not candles are skipped", candles: [...series(flat(20)), null, "x", [T0, "a", "b", "c", "d"]], sideways: true },
];

describe("the sideways detector", () => {
  it.each(CASES)("$name", (c) => {
    const state = getSidewaysState(c.candles, c.now);
    expect(state.isSideways).toBe(c.sideways);
    if (!c.sideways) {
      expect(state.sidewaysIntensity).toBe(0);
      return;
    }
    expect(state.sidewaysIntensity).toBeGreaterThan(0);
    expect(state.sidewaysIntensity).toBeLessThanOrEqual(1);
    if (c.intensity) {
      expect(state.sidewaysIntensity).toBeGreaterThanOrEqual(c.intensity[0]);
      expect(state.sidewaysIntensity).toBeLessThanOrEqual(c.intensity[1]);
    }
    if (c.duration !== undefined) expect(state.durationSeconds).toBe(c.duration);
  });

  it("a tighter chop is more intense", () => {
    const loose = getSidewaysState(series(flat(20, 100, 0.12)));
    const tight = getSidewaysState(series(flat(20, 100, 0.02)));
    expect(loose.isSideways && tight.isSideways).toBe(true);
    expect(tight.sidewaysIntensity).toBeGreaterThan(loose.sidewaysIntensity);
  });

  it("takes the held klines of the symbol, the preferred interval first", () => {
    const held = new Map<string, unknown[]>([
      ["BTCUSDT_1m", series(trend(30))],
      ["BTCUSDT_15m", series(flat(20), 15)],
      ["ETHUSDT_1m", series(flat(20))],
    ]);
    expect(sidewaysStateOf(held, "btcusdt").isSideways).toBe(true);
    expect(sidewaysStateOf(new Map([["BTCUSDT_1m", series(trend(30))]]), "BTCUSDT").isSideways).toBe(false);
    expect(sidewaysStateOf(held, "SOLUSDT").isSideways).toBe(false);
    expect(sidewaysStateOf(undefined, "BTCUSDT").isSideways).toBe(false);
  });
});

describe("the sizing through the page's order wiring", () => {
  function wiringWith(klines: Map<string, unknown[]>) {
    const storage = new MemoryStorage();
    storage.setItem("last_user_code", "USR100001");
    storage.setItem("quorvel_cached_futures_balance_USR100001", "1000");
    const lines: string[] = [];
    const wiring = installOrderWiring({
      invoke: () => Promise.reject(new Error("no program in this test")),
      storage,
      win: {},
      clock: { now: () => T0 + 24 * 60 * MIN, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
      traffic: createTraffic({ clock: systemClock, bridge: { invoke: () => Promise.reject(new Error("none")), listen: async () => () => {} }, log: () => {} }),
      userCode: () => "USR100001",
      signedIn: () => true,
      deviceId: () => "",
      cloudBase: () => "",
      fetch: () => Promise.reject(new Error("no cloud in this test")),
      klines: () => klines,
      log: (line) => lines.push(line),
    });
    return { wiring, lines };
  }

  it("an accumulating order in a chopping market is made smaller, and the log says why", async () => {
    const { wiring, lines } = wiringWith(new Map([["BTCUSDT_15m", series(flat(30), 15)]]));
    const r = await wiring.risk.calculateUnifiedOrderQty("BTCUSDT", "BUY", 1, 100);
    expect(r.assetMultiplier).toBeLessThan(1);
    expect(r.assetMultiplier).toBeGreaterThanOrEqual(0.4);
    expect(r.finalQty).toBeCloseTo(r.assetMultiplier, 10);
    expect(lines.some((l) => l.includes("[SIDEWAYS QTY REDUCTION] BTCUSDT BUY"))).toBe(true);
    wiring.stop();
  });

  it("a trending market leaves the order as it is", async () => {
    const { wiring } = wiringWith(new Map([["BTCUSDT_15m", series(trend(30), 15)]]));
    const r = await wiring.risk.calculateUnifiedOrderQty("BTCUSDT", "BUY", 1, 100);
    expect(r.assetMultiplier).toBe(1);
    expect(r.finalQty).toBe(1);
    wiring.stop();
  });
});
