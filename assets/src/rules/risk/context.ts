// What the risk and sizing rules read from the page: local storage, the stores and the
// in-memory lists the main interface keeps. The page wires its own stores in; tests hand in
// plain objects. Every member but storage and the portfolio metrics may be left out.

import type { KeyValueStore } from "../symbols";

export interface PortfolioMetrics {
  totalBalance: number;
  signedNetPosition: number;
}

export interface PrecisionRecord {
  stepSize?: number;
  stepDecimals?: number;
}

export interface SidewaysState {
  isSideways: boolean;
  sidewaysIntensity: number;
  durationSeconds?: number;
}

export type Row = Record<string, unknown>;

export interface RiskContext {
  storage: KeyValueStore;
  now(): number;
  random?(): number;
  warn?(message: string, detail?: unknown): void;
  info?(message: string): void;
  portfolioMetrics(): PortfolioMetrics;
  /** The application store's market type ("futures" or "spot"). */
  marketType?(): string | undefined;
  /** The application store's paper flag. */
  isPaperTrading?(): boolean;
  /** The application store's trading parameters: paper, real and the general ones. */
  tradingParams?(): { paper?: Row; real?: Row; general?: Row };
  /** The open orders of the application store. */
  appOpenOrders?(): Row[];
  /** The closely tracked symbols of a market (at most 6 over both). */
  checkedSymbols(market: string): string[];
  /** Every symbol the page knows of a market. */
  marketSymbols?(market: string): string[];
  precision?(symbol: string): PrecisionRecord | undefined;
  /** The live futures price of a symbol (market data store). */
  livePrice?(symbol: string): number | undefined;
  /** The futures ticker's (else the ticker's) price of a symbol. */
  tickerPrice?(symbol: string): number | undefined;
  /** `window.__futuresPositions`. */
  futuresPositions?(): Row[] | undefined;
  /** `window.__listboxAssets`. */
  listboxAssets?(): Row[] | undefined;
  /** `window.__futuresAllOrders`. */
  futuresAllOrders?(): Row[] | undefined;
  /** The sideways detector, loaded on demand. */
  sidewaysState?(symbol: string): Promise<SidewaysState | undefined> | SidewaysState | undefined;
}

export function storedNumber(ctx: RiskContext, key: string): number | undefined {
  const text = ctx.storage.getItem(key);
  if (text === null || text.trim() === "") return undefined;
  const v = Number(text);
  return Number.isFinite(v) ? v : undefined;
}

/** A setting read from storage, the default when missing, not a number or out of range. */
export function rangedSetting(ctx: RiskContext, key: string, min: number, max: number, fallback: number): number {
  const v = storedNumber(ctx, key);
  return v !== undefined && v >= min && v <= max ? v : fallback;
}

export function warn(ctx: RiskContext, message: string, detail?: unknown): void {
  try {
    ctx.warn?.(message, detail);
  } catch {
    // a logger failure never changes a rule's answer
  }
}
