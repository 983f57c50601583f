import { describe, expect, it } from "vitest";
import { invoke, listen } from "../src/bridge";
import type { Ticker } from "../src/screens/desk/data";
import { programDeskData, type ProgramLink } from "../src/screens/desk/programData";
import { FakeHost, flush } from "./fake-host";

function linkOver(host: FakeHost, coreGet?: ProgramLink["coreGet"]): ProgramLink {
  const source = { quorvel: host };
  return { invoke: (name, args) => invoke(name, args, source), listen: (event, handler) => listen(event, handler, source), coreGet };
}

const session = { userCode: () => "USR1", token: () => "tok" };

describe("the desk's data from the program", () => {
  it("reads orders, positions and balance with the user's code and the futures market", async () => {
    const host = new FakeHost({
      get_futures_orders: { value: [{ orderId: 7, symbol: "BTCUSDT", side: "BUY", price: "100", origQty: "2" }] },
      get_futures_positions: { value: [{ symbol: "BTCUSDT", long_qty: 1, short_qty: 0, mark_price: 100 }] },
      get_futures_account_balance_summary: { value: { total_margin_balance: 50, available_balance: 20, total_unrealized_profit: 1 } },
    });
    const data = programDeskData(session, linkOver(host));
    expect((await data.orders()).map((o) => o.notional)).toEqual([200]);
    expect(await data.positions()).toHaveLength(1);
    expect(await data.balance()).toEqual({ marginBalance: 50, walletBalance: 50, availableBalance: 20, unrealizedPnl: 1 });
    const args = { userCode: "USR1", marketType: "futures", market_type: "futures" };
    expect(host.calls).toEqual([
      { name: "get_futures_orders", args: { userCode: "USR1" } },
      { name: "get_futures_positions", args },
      { name: "get_futures_account_balance_summary", args: { userCode: "USR1" } },
    ]);
  });

  it("orders fall back to get_core_orders, then the core's local API; the first error is the one reported", async () => {
    const paths: string[] = [];
    const host = new FakeHost({ get_futures_orders: { reject: "Failed to get futures orders: HTTP 401" }, get_core_orders: { reject: "Core not running" } });
    const data = programDeskData(session, linkOver(host, async (path) => { paths.push(path); return [{ orderId: 1 }, { orderId: 2 }]; }));
    expect(await data.orders()).toHaveLength(2);
    expect(paths).toEqual(["/api/orders?panel=DESKTOP"]);
    const bare = programDeskData(session, linkOver(host));
    await expect(bare.orders()).rejects.toThrow("Failed to get futures orders: HTTP 401");
  });

  it("the core's balance as a bare number", async () => {
    const host = new FakeHost({ get_futures_account_balance_summary: { reject: "no keys" }, get_core_balance: { value: 321.5 } });
    expect((await programDeskData(session, linkOver(host)).balance())?.marginBalance).toBe(321.5);
  });

  it("klines, trades, grid sessions and tracked assets through their commands", async () => {
    const host = new FakeHost({
      get_binance_klines: { value: [{ openTime: 60_000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 }] },
      get_merged_user_trades: { value: [] },
      get_all_grid_sessions: { value: [{ id: "g1", symbol: "BTCUSDT", status: "Running", params: { lowerPrice: 90, upperPrice: 110, gridCount: 4 }, totalTriggers: 3, totalPnL: 1.5 }] },
      load_quor_assets_proxy: { value: JSON.stringify({ assets: { checked: { futures: ["BTCUSDT"], spot: [] }, nonchecked: ["ETHUSDT"], traded: [] } }) },
    });
    const data = programDeskData(session, linkOver(host));
    expect(await data.klines("BTCUSDT", "1m", 300)).toHaveLength(1);
    await data.trades("ETHUSDT");
    expect(await data.gridSessions()).toEqual([{ id: "g1", symbol: "BTCUSDT", status: "running", lower: 90, upper: 110, gridCount: 4, triggers: 3, pnl: 1.5 }]);
    expect(await data.trackedAssets()).toEqual({ checked: ["BTCUSDT"], nonchecked: ["ETHUSDT"], traded: [] });
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([
      ["get_binance_klines", { symbol: "BTCUSDT", interval: "1m", limit: 300 }],
      ["get_merged_user_trades", { userCode: "USR1", symbol: "ETHUSDT", limit: 500, marketType: "futures" }],
      ["get_all_grid_sessions", {}],
      ["load_quor_assets_proxy", { userCode: "USR1", token: "tok" }],
    ]);
  });

  it("follows the program's ticker, kline and account events until stopped", async () => {
    const host = new FakeHost();
    host.asyncListen = true;
    const data = programDeskData(session, linkOver(host));
    const tickers: Ticker[] = [];
    const klines: string[] = [];
    let account = 0;
    const stops = [
      data.onTicker((t) => tickers.push(t)),
      data.onKlines((s, i, c) => klines.push(`${s} ${i} ${c.length}`)),
      data.onAccountChange(() => account++),
    ];
    await flush();
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: 61000, priceChangePercent: 1.5, high: 62000, low: 60000, volume: 10 });
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: 0 });
    host.deliver("market-klines", { symbol: "BTCUSDT", interval: "15m", klines: [{ openTime: 1, close: 2 }] });
    host.deliver("order-update", { symbol: "BTCUSDT", status: "FILLED" });
    host.deliver("account-position-update", { symbol: "BTCUSDT" });
    expect(tickers).toEqual([{ symbol: "BTCUSDT", price: 61000, changePercent: 1.5, high: 62000, low: 60000, volume: 10 }]);
    expect(klines).toEqual(["BTCUSDT 15m 1"]);
    expect(account).toBe(2);
    for (const stop of stops) stop();
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: 1 });
    expect(tickers).toHaveLength(1);
  });

  it("a stop before the subscription settles still unsubscribes", async () => {
    const host = new FakeHost();
    host.asyncListen = true;
    const stop = programDeskData(session, linkOver(host)).onTicker(() => {});
    stop();
    await flush();
    expect(host.listeners.get("market-ticker")?.size ?? 0).toBe(0);
  });
});
