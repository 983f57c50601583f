// Public reads of the hub's on-chain page, without credentials: the BTC taker and long/short
// ratios and the Ethereum gas price. Exchange reads take the page's exchange read function (the
// ban gate and request budget wrap it); the gas price endpoints take a plain fetch and are
// tried in turn.
import type { FetchLike } from "./cloud-routes";
import { pageEndpoints } from "./endpoints";

export const RATIO_CACHE_MS = 120_000;
export const TAKER_RATIO_PATH = "/futures/data/takerlongshortRatio?symbol=BTCUSDT&period=4h&limit=24";
export const LONG_SHORT_PATH = "/futures/data/globalLongShortAccountRatio?symbol=BTCUSDT&period=4h&limit=24";

/** An exchange read through the page's gate: the parsed JSON of a public path. */
export type ExchangeRead = (host: "spot" | "futures", path: string) => Promise<unknown>;

export interface RatioFigures {
  /** Percent with two decimals. */
  latest: number;
  mean: number;
}

const pct2 = (fraction: number) => Math.round(fraction * 10000) / 100;

/** Taker buy share in percent per 4 h period, from {buyVol, sellVol} (or buySellRatio). */
export function takerBuyFigures(rows: unknown): RatioFigures | undefined {
  if (!Array.isArray(rows) || rows.length === 0) return undefined;
  const shares = rows
    .map((r) => {
      const o = (r ?? {}) as Record<string, unknown>;
      const buy = Number(o.buyVol), sell = Number(o.sellVol);
      if (Number.isFinite(buy) && Number.isFinite(sell) && buy + sell > 0) return buy / (buy + sell);
      const ratio = Number(o.buySellRatio);
      return Number.isFinite(ratio) && ratio >= 0 ? ratio / (1 + ratio) : NaN;
    })
    .filter(Number.isFinite);
  if (!shares.length) return undefined;
  return { latest: pct2(shares[shares.length - 1]), mean: pct2(shares.reduce((a, b) => a + b, 0) / shares.length) };
}

/** Share of accounts long, in percent, from {longAccount}. */
export function longAccountFigures(rows: unknown): RatioFigures | undefined {
  if (!Array.isArray(rows) || rows.length === 0) return undefined;
  const longs = rows.map((r) => Number(((r ?? {}) as Record<string, unknown>).longAccount)).filter(Number.isFinite);
  if (!longs.length) return undefined;
  return { latest: pct2(longs[longs.length - 1]), mean: pct2(longs.reduce((a, b) => a + b, 0) / longs.length) };
}

/** The two BTC ratios, read at most once per 120 s. */
export class BtcRatios {
  private cached: { at: number; taker?: RatioFigures; longs?: RatioFigures } | undefined;

  constructor(private readonly read: ExchangeRead, private readonly now: () => number) {}

  async get(): Promise<{ taker?: RatioFigures; longs?: RatioFigures }> {
    const now = this.now();
    if (this.cached && now - this.cached.at < RATIO_CACHE_MS) return this.cached;
    const [taker, longs] = await Promise.all([
      this.read("futures", TAKER_RATIO_PATH).then(takerBuyFigures, () => undefined),
      this.read("futures", LONG_SHORT_PATH).then(longAccountFigures, () => undefined),
    ]);
    if (taker || longs) this.cached = { at: now, taker, longs };
    return { taker, longs };
  }
}

/** The two public Ethereum JSON-RPC endpoints of the program's settings (the window's content policy admits them). */
export const ETH_RPC_ENDPOINTS: readonly string[] = pageEndpoints().ethRpc;

/** eth_gasPrice in gwei with two decimals, from the first endpoint that answers. */
export async function ethGasPriceGwei(endpoints: readonly string[], fetch: FetchLike): Promise<number | undefined> {
  for (const url of endpoints) {
    try {
      const r = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jsonrpc: "2.0", method: "eth_gasPrice", params: [], id: 1 }),
      });
      if (!r.ok) continue;
      const body = (await r.json()) as { result?: unknown };
      if (typeof body.result !== "string" || !/^0x[0-9a-f]+$/i.test(body.result)) continue;
      const gwei = Number(BigInt(body.result)) / 1e9;
      return Math.round(gwei * 100) / 100;
    } catch {
      // The next endpoint.
    }
  }
  return undefined;
}
