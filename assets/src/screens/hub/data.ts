// The hub's own reads: the core's on-chain report and occasion scan, through the program's
// commands first and the core's local API after; and for the on-chain page the page's own
// public reads: the BTC taker and long-account ratios and the Ethereum gas price.
import { coreOnchain, errorText, readOnchainReport, type BtcRatios, type CoreRoutes, type RatioFigures } from "../../bridge";
import { num } from "../desk/data";

export interface OnchainReport {
  unifiedIndex: number | null;
  currentFng: number | null;
  whaleAccumulationRatio: number | null;
  binanceTakerBuyRatio: number | null;
  btcLongRatio: number | null;
  ethGasPrice: number | null;
  outlook: string;
}

export interface Opportunity {
  symbol: string;
  score: number;
  signal: string;
  price: number;
}

/** The page's own figures for the on-chain page; a read that did not answer is left out. */
export interface MarketFigures {
  taker?: RatioFigures;
  longs?: RatioFigures;
  gasGwei?: number;
}

export interface HubData {
  onchain(): Promise<OnchainReport | null>;
  marketFigures(): Promise<MarketFigures>;
  opportunities(): Promise<{ items: Opportunity[]; lastScan: number }>;
  coreCommand(body: Record<string, unknown>): Promise<void>;
}

type Rec = Record<string, unknown>;

function maybe(v: unknown): number | null {
  const n = num(v, Number.NaN);
  return Number.isFinite(n) ? n : null;
}

/** An on-chain answer: accepted with `unifiedIndex`, `currentFng`, `data` or status "ok"; the report is `data` when present. */
export function readOnchain(answer: unknown): OnchainReport | null {
  const r = readOnchainReport(answer) as Rec | undefined;
  if (!r) return null;
  return {
    unifiedIndex: maybe(r.unifiedIndex),
    currentFng: maybe(r.currentFng),
    whaleAccumulationRatio: maybe(r.whaleAccumulationRatio),
    binanceTakerBuyRatio: maybe(r.binanceTakerBuyRatio),
    btcLongRatio: maybe(r.btcLongRatio),
    ethGasPrice: maybe(r.ethGasPrice),
    outlook: typeof r.outlook === "string" ? r.outlook : "",
  };
}

export function readOpportunities(answer: unknown): { items: Opportunity[]; lastScan: number } {
  const a = (answer && typeof answer === "object" ? answer : {}) as Rec;
  const list = Array.isArray(answer) ? answer : Array.isArray(a.occasionOpportunities) ? a.occasionOpportunities
    : Array.isArray(a.opportunities) ? a.opportunities : [];
  const items = (list as unknown[]).filter((x): x is Rec => Boolean(x) && typeof x === "object").map((o) => ({
    symbol: String(o.symbol ?? ""),
    score: num(o.score ?? o.totalScore ?? o.strength),
    signal: String(o.signal ?? o.direction ?? o.type ?? ""),
    price: num(o.price ?? o.currentPrice),
  }));
  return { items, lastScan: num(a.occasionLastScanTime) };
}

export interface HubLink {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** The core's routes, asked when the program's core command fails. */
  routes?: CoreRoutes;
  corePost?(path: string, body: unknown): Promise<unknown>;
  /** The BTC ratios from the exchange's public data (kept for 120 s). */
  ratios?: Pick<BtcRatios, "get">;
  /** The Ethereum gas price in gwei from the public JSON-RPC endpoints, tried in turn. */
  gasPrice?(): Promise<number | undefined>;
}

export function programHubData(link: HubLink): HubData {
  const callCore = async (name: "get_core_onchain") => {
    try {
      return { ok: true as const, value: await link.invoke<unknown>(name) };
    } catch (reason) {
      return { ok: false as const, error: errorText(reason) };
    }
  };
  return {
    async onchain() {
      if (!link.routes) {
        const r = await callCore("get_core_onchain");
        if (!r.ok) throw new Error(r.error);
        return readOnchain(r.value);
      }
      const r = await coreOnchain(callCore, link.routes);
      if (!r.ok) throw new Error(r.error);
      return r.value ? readOnchain(r.value) : null;
    },
    async marketFigures() {
      const [ratios, gasGwei] = await Promise.all([
        link.ratios ? link.ratios.get().catch(() => ({})) : Promise.resolve({}),
        link.gasPrice ? link.gasPrice().catch(() => undefined) : Promise.resolve(undefined),
      ]);
      const out: MarketFigures = { ...ratios };
      if (gasGwei !== undefined) out.gasGwei = gasGwei;
      return out;
    },
    async opportunities() {
      return readOpportunities(await link.invoke("get_core_opportunities"));
    },
    async coreCommand(body) {
      if (!link.corePost) throw new Error("the core's local API is not available in this page");
      await link.corePost("/api/command", body);
    },
  };
}
