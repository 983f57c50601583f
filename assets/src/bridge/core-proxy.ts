// Core proxy mode: when the local core answers "online" the page reads market data, open
// orders and the balance from it every 3 s instead of opening exchange streams of its own.
// Orders and balance come from the program's core commands, else from the core's own routes.
import type { CallOutcome } from "./host";
import type { CoreTicker } from "./answers";
import { coreBalance, coreOrders, type CoreRoutes } from "./core-routes";
import type { TickSource } from "./heartbeat";
import { firstNumber as num, type Ticker } from "./events";

export const CORE_POLL_MS = 3000;

/** One of the core's market rows, read into the page's ticker form. */
export type CoreTickerRow = Ticker;

export function readCoreMarketData(data: unknown): CoreTickerRow[] {
  if (!data || typeof data !== "object" || Array.isArray(data)) return [];
  return Object.entries(data as Record<string, CoreTicker>)
    .filter(([, t]) => t && typeof t === "object")
    .map(([symbol, t]) => ({
      symbol,
      price: num(t.price),
      priceChange: num(t.priceChange, t.price_change),
      priceChangePercent: num(t.priceChangePercent, t.price_change_percent, t.changePercent),
      high: num(t.high, t.highPrice),
      low: num(t.low, t.lowPrice),
      volume: num(t.volume),
    }));
}

/** The count, the first and the last order id: the orders are replaced only when it changes. */
export function ordersSignature(orders: unknown[]): string {
  const id = (o: unknown) => (o && typeof o === "object" ? String((o as Record<string, unknown>).orderId ?? "") : "");
  return [orders.length, id(orders[0]), id(orders[orders.length - 1])].join("_");
}

type Call = (name: "check_core_status" | "get_core_market_data" | "get_core_orders" | "get_core_balance") => Promise<CallOutcome<unknown>>;

export interface CoreProxyPorts {
  call: Call;
  /** The core's routes, asked when a core command fails. */
  routes?: CoreRoutes;
  ticker: TickSource;
  local: Pick<Storage, "setItem">;
  win: { __coreProxyActive?: boolean };
  /** Stream and account connections shown as up. */
  markConnected(): void;
  tickers(rows: CoreTickerRow[]): void;
  orders(orders: unknown[]): void;
  balance(total: number): void;
  /** The core is not there: open the exchange streams instead. */
  useExchangeStreams(): void;
}

declare global {
  interface Window {
    __coreProxyActive?: boolean;
  }
}

/** Asks the core; resolves to the function that stops the polling (a no-op when not online). */
export async function startCoreProxy(p: CoreProxyPorts): Promise<{ active: boolean; stop: () => void }> {
  const status = await p.call("check_core_status");
  const online = status.ok && !!status.value && typeof status.value === "object" && (status.value as { status?: unknown }).status === "online";
  if (!online) {
    p.useExchangeStreams();
    return { active: false, stop: () => {} };
  }
  p.markConnected();
  p.win.__coreProxyActive = true;
  p.local.setItem("quorvel_core_active", "true");
  let signature: string | undefined;
  let busy = false;
  const poll = async () => {
    if (busy) return; // a slow core: the next tick waits for this round
    busy = true;
    try {
      const [market, orders, balance] = await Promise.all([
        p.call("get_core_market_data"),
        p.routes ? coreOrders(p.call, p.routes) : p.call("get_core_orders"),
        p.routes ? coreBalance(p.call, p.routes) : p.call("get_core_balance"),
      ]);
      if (market.ok) {
        const rows = readCoreMarketData(market.value);
        if (rows.length) p.tickers(rows);
      }
      if (orders.ok && Array.isArray(orders.value)) {
        const sig = ordersSignature(orders.value);
        if (sig !== signature) {
          signature = sig;
          p.orders(orders.value);
        }
      }
      if (balance.ok) {
        const total = Number(balance.value);
        if (Number.isFinite(total) && total > 0) p.balance(total);
      }
    } finally {
      busy = false;
    }
  };
  void poll();
  const stopTick = p.ticker(CORE_POLL_MS, () => void poll());
  return {
    active: true,
    stop: () => {
      stopTick();
      p.win.__coreProxyActive = false;
    },
  };
}
