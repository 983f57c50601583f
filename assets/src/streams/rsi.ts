// The relative strength index the page shows for BTC and ETH.

/** RSI over the closes with Wilder's smoothing; 50 with fewer than period + 1 closes. */
export function relativeStrength(closes: number[], period = 14): number {
  if (closes.length < period + 1) return 50;
  let gain = 0;
  let loss = 0;
  for (let i = 1; i <= period; i++) {
    const d = closes[i] - closes[i - 1];
    if (d > 0) gain += d;
    else loss -= d;
  }
  let avgGain = gain / period;
  let avgLoss = loss / period;
  for (let i = period + 1; i < closes.length; i++) {
    const d = closes[i] - closes[i - 1];
    avgGain = (avgGain * (period - 1) + Math.max(d, 0)) / period;
    avgLoss = (avgLoss * (period - 1) + Math.max(-d, 0)) / period;
  }
  const ratio = avgLoss === 0 ? 100 : avgGain / avgLoss;
  const rsi = 100 - 100 / (1 + ratio);
  return Math.round(Math.min(100, Math.max(0, rsi)) * 100) / 100;
}

/** Closes of klines given as exchange arrays ([openTime, open, high, low, close, ...]) or objects. */
export function closesOf(klines: unknown): number[] {
  if (!Array.isArray(klines)) return [];
  const closes: number[] = [];
  for (const k of klines) {
    const raw = Array.isArray(k) ? k[4] : k && typeof k === "object" ? (k as Record<string, unknown>).close : undefined;
    const n = typeof raw === "number" ? raw : typeof raw === "string" ? Number(raw) : NaN;
    if (Number.isFinite(n)) closes.push(n);
  }
  return closes;
}
