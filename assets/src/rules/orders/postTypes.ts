// The post request of the submission guard and what the guard works out about it.
import type { NoticeLevel } from "./env";

export interface PostRequest {
  symbol: string;
  direction: string;
  quantity: number;
  price: number;
  positionSide?: string;
  source?: string;
  marketType?: string;
  force?: boolean;
  mustPost?: boolean;
  priority?: boolean;
  bypassCheckedAsset?: boolean;
  skipQuantityRecalc?: boolean;
  bypassRiskLimits?: boolean;
  clientOrderId?: string;
  isManual?: boolean;
  isSplitChild?: boolean;
}

/** One post as the guard sees it while it runs. */
export interface PostContext {
  req: PostRequest;
  source: string;
  symbol: string;
  base: string;
  side: "BUY" | "SELL";
  key: string;
  market: string;
  manual: boolean;
  harvest: boolean;
  forced: boolean;
  missingOrder: boolean;
  keepQuantity: boolean;
  repost: boolean;
  price: number;
  quantity: number;
  positionSide?: string;
  tickSize?: number;
  stepSize?: number;
  /** Decimal count of the tick for the price fences: 2 without a tick below 1. */
  decimals: number;
}

/** A refusal of the guard: its text and the level of its notice. */
export class PostRefusal extends Error {
  constructor(
    text: string,
    readonly level: NoticeLevel,
  ) {
    super(text);
    this.name = "PostRefusal";
  }
}

/**
 * The order command did not answer in time and no order with the post's client order id was
 * found: the program may still place it. Raised whether or not the post had mustPost.
 */
export class OrderOutcomeUnknownError extends Error {
  readonly outcome = "unknown" as const;
  constructor(
    text: string,
    readonly clientOrderId: string,
  ) {
    super(text);
    this.name = "OrderOutcomeUnknownError";
  }
}

export type PostOutcome =
  | { outcome: "placed"; orderId?: number | string; clientOrderId?: string }
  | { outcome: "refused"; error: string }
  | { outcome: "unknown"; error: string; clientOrderId: string };
