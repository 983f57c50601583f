import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStreams, storedViewSymbols } from "../../src/streams";
import type { Answer } from "../fake-host";
import { callsOf } from "../traffic/helpers";
import { world, type PageFlags } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

const ANSWERS: Record<string, Answer> = {
  get_futures_account_balance_summary: { value: { total_margin_balance: "100" } },
  get_binance_klines: { value: [] },
  get_futures_positions: { value: [] },
  load_user_api_credentials: { value: { apiKey: "k" } },
  update_user_login_status_in_database: { value: {} },
  send_email_alert: { value: true },
};

function page(flags: Partial<PageFlags> = {}, answers: Record<string, Answer> = {}) {
  const w = world({ ...ANSWERS, ...answers }, flags);
  const streams = createStreams({
    clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
    traffic: w.traffic, baseSymbols: () => ["BTCUSDT", "ETHUSDT", "USDTTRY"],
    session: () => ({ userName: "Ayla", email: "ayla@example.test", deviceId: "AB12CD" }),
  });
  return { ...w, streams };
}

/** Commands that reach the exchange through the program. */
const EXCHANGE = /^(get_|test_binance_connection|create_binance_listen_key|connect_account_websocket)/;

describe("the page's streams together", () => {
  it("during a ban reaches the exchange with nothing, and reads again once the ban and its cool-down are over", async () => {
    const p = page();
    p.traffic.ban.setBanEnd(T0 + 100_000);
    await p.streams.start();
    await p.streams.background.startAutoRefresh(30_000);
    await vi.advanceTimersByTimeAsync(100_000 + 29_000);
    expect(p.host.calls.filter((c) => EXCHANGE.test(c.name))).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(p.host, "get_futures_account_balance_summary").length).toBeGreaterThan(0);
    p.streams.stop();
  });

  it("keeps every exchange read within 35 weight per 2.5 s while everything runs", async () => {
    const p = page();
    await p.streams.start();
    await p.streams.background.startAutoRefresh(5000);
    const seen: number[] = [];
    const original = p.host.invoke.bind(p.host);
    p.host.invoke = (name, args) => {
      if (EXCHANGE.test(name)) seen.push(Date.now());
      return original(name, args);
    };
    await vi.advanceTimersByTimeAsync(120_000);
    expect(seen.length).toBeGreaterThan(20);
    for (const t of seen) expect(seen.filter((u) => u > t - 2500 && u <= t).length).toBeLessThanOrEqual(35);
    expect(p.traffic.limiter.getStats().minuteWeight).toBeLessThan(1200);
    p.streams.stop();
  });

  it("stops the automatic refresh on a ban and, after the lift, reconnects the market stream and restarts it", async () => {
    const p = page({}, { set_backend_ban_until: { value: null } });
    await p.streams.start();
    await p.streams.background.startAutoRefresh(30_000);
    p.host.deliver("api-banned", { liftTimeMs: Date.now() + 10_000, error: "418" });
    expect(p.streams.background.autoRefreshRunning).toBe(false);
    const connectsBefore = callsOf(p.host, "connect_binance_websocket").length;
    // 10 s ban, 5 s grace, at most 20 s of staggered wait, 1.1 s of reconnect, 15 s more
    await vi.advanceTimersByTimeAsync(10_000 + 5000 + 20_000 + 1100);
    expect(p.log.lines).toContain("✅ Ban lifted - System operations restoring with staggered warmup.");
    expect(callsOf(p.host, "connect_binance_websocket").length).toBe(connectsBefore + 1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(p.streams.background.autoRefreshRunning).toBe(true);
    p.streams.stop();
  });

  it("feeds the program's weight warning into the budget", async () => {
    const p = page();
    await p.streams.start();
    p.host.deliver("api-weight-warning", { weight: 900 });
    expect(p.traffic.limiter.getStats().minuteWeight).toBeGreaterThanOrEqual(900);
    p.streams.stop();
  });

  it("starts nothing in the management hub", async () => {
    const p = page({ hub: true });
    await p.streams.start();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(p.host.calls).toEqual([]);
  });

  it("on a market type change disconnects both streams and connects them again 2 s later", async () => {
    const p = page();
    const change = p.streams.marketTypeChanged({ previousType: "futures", newType: "spot" });
    p.page.flags.marketType = "spot";
    await vi.advanceTimersByTimeAsync(2000 + 100);
    await change;
    const names = p.host.calls.map((c) => c.name);
    expect(names.indexOf("stop_account_websocket")).toBeLessThan(names.indexOf("connect_binance_websocket"));
    expect(callsOf(p.host, "connect_binance_websocket")).toEqual([{ symbols: ["BNBUSDT", "BTCUSDT", "ETHUSDT", "USDTTRY"], interval: "15m" }]);
    expect(callsOf(p.host, "connect_account_websocket")).toEqual([{ userCode: "USR1001" }]);
  });

  it("on network loss marks both streams down; on return mails the user and reconnects the account stream", async () => {
    const p = page();
    p.streams.networkLost();
    expect(p.log.lines).toEqual(["⚠️ Internet connection lost"]);
    expect(p.streams.market.state.value).toBe("disconnected");
    const back = p.streams.networkBack();
    await vi.advanceTimersByTimeAsync(1500);
    await back;
    expect(p.log.lines).toContain("✅ Internet connection restored");
    expect(callsOf(p.host, "update_user_login_status_in_database")).toEqual([
      { userCode: "USR1001", isActive: true, isUser: true, version: null, ipAddress: null, deviceId: "AB12CD" },
    ]);
    expect(callsOf(p.host, "send_email_alert")[0]).toMatchObject({ toEmail: "ayla@example.test", subject: "QUORVEL - Internet Connection Restored" });
    expect(callsOf(p.host, "connect_account_websocket")).toHaveLength(1);
  });

  it("connects again when a symbol is asked for with ensureMarketDataSymbol", async () => {
    const p = page();
    p.streams.ensureMarketDataSymbol("solusdt");
    await vi.advanceTimersByTimeAsync(1200);
    expect(callsOf(p.host, "connect_binance_websocket").at(-1)).toMatchObject({ symbols: expect.arrayContaining(["SOLUSDT"]) });
  });
});

describe("symbols in view from storage", () => {
  it("takes open positions, non-zero net positions, the occasion scan and the notices shown", () => {
    const { store } = world();
    store.setItem("futures_positions_snapshot", JSON.stringify([{ symbol: "BTCUSDT", positionAmt: "0.1" }, { symbol: "XRPUSDT", positionAmt: "0" }]));
    store.setItem("ADAUSDT_net_position", "-3");
    store.setItem("DOTUSDT_net_position", "0");
    store.setItem("quorvel_occasion_scanned_assets", JSON.stringify(["linkusdt", { symbol: "AVAXUSDT" }]));
    store.setItem("quorvel_active_bg_toasts", "not json");
    expect(storedViewSymbols(store).sort()).toEqual(["ADAUSDT", "AVAXUSDT", "BTCUSDT", "LINKUSDT"]);
  });
});
