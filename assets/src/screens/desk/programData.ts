// The desk's data from the program: its commands (which ask the user's core first) and its
// events, with the core's local API as the fallback for orders and balance.
import { errorText, invoke as bridgeInvoke, listen as bridgeListen, type Unlisten } from "../../bridge";
import {
  readBalance, readCandles, readGridSessions, readKlineEvent, readOrders, readPositions, readTicker,
  readTrackedAssets, readTrades, type DeskData, type Unsubscribe,
} from "./data";
import { BAN_BLOCK_TEXT } from "../../rules/traffic/rateLimiter";

export interface ProgramLink {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** A GET on the core's local API (the request wrapper adds the core secret). */
  coreGet?(path: string): Promise<unknown>;
  /** Exchange reads through the ban gate and the request budget; without it, plain commands. */
  exchangeRead?<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Prices and candles from the page's market stream; without it, the program's events. */
  feed?: {
    onTicker(handler: (payload: Record<string, unknown>) => void): () => void;
    onKlines(handler: (payload: { symbol: string; interval: string; klines: unknown[] }) => void): () => void;
  };
}

export const programLink: ProgramLink = {
  invoke: (name, args) => bridgeInvoke(name, args),
  listen: (event, handler) => bridgeListen(event, handler),
};

/** A read the ban gate refused: said as it is, not hidden behind a fallback read. */
function banRefusal(reason: unknown): boolean {
  return errorText(reason).startsWith(BAN_BLOCK_TEXT);
}

// Every event after which the account may differ: fills, order and position updates, balances.
const ACCOUNT_EVENTS = ["order-update", "account-position-update", "balance-update", "margin-balance-update",
  "backend-order-filled", "backend-order-canceled"] as const;

export interface Session {
  userCode(): string;
  token(): string;
}

/** Subscribes now and hands back a stop that also works before the subscription settles. */
function subscribe(link: ProgramLink, event: string, handler: (payload: unknown) => void): Unsubscribe {
  let stop: Unlisten | undefined;
  let stopped = false;
  link.listen(event, handler).then(
    (s) => { if (stopped) s(); else stop = s; },
    (reason) => console.warn(`[Desk] cannot listen to ${event}: ${errorText(reason)}`),
  );
  return () => { stopped = true; stop?.(); };
}

export function programDeskData(session: Session, link: ProgramLink = programLink): DeskData {
  const user = () => ({ userCode: session.userCode() });
  const market = { marketType: "futures", market_type: "futures" };
  const read = <T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> =>
    link.exchangeRead ? link.exchangeRead<T>(name, args) : link.invoke<T>(name, args);
  return {
    async orders() {
      try {
        // The same arguments as the session take-over's read, so the two share one call.
        return readOrders(await read("get_futures_orders", user()));
      } catch (first) {
        if (banRefusal(first)) throw first;
        try {
          return readOrders(await link.invoke("get_core_orders"));
        } catch {
          if (link.coreGet) return readOrders(await link.coreGet("/api/orders?panel=DESKTOP"));
          throw first;
        }
      }
    },
    async positions() {
      return readPositions(await read("get_futures_positions", { ...user(), ...market }));
    },
    async balance() {
      try {
        return readBalance(await read("get_futures_account_balance_summary", user()));
      } catch (first) {
        if (banRefusal(first)) throw first;
        try {
          return readBalance(await link.invoke("get_core_balance"));
        } catch {
          if (link.coreGet) return readBalance(await link.coreGet("/api/balance?panel=DESKTOP"));
          throw first;
        }
      }
    },
    async trades(symbol) {
      return readTrades(await read("get_merged_user_trades", { ...user(), symbol, limit: 500, marketType: "futures" }));
    },
    async klines(symbol, interval, limit) {
      return readCandles(await read("get_binance_klines", { symbol, interval, limit }));
    },
    async gridSessions() {
      return readGridSessions(await link.invoke("get_all_grid_sessions"));
    },
    async trackedAssets() {
      const cloud = readTrackedAssets(await link.invoke("load_quor_assets_proxy", { ...user(), token: session.token() }));
      if (cloud.checked.length + cloud.nonchecked.length + cloud.traded.length > 0 || !link.coreGet) return cloud;
      // No document in the cloud yet: the lists the core trades with.
      try {
        return readTrackedAssets(await link.coreGet("/api/assets"));
      } catch {
        return cloud;
      }
    },
    onKlines(handler) {
      if (link.feed) {
        return link.feed.onKlines((k) => {
          const event = readKlineEvent(k);
          if (event) handler(event.symbol, event.interval, event.candles);
        });
      }
      return subscribe(link, "market-klines", (payload) => {
        const event = readKlineEvent(payload);
        if (event) handler(event.symbol, event.interval, event.candles);
      });
    },
    onTicker(handler) {
      if (link.feed) {
        return link.feed.onTicker((payload) => {
          const ticker = readTicker(payload);
          if (ticker) handler(ticker);
        });
      }
      return subscribe(link, "market-ticker", (payload) => {
        const ticker = readTicker(payload);
        if (ticker) handler(ticker);
      });
    },
    onAccountChange(handler) {
      const stops = ACCOUNT_EVENTS.map((event) => subscribe(link, event, () => handler()));
      return () => stops.forEach((s) => s());
    },
  };
}
