// The sideways detector of the quantity sizing: whether a symbol's price has been going nowhere
// lately, read from the candles the page already holds (the market stream's klines). A market
// that only chops inside a narrow band makes the sizing place smaller accumulating orders.
//
// The last WINDOW closed candles are judged by two measures:
// - the band: (highest high - lowest low) / mean close, against a limit that widens with the
//   candle length (price wanders further in an hour than in a minute);
// - the efficiency: how much of the candles' travel went somewhere, |last close - first open|
//   divided by the sum of the close-to-close moves (0: pure back and forth, 1: a straight line).
// Both must be low. The intensity (0..1) is the geometric mean of how far each stays under its
// limit; the duration is how long the run of candles inside the band reaches back.

import type { SidewaysState } from "./context";

interface Candle {
  openTime: number;
  open: number;
  high: number;
  low: number;
  close: number;
}

const SIDEWAYS_WINDOW = 20;
const SIDEWAYS_MIN_CANDLES = 12;
/** The band limit of one-minute candles; longer candles scale it by the square root of their minutes. */
const SIDEWAYS_BAND_PER_MINUTE = 0.004;
const SIDEWAYS_MAX_EFFICIENCY = 0.35;
/** The intervals whose klines the detector prefers, in order, when several are held. */
const SIDEWAYS_INTERVALS = ["15m", "5m", "1h", "1m", "30m", "4h"];

const NOT_SIDEWAYS: SidewaysState = { isSideways: false, sidewaysIntensity: 0, durationSeconds: 0 };

function numberOf(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string" && v.trim() !== "") return Number(v);
  return Number.NaN;
}

/** Candles in the forms the page holds them: [openTime, open, high, low, close, …] or {openTime (or time), open, high, low, close}. */
function readCandles(list: readonly unknown[]): Candle[] {
  const out: Candle[] = [];
  for (const k of list) {
    const r = Array.isArray(k)
      ? { openTime: numberOf(k[0]), open: numberOf(k[1]), high: numberOf(k[2]), low: numberOf(k[3]), close: numberOf(k[4]) }
      : k && typeof k === "object"
        ? (() => {
            const o = k as Record<string, unknown>;
            return { openTime: numberOf(o.openTime ?? o.time ?? o.t), open: numberOf(o.open ?? o.o), high: numberOf(o.high ?? o.h),
              low: numberOf(o.low ?? o.l), close: numberOf(o.close ?? o.c) };
          })()
        : null;
    if (!r) continue;
    if (![r.openTime, r.open, r.high, r.low, r.close].every(Number.isFinite)) continue;
    if (!(r.low > 0) || r.high < r.low) continue;
    out.push(r);
  }
  return out.sort((a, b) => a.openTime - b.openTime);
}

/** The candle length in ms: the most common gap between open times. */
function candleLength(candles: Candle[]): number {
  const counts = new Map<number, number>();
  for (let i = 1; i < candles.length; i++) {
    const gap = candles[i].openTime - candles[i - 1].openTime;
    if (gap > 0) counts.set(gap, (counts.get(gap) ?? 0) + 1);
  }
  let best = 0;
  let seen = 0;
  for (const [gap, n] of counts) if (n > seen || (n === seen && gap < best)) [best, seen] = [gap, n];
  return best;
}

function band(candles: Candle[]): number {
  let high = -Infinity;
  let low = Infinity;
  let sum = 0;
  for (const c of candles) {
    high = Math.max(high, c.high);
    low = Math.min(low, c.low);
    sum += c.close;
  }
  const mean = sum / candles.length;
  return mean > 0 ? (high - low) / mean : Infinity;
}

function efficiency(candles: Candle[]): number {
  let travel = 0;
  for (let i = 1; i < candles.length; i++) travel += Math.abs(candles[i].close - candles[i - 1].close);
  const net = Math.abs(candles[candles.length - 1].close - candles[0].open);
  travel += Math.abs(candles[0].close - candles[0].open);
  return travel > 0 ? net / travel : 0;
}

/**
 * The state of one series of candles. `nowMs` drops a candle still open at that time (its
 * range is not final); without it every candle counts.
 */
export function getSidewaysState(series: readonly unknown[], nowMs?: number): SidewaysState {
  let candles = readCandles(series);
  const length = candleLength(candles);
  if (!(length > 0)) return NOT_SIDEWAYS;
  if (nowMs !== undefined) candles = candles.filter((c) => c.openTime + length <= nowMs);
  if (candles.length < SIDEWAYS_MIN_CANDLES) return NOT_SIDEWAYS;

  const window = candles.slice(-SIDEWAYS_WINDOW);
  const limit = SIDEWAYS_BAND_PER_MINUTE * Math.sqrt(length / 60_000);
  const b = band(window);
  const e = efficiency(window);
  if (!(b <= limit) || !(e <= SIDEWAYS_MAX_EFFICIENCY)) return NOT_SIDEWAYS;

  const tight = 1 - b / limit;
  const calm = 1 - e / SIDEWAYS_MAX_EFFICIENCY;
  const intensity = Math.round(Math.sqrt(Math.max(0, tight) * Math.max(0, calm)) * 1000) / 1000;

  // How far back the run inside the band reaches (the window itself at least).
  let start = candles.length - window.length;
  while (start > 0 && band(candles.slice(start - 1)) <= limit) start--;
  const durationSeconds = Math.round((candles[candles.length - 1].openTime + length - candles[start].openTime) / 1000);
  return { isSideways: intensity > 0, sidewaysIntensity: intensity, durationSeconds };
}

/**
 * The state of a symbol from the klines the page holds (keyed "<SYMBOL>_<interval>"), taking
 * the first preferred interval that has enough candles.
 */
export function sidewaysStateOf(held: ReadonlyMap<string, readonly unknown[]> | undefined, symbol: string, nowMs?: number): SidewaysState {
  if (!held) return NOT_SIDEWAYS;
  const sym = symbol.trim().toUpperCase();
  const keys = [...held.keys()].filter((k) => k.startsWith(`${sym}_`));
  const rank = (k: string) => {
    const i = SIDEWAYS_INTERVALS.indexOf(k.slice(sym.length + 1));
    return i === -1 ? SIDEWAYS_INTERVALS.length : i;
  };
  for (const key of keys.sort((a, b) => rank(a) - rank(b))) {
    const list = held.get(key) ?? [];
    if (list.length >= SIDEWAYS_MIN_CANDLES) return getSidewaysState(list, nowMs);
  }
  return NOT_SIDEWAYS;
}
