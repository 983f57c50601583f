// Keeping the chart's last candle current between kline events: each ticker moves its close,
// and its high and low when the price leaves them.
import type { Candle } from "./data";

export const INTERVAL_MS: Record<string, number> = {
  "1m": 60_000, "5m": 300_000, "15m": 900_000, "30m": 1_800_000, "1h": 3_600_000, "4h": 14_400_000, "1d": 86_400_000,
};

export class CandleFeed {
  private last: Candle | null = null;

  reset(candles: readonly Candle[]): void {
    this.last = candles.length > 0 ? { ...candles[candles.length - 1]! } : null;
  }

  /** A candle from a kline event; null when it is older than the chart's last one. */
  takeCandle(c: Candle): Candle | null {
    if (this.last && c.time < this.last.time) return null;
    this.last = { ...c };
    return this.last;
  }

  /** A ticker price; the running candle changed, or null when there is none yet. */
  takePrice(price: number): Candle | null {
    if (!this.last || !(price > 0)) return null;
    const l = this.last;
    this.last = { ...l, close: price, high: Math.max(l.high, price), low: Math.min(l.low, price) };
    return this.last;
  }

  get current(): Candle | null {
    return this.last;
  }
}
