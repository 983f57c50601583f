import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountStream, readableBanText } from "../../src/streams/accountStream";
import { AccountEventBroker } from "../../src/streams/eventBroker";
import type { Answer } from "../fake-host";
import { callsOf } from "../traffic/helpers";
import { eventsNamed, world, type PageFlags } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function account(answers: Record<string, Answer> = {}, flags: Partial<PageFlags> = {}) {
  const w = world(answers, flags);
  let stream!: AccountStream;
  const broker = new AccountEventBroker({
    clock: w.clock, bridge: w.bridge, isHidden: () => w.page.isHidden(), accountStreamUp: () => stream.isUp,
    onReceived: (kind) => {
      if (kind === "order") stream.orderUpdateSeen();
    },
  });
  const openCredentialsForm = vi.fn();
  const restartBackgroundRefresh = vi.fn();
  stream = new AccountStream({
    clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
    ban: w.traffic.ban, limiter: w.traffic.limiter, ip: null, broker, openCredentialsForm, restartBackgroundRefresh,
  });
  return { ...w, broker, stream, openCredentialsForm, restartBackgroundRefresh };
}

const accountConnects = (a: ReturnType<typeof account>) => callsOf(a.host, "connect_account_websocket");

/** Connects and lets the program report the stream up. */
async function upAndRunning(a: ReturnType<typeof account>) {
  await a.stream.connectAccountWebSocket();
  a.host.deliver("listen-key-created", {});
  a.host.deliver("account-ws-connected", {});
}

describe("account stream connect", () => {
  it("pauses the broker, connects with the user code and comes up on account-ws-connected", async () => {
    const a = account();
    const got: unknown[] = [];
    a.broker.subscribeOrderUpdate((p) => void got.push(p.orderId));
    await a.stream.connectAccountWebSocket();
    expect(accountConnects(a)).toEqual([{ userCode: "USR1001" }]);
    expect(callsOf(a.host, "set_market_type")).toEqual([{ marketType: "futures" }]);
    expect(a.broker.isPaused).toBe(true);
    a.host.deliver("order-update", { symbol: "BTCUSDT", side: "BUY", orderStatus: "NEW", orderId: 5, orderTradeTime: T0 });
    expect(got).toEqual([]);
    a.host.deliver("account-ws-connected", {});
    expect(a.stream.connected).toBe(true);
    expect(a.stream.upState.value).toBe(true);
    expect(got).toEqual([5]);
    expect(eventsNamed(a.events, "account-ws-connected-load-orders")).toHaveLength(1);
  });

  it("refuses to connect through a ban", async () => {
    const a = account();
    a.traffic.ban.setBanEnd(T0 + 90_000);
    await expect(a.stream.connectAccountWebSocket()).rejects.toThrow("🚫 BAN ACTIVE or COOLDOWN: 🚫 BAN AKTİF: 1dk 30sn kaldı");
    expect(accountConnects(a)).toEqual([]);
  });

  it.each([
    ["the signed-in user", { userCode: "USR1001" }, {}, "USR1001"],
    ["a stored code when the user's is not a USR code", { userCode: "guest" }, { current_user_code: " usr2002 " }, "USR2002"],
  ])("takes %s", async (_l, flags, stored, expected) => {
    const a = account({}, flags);
    for (const [k, v] of Object.entries(stored)) a.store.setItem(k, v);
    await a.stream.connectAccountWebSocket();
    expect(accountConnects(a)).toEqual([{ userCode: expected }]);
  });

  it("fails without any user code", async () => {
    const a = account({}, { userCode: null });
    await expect(a.stream.connectAccountWebSocket()).rejects.toThrow(
      "Failed to connect account WebSocket: User not logged in - cannot connect account WebSocket",
    );
  });

  it("takes the ban end from a refused connect and marks the stream down", async () => {
    const until = T0 / 1000 + 600;
    const a = account({ connect_account_websocket: { reject: `-1003 Way too many requests; IP banned until ${until}` } });
    await expect(a.stream.connectAccountWebSocket()).rejects.toThrow(/^Failed to connect account WebSocket: -1003/);
    expect(a.traffic.ban.banEnd()).toBe(until * 1000);
    expect(a.stream.connected).toBe(false);
  });

  it("gives up after 15 s without an answer", async () => {
    const a = account({ connect_account_websocket: { pending: true } });
    const done = a.stream.connectAccountWebSocket().catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(done).resolves.toBe("Failed to connect account WebSocket: Account WS connect timeout (15s)");
  });

  it("a listen-key-error with a ban and no time bans for five minutes", async () => {
    const a = account();
    await a.stream.connectAccountWebSocket();
    a.host.deliver("listen-key-error", { error: "418 I'm a teapot", status: 418 });
    expect(a.traffic.ban.banEnd()).toBe(T0 + 300_000);
  });
});

describe("account stream reconnect", () => {
  it("says how long a ban still runs: 90 s is 1m 30s", async () => {
    const a = account();
    a.traffic.ban.setBanEnd(T0 + 90_000);
    await a.stream.reconnect();
    expect(a.log.lines).toEqual(["🚫 Binance IP BAN - Try again in 1m 30s"]);
  });

  it("opens the credentials form without exchange keys", async () => {
    const a = account({}, { keys: false });
    await a.stream.reconnect();
    expect(a.openCredentialsForm).toHaveBeenCalled();
    expect(accountConnects(a)).toEqual([]);
  });

  it("reconnects, then refuses a second reconnect within a minute of the successful one", async () => {
    const a = account();
    vi.setSystemTime(T0 + 31_000);
    await upAndRunning(a);
    const first = a.stream.reconnect();
    await vi.advanceTimersByTimeAsync(1500);
    await first;
    a.host.deliver("listen-key-created", {});
    a.host.deliver("account-ws-connected", {});
    expect(a.log.lines).toContain("✅ Account WebSocket reconnected");
    expect(a.restartBackgroundRefresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(20_000);
    await a.stream.reconnect();
    expect(a.log.lines.at(-1)).toBe("⚠️ Too frequent reconnects - Wait 40 seconds");
    expect(accountConnects(a)).toHaveLength(2);
  });

  it("keeps a ban the program reports while the reconnect waits for the stream", async () => {
    const a = account();
    await a.traffic.ban.attach();
    const done = a.stream.reconnect();
    await vi.advanceTimersByTimeAsync(1000);
    a.host.deliver("account-websocket-ban", { banUntil: T0 + 600_000, reason: "active_ban_check" });
    await vi.advanceTimersByTimeAsync(500);
    await done;
    expect(a.traffic.ban.banEnd()).toBe(T0 + 600_000);
    expect(a.traffic.ban.gate.checkBanBeforeApiCall()).toBe(false);
  });

  it("does not ask for a new listen key through the ban a failed connect reported", async () => {
    const until = T0 / 1000 + 120;
    const a = account({ connect_account_websocket: { reject: `IP banned until ${until}` } });
    const done = a.stream.reconnect();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(callsOf(a.host, "create_binance_listen_key")).toEqual([]);
    expect(a.traffic.ban.banEnd()).toBe(until * 1000);
    expect(a.log.lines.at(-1)).toMatch(/^🚫 Binance IP BAN - Case: Failed to connect account WebSocket: IP banned until \d\d:\d\d:\d\d (AM|PM) \| /);
    expect(a.stream.reconnecting).toBe(false);
    expect(a.broker.isPaused).toBe(false);
  });

  it("tries a new listen key when the first connect fails, and takes a remaining time as a ban", async () => {
    const text = "Too many connects. Remaining time: 90 seconds";
    const a = account({ connect_account_websocket: { reject: text } });
    const done = a.stream.reconnect();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(callsOf(a.host, "create_binance_listen_key")).toEqual([{ userCode: "USR1001" }]);
    expect(accountConnects(a)).toHaveLength(2);
    expect(a.traffic.ban.banEnd()).toBe(T0 + 1000 + 90_000);
    const failure = `Failed to connect account WebSocket: ${text}`;
    expect(a.log.lines.at(-1)).toBe(`🚫 Binance IP BAN - ${readableBanText(`${failure} | ${failure}`, T0 + 1000)}`);
    expect(a.log.lines.at(-1)).toContain("Remaining time: 90s (Until: ");
  });

  it("writes the reconnect failure for anything else", async () => {
    const a = account({ connect_account_websocket: { reject: "socket closed" } });
    const done = a.stream.reconnect();
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(a.log.lines.at(-1)).toBe(
      "❌ Reconnect failed: Failed to connect account WebSocket: socket closed | Failed to connect account WebSocket: socket closed",
    );
  });
});

describe("automatic reconnect and health", () => {
  it("reconnects 2 s after account-ws-disconnected, but not twice within a minute", async () => {
    const a = account();
    await upAndRunning(a);
    a.host.deliver("account-ws-disconnected", { reason: "ping timeout" });
    expect(a.log.lines).toContain("⚠️ AWS disconnected: ping timeout");
    expect(a.broker.isPaused).toBe(true);
    await vi.advanceTimersByTimeAsync(2000 + 1000);
    expect(accountConnects(a)).toHaveLength(2);
    a.host.deliver("account-ws-connected", {});
    a.host.deliver("account-ws-disconnected", {});
    expect(a.log.lines).toContain("⚠️ AWS disconnected: unknown");
    await vi.advanceTimersByTimeAsync(5000);
    expect(accountConnects(a)).toHaveLength(2);
  });

  it("does not reconnect while hidden unless the listen key expired", async () => {
    const a = account({}, { hidden: true });
    await upAndRunning(a);
    a.host.deliver("account-ws-disconnected", { reason: "x" });
    await vi.advanceTimersByTimeAsync(5000);
    expect(accountConnects(a)).toHaveLength(1);
    a.host.deliver("listen-key-expired", {});
    vi.setSystemTime(Date.now() + 60_000);
    a.host.deliver("account-ws-disconnected", { reason: "key expired" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(accountConnects(a)).toHaveLength(2);
  });

  it("the health check connects a down stream, at most every 90 s", async () => {
    const a = account({ connect_account_websocket: { reject: "network down" } });
    a.stream.startHealthCheck();
    await vi.advanceTimersByTimeAsync(0);
    expect(accountConnects(a)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(accountConnects(a)).toHaveLength(2);
    a.stream.dispose();
  });

  it("the health check reconnects a stream with no order update for ten minutes", async () => {
    const a = account();
    vi.setSystemTime(T0 + 60_000);
    await upAndRunning(a);
    a.stream.startHealthCheck();
    await vi.advanceTimersByTimeAsync(6 * 90_000);
    expect(accountConnects(a)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(90_000 + 1500);
    expect(accountConnects(a)).toHaveLength(2);
    a.stream.dispose();
  });

  it("disconnect stops the stream, pauses the broker and keeps its subscribers", async () => {
    const a = account();
    a.broker.subscribeBalanceUpdate(() => undefined);
    await upAndRunning(a);
    await a.stream.disconnectAccountWebSocket();
    expect(callsOf(a.host, "stop_account_websocket")).toHaveLength(1);
    expect(a.stream.connected).toBe(false);
    expect(a.broker.isPaused).toBe(true);
    expect(a.broker.getMetrics().subscribers.balance).toBe(1);
    expect(a.host.listeners.get("account-ws-connected")?.size ?? 0).toBe(0);
  });
});

describe("set-up", () => {
  it("waits out a ban and skips a second set-up within a minute", async () => {
    const a = account();
    a.traffic.ban.setBanEnd(T0 + 42_000);
    await a.stream.setup();
    expect(a.log.lines).toEqual(["🚫 Binance IP BAN - Wait 42 seconds"]);
    vi.setSystemTime(T0 + 200_000);
    await a.stream.setup();
    expect(a.log.lines.at(-1)).toBe("✅ Account WebSocket connection initiated");
    await a.stream.setup();
    expect(accountConnects(a)).toHaveLength(1);
  });

  it("writes the English banner for an IP restriction", async () => {
    const a = account({ connect_account_websocket: { reject: "IP not whitelisted" } });
    await a.stream.setup();
    expect(a.log.lines.at(-1)).toMatch(/^⚠️ BINANCE IP RESTRICTION! /);
  });
});

describe("manual connect", () => {
  it.each([
    ["signed out", { signedIn: false }, true, ["❌ You need to log in first!"]],
    ["without keys", { keys: false }, true, ["❌ Save Binance API key first!"]],
    ["before the market stream", {}, false, ["❌ Establishing Market WebSocket connection, please wait..."]],
  ])("%s stops at once", async (_l, flags, marketUp, lines) => {
    const w = world({}, flags);
    const broker = new AccountEventBroker({ clock: w.clock, bridge: w.bridge, isHidden: () => false, accountStreamUp: () => false });
    const stream = new AccountStream({
      clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
      ban: w.traffic.ban, limiter: w.traffic.limiter, ip: null, broker, marketConnected: () => marketUp,
    });
    const report: string[] = [];
    await stream.manualConnect((l) => void report.push(l));
    expect(report).toEqual(lines);
    expect(callsOf(w.host, "connect_account_websocket")).toEqual([]);
  });

  it("reports the steps until the stream is up with its key", async () => {
    const a = account();
    const report: string[] = [];
    const done = a.stream.manualConnect((l) => void report.push(l));
    await vi.advanceTimersByTimeAsync(0);
    a.host.deliver("listen-key-created", {});
    a.host.deliver("account-ws-connected", {});
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(report).toEqual([
      "🔄 Account WebSocket connecting manually...", "⏳ Please wait (max 10s)",
      "🔍 Checking connection status (1/3)...",
      "✅ Account WebSocket connected successfully!", "🔐 Listen Key obtained", "🎉 Ready!",
    ]);
  });

  it("tries the program directly when the connect fails, and says both failed", async () => {
    const a = account({ connect_account_websocket: { reject: "no route" } });
    const report: string[] = [];
    await a.stream.manualConnect((l) => void report.push(l));
    expect(report).toEqual([
      "🔄 Account WebSocket connecting manually...", "⏳ Please wait (max 10s)",
      "🔄 Trying alternative method...", "❌ Critical Error!", "Both methods failed: no route",
      "Restart the program and check your API keys.",
    ]);
    expect(a.stream.reconnecting).toBe(false);
  });
});

describe("IP restriction on connect", () => {
  it("starts the restriction with the Turkish banner and clears it when the stream comes up", async () => {
    const w = world({ connect_account_websocket: { reject: "Binance error -2015: Invalid API-key, IP, or permissions; request ip: 203.0.113.5" } });
    const { createTraffic, systemClock } = await import("../../src/rules/traffic");
    const { MemoryStorage } = await import("../memory-storage");
    const banners: string[] = [];
    const traffic = createTraffic({
      clock: systemClock, bridge: w.bridge, log: w.log,
      ip: {
        pageEvent: w.pageEvent, store: new MemoryStorage(), echoServices: ["a", "b"], fetchText: async () => "",
        session: () => ({ signedIn: true, userCode: "USR1001", userName: null, email: null, deviceId: null }),
        showBanner: (b) => void banners.push(b.title), reconnectAccountStream: () => undefined,
      },
    });
    const broker = new AccountEventBroker({ clock: w.clock, bridge: w.bridge, isHidden: () => false, accountStreamUp: () => false });
    const stream = new AccountStream({
      clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
      ban: traffic.ban, limiter: traffic.limiter, ip: traffic.ip, broker,
    });
    await expect(stream.connectAccountWebSocket()).rejects.toThrow("-2015");
    expect(banners).toEqual(["⚠️ BINANCE IP KISITLAMASI!"]);
    expect(traffic.ip!.state).toMatchObject({ active: true, newIp: "203.0.113.5" });
    expect(eventsNamed(w.events, "binance-ip-restriction-detected")).toHaveLength(1);
    w.host.answers.connect_account_websocket = { value: null };
    await stream.connectAccountWebSocket();
    w.host.deliver("account-ws-connected", {});
    expect(traffic.ip!.state.active).toBe(false);
    traffic.ip!.clear();
  });
});
