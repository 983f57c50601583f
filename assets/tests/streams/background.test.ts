import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_KEY_MISSING, BackgroundServiceManager, triggerGridLevels, type GridSession } from "../../src/streams/background";
import { relativeStrength } from "../../src/streams/rsi";
import type { Answer } from "../fake-host";
import { callsOf } from "../traffic/helpers";
import { eventsNamed, world, type PageFlags } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function background(answers: Record<string, Answer> = {}, flags: Partial<PageFlags> = {}, accountUp = false) {
  const w = world(answers, flags);
  const onBalances = vi.fn();
  const setAutoRefresh = vi.fn();
  const manager = new BackgroundServiceManager({
    clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
    gate: w.traffic.ban.gate, limiter: w.traffic.limiter, userPriority: w.traffic.userPriority,
    accountStreamUp: () => accountUp, onBalances, setAutoRefresh,
    errorPageAddress: "https://www.binance.com/en/error",
  });
  return { ...w, manager, onBalances, setAutoRefresh };
}

describe("RSI", () => {
  it.each([
    ["fewer than 15 closes", Array.from({ length: 14 }, (_v, i) => 100 + i), 50],
    ["closes that only rise", Array.from({ length: 100 }, (_v, i) => 100 + i), 99.01],
    ["closes that only fall", Array.from({ length: 30 }, (_v, i) => 200 - i), 0],
    ["a flat line", Array(30).fill(100), 99.01],
  ])("%s give %s", (_l, closes, rsi) => {
    expect(relativeStrength(closes)).toBe(rsi);
  });

  it("reads 100 hourly klines of BTC and ETH, stores both values and raises rsiUpdated", async () => {
    const rising = Array.from({ length: 100 }, (_v, i) => [0, "1", "1", "1", String(100 + i)]);
    const b = background({ get_binance_klines: { value: rising } });
    await b.manager.updateRsi();
    expect(callsOf(b.host, "get_binance_klines")).toEqual([
      { symbol: "BTCUSDT", interval: "1h", limit: 100 },
      { symbol: "ETHUSDT", interval: "1h", limit: 100 },
    ]);
    expect(b.store.getItem("btc_rsi_value")).toBe("99.01");
    expect(eventsNamed(b.events, "rsiUpdated")).toEqual([{ btcRsi: 99.01, ethRsi: 99.01 }]);
    expect(b.traffic.limiter.getStats().currentCalls).toBe(2);
  });

  it("ends the pass on a ban text and reads nothing during a ban", async () => {
    const b = background({ get_binance_klines: { reject: "-1003 Way too many requests" } });
    await b.manager.updateRsi();
    expect(eventsNamed(b.events, "rsiUpdated")).toEqual([]);
    expect(callsOf(b.host, "get_binance_klines")).toHaveLength(1);
    b.traffic.ban.setBanEnd(T0 + 60_000);
    await b.manager.updateRsi();
    expect(callsOf(b.host, "get_binance_klines")).toHaveLength(1);
  });
});

describe("balance polling", () => {
  it("reads futures and spot every 5 s, adds them up and caches positive balances", async () => {
    const b = background({ get_futures_account_balance_summary: { value: { total_margin_balance: "1500.5", available_balance: "700", total_wallet_balance: "1400" } } });
    b.manager.initialize();
    await vi.advanceTimersByTimeAsync(5000);
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toEqual([
      { userCode: "USR1001", marketType: "futures", market_type: "futures" },
      { userCode: "USR1001", marketType: "spot", market_type: "spot" },
    ]);
    expect(b.manager.balances).toMatchObject({ futures: 1500.5, spot: 1500.5, total: 3001, available: 700 });
    expect(b.store.getItem("quorvel_cached_futures_balance_USR1001")).toBe("1500.5");
    b.manager.stop();
    expect(b.log.lines.at(-1)).toBe("🛑 Background Service Manager stopped");
  });

  it("keeps the last balance when a read gives 0, and falls back to the cache on a fresh page", async () => {
    const b = background({ get_futures_account_balance_summary: { value: { total_margin_balance: "0" } } });
    b.store.setItem("quorvel_cached_futures_balance_USR1001", "812");
    await b.manager.pollBalance();
    expect(b.manager.balances.futures).toBe(812);
  });

  it("pauses for three minutes after the exchange's HTML error page", async () => {
    const b = background({ get_futures_account_balance_summary: { reject: "Binance API HTML response: <!DOCTYPE html>" } });
    await b.manager.pollBalance();
    await b.manager.pollBalance();
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toHaveLength(2);
    vi.setSystemTime(T0 + 180_000);
    await b.manager.pollBalance();
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toHaveLength(4);
  });

  it("reads nothing during a ban or its cool-down", async () => {
    const b = background({ get_futures_account_balance_summary: { value: {} } });
    b.traffic.ban.setBanEnd(T0 + 10_000);
    await b.manager.pollBalance();
    vi.setSystemTime(T0 + 20_000);
    await b.manager.pollBalance();
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toEqual([]);
  });
});

describe("automatic refresh", () => {
  const positions = [
    { symbol: "BTCUSDT", positionSide: "LONG", positionAmt: "0.5" },
    { symbol: "BTCUSDT", positionSide: "SHORT", positionAmt: "-0.2" },
  ];

  it("switches itself off without an API key", async () => {
    const b = background({ load_user_api_credentials: { value: { apiKey: "" } } });
    await b.manager.startAutoRefresh();
    expect(b.setAutoRefresh).toHaveBeenCalledWith(false);
    expect(b.log.lines).toEqual([API_KEY_MISSING]);
    expect(b.manager.autoRefreshRunning).toBe(false);
  });

  it.each([
    ["the program's form, one record per symbol", [
      { symbol: "ETHUSDT", long_qty: 2, short_qty: 0.5, long_entry_price: 3000, short_entry_price: 3100, leverage: 10, margin_type: "cross" },
    ]],
    ["the exchange's form, one record per leg", [
      { symbol: "ETHUSDT", positionSide: "LONG", positionAmt: "2" },
      { symbol: "ETHUSDT", positionSide: "SHORT", positionAmt: "-0.5" },
    ]],
  ])("reads positions in %s", async (_l, answer) => {
    const b = background({
      load_user_api_credentials: { value: { apiKey: "k" } },
      get_futures_positions: { value: answer },
      get_futures_account_balance_summary: { value: {} },
    });
    await b.manager.startAutoRefresh(60_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(b.store.getItem("ETHUSDT_long_position")).toBe("2");
    expect(b.store.getItem("ETH_net_position")).toBe("1.5");
    expect(JSON.parse(b.store.getItem("futures_positions_map")!)).toEqual({ ETHUSDT: { long_qty: 2, short_qty: 0.5 } });
    b.manager.stopAutoRefresh();
  });

  it("every period reads positions, writes the position keys and raises positions-updated", async () => {
    const b = background({
      load_user_api_credentials: { value: { apiKey: "k" } },
      get_futures_positions: { value: positions },
      get_futures_account_balance_summary: { value: {} },
    });
    await b.manager.startAutoRefresh(60_000);
    expect(eventsNamed(b.events, "timerReset")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(b.host, "get_futures_positions")).toEqual([{ userCode: "USR1001", marketType: "futures", market_type: "futures" }]);
    for (const name of ["BTCUSDT", "BTC"]) {
      expect(b.store.getItem(`${name}_long_qty`)).toBe("0.5");
      expect(b.store.getItem(`${name}_short_qty`)).toBe("0.2");
      expect(b.store.getItem(`${name}_net_position`)).toBe("0.3");
    }
    expect(JSON.parse(b.store.getItem("futures_positions_map")!)).toEqual({ BTCUSDT: { long_qty: 0.5, short_qty: 0.2 } });
    expect(eventsNamed(b.events, "positions-updated")).toEqual([positions]);
    b.manager.stopAutoRefresh();
  });

  it("a restart after a reconnect keeps the period the page chose", async () => {
    const b = background({
      load_user_api_credentials: { value: { apiKey: "k" } },
      get_futures_positions: { value: [] },
      get_futures_account_balance_summary: { value: {} },
    });
    await b.manager.startAutoRefresh(60_000);
    await vi.advanceTimersByTimeAsync(30_000);
    await b.manager.restartAutoRefresh();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(b.host, "get_futures_positions")).toHaveLength(1);
    b.manager.stopAutoRefresh();
  });

  it("leaves positions to the account stream when it is up, and waits for the user's action", async () => {
    const b = background({
      load_user_api_credentials: { value: { apiKey: "k" } },
      get_futures_positions: { value: positions },
      get_futures_account_balance_summary: { value: {} },
    }, {}, true);
    const action = b.traffic.userPriority.startUserAction("place", "order", "desktop", 90_000);
    await b.manager.startAutoRefresh(60_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toEqual([]);
    b.traffic.userPriority.endUserAction(action);
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf(b.host, "get_futures_account_balance_summary")).toHaveLength(2);
    expect(callsOf(b.host, "get_futures_positions")).toEqual([]);
    b.manager.stopAutoRefresh();
  });
});

describe("grid levels", () => {
  it("triggers a level within 0.1 % of the ticker and sets the session's last direction", () => {
    const sessions: GridSession[] = [
      { symbol: "BTCUSDT", active: true, levels: [{ price: 100_000, side: "SELL" }, { price: 98_000, side: "BUY" }] },
      { symbol: "ETHUSDT", active: false, levels: [{ price: 3000, side: "BUY" }] },
    ];
    const prices: Record<string, number> = { BTCUSDT: 99_900, ETHUSDT: 3000 };
    expect(triggerGridLevels(sessions, (s) => prices[s] ?? null)).toBe(true);
    expect(sessions[0].levels.map((l) => l.triggered ?? false)).toEqual([true, false]);
    expect(sessions[0].lastTradeDirection).toBe("SELL");
    expect(sessions[1].levels[0].triggered).toBeUndefined();
  });
});
