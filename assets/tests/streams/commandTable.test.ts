// Every command the streams and traffic control send, with the keys they send, checked against
// the program's own dispatcher table: the name is registered, each required key is sent, and
// no key is sent that the program does not read (beyond the `market_type` it ignores).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import { createStreams } from "../../src/streams";
import { offTableCalls } from "../dispatcher-table";
import { eventLog, fakeProgram } from "../traffic/helpers";
import { pageDouble, STREAM_ANSWERS } from "./helpers";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 11, 18, 9, 0, 0));
});
afterEach(() => vi.useRealTimers());

describe("commands against the program's dispatcher table", () => {
  it("every command sent by a running page is the program's, with the keys it reads", async () => {
    const { host, bridge } = fakeProgram({
      ...STREAM_ANSWERS,
      get_futures_account_balance_summary: { value: {} },
      get_binance_klines: { value: [] },
      get_futures_positions: { value: [] },
      load_user_api_credentials: { value: { apiKey: "k" } },
      update_user_login_status_in_database: { value: {} },
      send_email_alert: { value: true },
    });
    const log = eventLog();
    const store = new MemoryStorage();
    const page = pageDouble();
    const traffic = createTraffic({
      clock: systemClock, bridge, log,
      ip: {
        pageEvent: () => undefined, store, echoServices: ["a", "b"], fetchText: async () => "{}",
        session: () => ({ signedIn: true, userCode: "USR1001", userName: "Ayla", email: "ayla@example.test", deviceId: "AB12CD" }),
        showBanner: () => undefined,
      },
    });
    const streams = createStreams({
      clock: systemClock, bridge, log, pageEvent: () => undefined, store, page, traffic,
      baseSymbols: () => ["BTCUSDT"], session: () => ({ userName: "Ayla", email: "ayla@example.test", deviceId: "AB12CD" }),
    });
    await streams.start();
    await streams.background.startAutoRefresh(10_000);
    const market = streams.market.connectWebSocket(["SOLUSDT"]);
    await vi.advanceTimersByTimeAsync(200);
    await market;
    await streams.account.setup();
    traffic.ip!.detect("-2015 Invalid API-key, IP, or permissions for action, request ip: 203.0.113.5", "test");
    const back = streams.networkBack();
    await vi.advanceTimersByTimeAsync(60_000);
    await back;
    const change = streams.marketTypeChanged({ previousType: "futures", newType: "spot" });
    await vi.advanceTimersByTimeAsync(5000);
    await change;
    streams.stop();
    traffic.ip!.clear();

    const sent = new Set(host.calls.map((c) => c.name));
    expect([...sent].sort()).toEqual(expect.arrayContaining([
      "connect_account_websocket", "connect_binance_websocket", "create_binance_listen_key", "disconnect_binance_websocket",
      "get_binance_klines", "get_futures_account_balance_summary", "get_futures_positions", "load_user_api_credentials",
      "send_email_alert", "set_backend_ban_until", "set_market_type", "stop_account_websocket", "test_binance_connection",
      "update_user_login_status_in_database",
    ]));
    expect(offTableCalls(host.calls)).toEqual([]);
  });
});
