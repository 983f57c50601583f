// Symbol forms shared by the order rules: the normal form (BTCUSDT), the base (BTC) and the
// buy/sell reading of a side, Turkish words included.

const QUOTES = ["USDT", "USDC", "FDUSD", "BUSD", "TUSD"];

/** Upper case, letters and digits only, "USDT" appended when no quote asset is present. */
export function normalizeSymbol(symbol: unknown): string {
  const text = String(symbol ?? "")
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "");
  if (!text) return "";
  return QUOTES.some((q) => text.endsWith(q) && text.length > q.length) ? text : text + "USDT";
}

/** The symbol without a trailing "USDT". */
export function baseSymbol(symbol: unknown): string {
  const text = normalizeSymbol(symbol);
  return text.endsWith("USDT") ? text.slice(0, -4) : text;
}

export function sameSymbol(a: unknown, b: unknown): boolean {
  const x = normalizeSymbol(a);
  return x !== "" && x === normalizeSymbol(b);
}

/** "BUY" and "ALIŞ" are buys; the caller decides what everything else means. */
export function isBuyWord(side: unknown): boolean {
  const text = String(side ?? "").trim().toUpperCase();
  return text === "BUY" || text === "ALIŞ" || text === "ALIS";
}

export function isSellWord(side: unknown): boolean {
  const text = String(side ?? "").trim().toUpperCase();
  return text === "SELL" || text === "SATIŞ" || text === "SATIS";
}

/** A number read from a number or a decimal text; NaN when it is neither. */
export function readNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return NaN;
}

export function round(value: number, decimals: number): number {
  const f = 10 ** decimals;
  return Math.round(value * f) / f;
}

/** The key-value storage the rules read and write (the page's localStorage in the program). */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

export function storeKeys(store: KeyValueStore): string[] {
  const keys: string[] = [];
  for (let i = 0; i < store.length; i++) {
    const k = store.key(i);
    if (k !== null) keys.push(k);
  }
  return keys;
}

export function readJson(store: KeyValueStore, key: string): unknown {
  try {
    const text = store.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}
