// A DeskData whose answers the test controls: each read waits until the test settles it,
// and events are delivered by hand.
import type { Candle, DeskData, Ticker } from "../src/screens/desk/data";
import type { CandleChart } from "../src/screens/desk/chartEngine";

type Deferred = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

export class FakeDeskData implements DeskData {
  pending = new Map<string, Deferred[]>();
  calls: string[] = [];
  klineHandlers = new Set<(s: string, i: string, c: Candle[]) => void>();
  tickerHandlers = new Set<(t: Ticker) => void>();
  accountHandlers = new Set<() => void>();
  tradesAreLocal?: () => boolean;

  private wait<T>(name: string): Promise<T> {
    this.calls.push(name);
    return new Promise<T>((resolve, reject) => {
      const list = this.pending.get(name) ?? [];
      list.push({ resolve: resolve as (v: unknown) => void, reject });
      this.pending.set(name, list);
    });
  }

  /** Settles the oldest waiting read of `name`. */
  answer(name: string, value: unknown): void {
    const d = this.pending.get(name)?.shift();
    if (!d) throw new Error(`no pending ${name}`);
    d.resolve(value);
  }

  fail(name: string, error: unknown): void {
    const d = this.pending.get(name)?.shift();
    if (!d) throw new Error(`no pending ${name}`);
    d.reject(error);
  }

  orders() { return this.wait<never>("orders"); }
  positions() { return this.wait<never>("positions"); }
  balance() { return this.wait<never>("balance"); }
  trades(symbol: string) { return this.wait<never>(`trades ${symbol}`); }
  klines(symbol: string, interval: string) { return this.wait<never>(`klines ${symbol} ${interval}`); }
  gridSessions() { return this.wait<never>("grid"); }
  trackedAssets() { return this.wait<never>("tracked"); }
  onKlines(h: (s: string, i: string, c: Candle[]) => void) { this.klineHandlers.add(h); return () => { this.klineHandlers.delete(h); }; }
  onTicker(h: (t: Ticker) => void) { this.tickerHandlers.add(h); return () => { this.tickerHandlers.delete(h); }; }
  onAccountChange(h: () => void) { this.accountHandlers.add(h); return () => { this.accountHandlers.delete(h); }; }

  ticker(t: Ticker) { for (const h of [...this.tickerHandlers]) h(t); }
  kline(symbol: string, interval: string, candles: Candle[]) { for (const h of [...this.klineHandlers]) h(symbol, interval, candles); }
}

export class FakeChart implements CandleChart {
  static made: FakeChart[] = [];
  candles: Candle[] = [];
  updates: Candle[] = [];
  levels: readonly number[] = [];
  themed = 0;
  removed = false;
  constructor() { FakeChart.made.push(this); }
  setCandles(c: readonly Candle[]) { this.candles = [...c]; }
  updateCandle(c: Candle) { this.updates.push(c); }
  setGridLevels(p: readonly number[]) { this.levels = p; }
  applyTheme() { this.themed++; }
  languages = 0;
  applyLanguage() { this.languages++; }
  remove() { this.removed = true; }
}
