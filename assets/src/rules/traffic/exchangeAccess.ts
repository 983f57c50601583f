// The page's only roads to the exchange. Signed reads go through the program's commands; the
// few public reads the page makes itself are a fixed list. Both ask the ban gate, record
// themselves with the budget, and turn ban and IP-restriction texts of their failures into the
// page's ban and restriction handling.
import { pageEndpoints } from "../../bridge/endpoints";
import { bannedUntilMs, isBanText } from "./errorTexts";
import type { ExchangeBan } from "./exchangeBan";
import type { IpRestriction } from "./ipRestriction";
import { errorText, type Bridge } from "./ports";
import type { ApiRateLimiter } from "./rateLimiter";

// The hosts of the program's settings (the built-in ones without the program).
export const SPOT_HOST = pageEndpoints().spotRest;
export const FUTURES_HOST = pageEndpoints().futuresRest;

/** The public exchange reads the page makes without the program, and nothing else. */
export const PUBLIC_EXCHANGE_READS: ReadonlyArray<{ host: string; path: string; budgetName: string }> = [
  { host: SPOT_HOST, path: "/api/v3/ping", budgetName: "public_spot_ping" },
  { host: FUTURES_HOST, path: "/fapi/v1/ticker/price", budgetName: "public_futures_ticker_price" },
  { host: FUTURES_HOST, path: "/futures/data/takerlongshortRatio?symbol=BTCUSDT&period=4h&limit=24", budgetName: "public_taker_long_short_ratio" },
  { host: FUTURES_HOST, path: "/futures/data/globalLongShortAccountRatio?symbol=BTCUSDT&period=4h&limit=24", budgetName: "public_global_long_short_ratio" },
];

export const PUBLIC_READ_REFUSED = "exchange read refused: not one of the page's public reads";

export interface ExchangeAccessDeps {
  bridge: Bridge;
  limiter: Pick<ApiRateLimiter, "recordCall">;
  ban: Pick<ExchangeBan, "setBanEnd">;
  ip?: Pick<IpRestriction, "detect">;
  now: () => number;
  /** The page's fetch for the public reads (a time limit is the caller's). */
  fetchJson?: (url: string) => Promise<unknown>;
}

export interface ReadOptions {
  highPriority?: boolean;
  weight?: number;
  /** The budget name when it differs from the command. */
  budgetName?: string;
}

export class ExchangeAccess {
  constructor(private readonly deps: ExchangeAccessDeps) {}

  /** A signed read through the program, after the gate and the budget. */
  async read<T = unknown>(command: string, args: Record<string, unknown>, options: ReadOptions = {}): Promise<T> {
    await this.deps.limiter.recordCall(options.budgetName ?? command, options.highPriority ?? false, options.weight);
    try {
      return (await this.deps.bridge.invoke(command, args)) as T;
    } catch (reason) {
      this.examine(errorText(reason), command);
      throw reason;
    }
  }

  /** One of the listed public reads; anything else is refused before it leaves the page. */
  async publicRead<T = unknown>(url: string): Promise<T> {
    const entry = PUBLIC_EXCHANGE_READS.find((r) => r.host + r.path === url);
    if (!entry || !this.deps.fetchJson) throw new Error(PUBLIC_READ_REFUSED);
    await this.deps.limiter.recordCall(entry.budgetName);
    try {
      return (await this.deps.fetchJson(url)) as T;
    } catch (reason) {
      this.examine(errorText(reason), entry.budgetName);
      throw reason;
    }
  }

  /** Turns ban and IP-restriction texts into the page's handling. */
  examine(text: string, source: string): void {
    if (isBanText(text)) {
      const end = bannedUntilMs(text);
      if (end !== null && end > this.deps.now()) this.deps.ban.setBanEnd(end);
    }
    this.deps.ip?.detect(text, source);
  }
}
