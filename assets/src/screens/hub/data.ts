// The hub's own reads: the core's on-chain report and occasion scan, through the program's
// commands first and the core's local API after.
import { errorText } from "../../bridge";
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

export interface HubData {
  onchain(): Promise<OnchainReport | null>;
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
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Rec;
  const accepted = "unifiedIndex" in a || "currentFng" in a || (a.data !== undefined && a.data !== null) || a.status === "ok";
  if (!accepted) return null;
  const r = (a.data && typeof a.data === "object" ? a.data : a) as Rec;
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
  coreGet?(path: string): Promise<unknown>;
  corePost?(path: string, body: unknown): Promise<unknown>;
}

export function programHubData(link: HubLink): HubData {
  return {
    async onchain() {
      try {
        const report = readOnchain(await link.invoke("get_core_onchain"));
        if (report) return report;
      } catch (reason) {
        if (!link.coreGet) throw new Error(errorText(reason));
      }
      return link.coreGet ? readOnchain(await link.coreGet("/api/onchain")) : null;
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
