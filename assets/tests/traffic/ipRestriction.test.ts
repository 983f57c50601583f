import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  bannedUntilMs, createTraffic, extractRequestIp, isIpRestrictionError, localTime,
  PUBLIC_READ_REFUSED, systemClock, type SessionInfo,
} from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import type { Answer } from "../fake-host";
import { callsOf, eventLog, fakeProgram } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);
const JSON_ECHO = "https://echo-one.test/json";
const TEXT_ECHO = "https://echo-two.test/text";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

describe("recognising an IP restriction", () => {
  it.each([
    ['{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action, request ip: 203.0.113.7"}', true, "203.0.113.7"],
    ["Invalid API-key, IP, or permissions for action", true, null],
    ["IP_NOT_WHITELISTED ip: 198.51.100.2", true, "198.51.100.2"],
    ["address not whitelisted (seen from 192.0.2.44)", true, "192.0.2.44"],
    ["ip_restricted", true, null],
    ["IP not allowed", true, null],
    ["an ip restriction applies", true, null],
    ["Timestamp for this request is outside of the recvWindow", false, null],
    ["-1003 Way too many requests; banned until 1700000000000", false, null],
    ["Way too many requests; IP(203.0.113.7) banned until 1797584700000. Please use the websocket for live updates to avoid bans.", false, null],
  ])("%s → %s", (text, restricted, ip) => {
    expect(isIpRestrictionError(text)).toBe(restricted);
    if (restricted) expect(extractRequestIp(text)).toBe(ip);
  });

  it.each([
    ["banned until 1700000000", 1_700_000_000_000],
    ["IP banned until 1700000000123.", 1_700_000_000_123],
    ["Way too many requests; IP(203.0.113.7) banned until 1797584700000. Please use the websocket", 1_797_584_700_000],
    ["no time here", null],
  ])("reads %s", (text, end) => {
    expect(bannedUntilMs(text)).toBe(end);
  });
});

function page(answers: Record<string, Answer>, session: Partial<SessionInfo> = {}) {
  const program = fakeProgram({ set_backend_ban_until: { value: null }, send_email_alert: { value: true }, ...answers });
  const log = eventLog();
  const store = new MemoryStorage();
  const events: Array<{ name: string; detail: unknown }> = [];
  const banners: string[] = [];
  const reconnect = vi.fn();
  const fetchText = vi.fn(async (url: string) => {
    if (url === JSON_ECHO) return JSON.stringify({ ip: "203.0.113.9" });
    throw new Error("offline");
  });
  const traffic = createTraffic({
    clock: systemClock, bridge: program.bridge, log,
    ip: {
      pageEvent: (name, detail) => void events.push({ name, detail }),
      store,
      session: () => ({ signedIn: true, userCode: "USR1001", userName: "Ayla", email: "ayla@example.test", deviceId: "AB12CD", ...session }),
      echoServices: [JSON_ECHO, TEXT_ECHO],
      fetchText,
      showBanner: (b) => void banners.push(b.title),
      reconnectAccountStream: reconnect,
    },
  });
  return { ...program, log, store, events, banners, reconnect, traffic, ip: traffic.ip! };
}

describe("IP restriction handling", () => {
  const restriction = "Invalid API-key, IP, or permissions for action, request ip: 203.0.113.9";

  it("shows the banner, raises the page event and mails the user with the old and new address", async () => {
    const { ip, events, banners, host, store } = page({
      update_user_login_status_in_database: { value: { oldIp: "Bilinmiyor", newIp: "203.0.113.9" } },
      create_binance_listen_key: { pending: true },
    });
    store.setItem("lastKnownOldIpData", JSON.stringify({ userCode: "USR1001", ip: "198.51.100.1" }));
    expect(ip.detect(restriction, "account-ws")).toBe(true);
    expect(banners).toEqual(["⚠️ BINANCE IP RESTRICTION!"]);
    expect(events).toEqual([{ name: "binance-ip-restriction-detected", detail: { error: restriction, detectedIp: "203.0.113.9", source: "account-ws" } }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(callsOf(host, "update_user_login_status_in_database")).toEqual([
      { userCode: "USR1001", isActive: true, isUser: true, version: null, ipAddress: "203.0.113.9", deviceId: "AB12CD" },
    ]);
    expect(callsOf(host, "send_email_alert")).toEqual([{
      toEmail: "ayla@example.test",
      subject: "QUORVEL - IP Restriction Warning",
      message: [
        "IP Restriction Detected!", "", "User: Ayla", `Time: ${localTime(T0 + 1000)}`, "",
        "Old IP: 198.51.100.1", "New IP: 203.0.113.9", "",
        "Please check your Binance API IP whitelist.", "Application will automatically reconnect after resolution.", "", "QUORVEL",
      ].join("\n"),
    }]);
  });

  it("sends no mail without an address", async () => {
    const { ip, host } = page({ create_binance_listen_key: { pending: true } }, { email: null });
    ip.detect(restriction, "x");
    await vi.advanceTimersByTimeAsync(5000);
    expect(callsOf(host, "send_email_alert")).toEqual([]);
  });

  it("retries the listen key every 30 s and reconnects once it is given", async () => {
    const { ip, host, log, reconnect } = page(
      { create_binance_listen_key: { reject: "-2015 Invalid API-key, IP" } },
      { email: null },
    );
    ip.detect(restriction, "x");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(callsOf(host, "create_binance_listen_key")).toEqual([{ userCode: "USR1001" }, { userCode: "USR1001" }]);
    host.answers.create_binance_listen_key = { value: "key" };
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reconnect).toHaveBeenCalledTimes(1);
    expect(log.lines).toContain("✅ IP restriction resolved! Account WebSocket connected");
    expect(ip.state.active).toBe(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(callsOf(host, "create_binance_listen_key")).toHaveLength(3);
  });

  it("stops trying on an error that is no IP error", async () => {
    const { ip, host } = page({ create_binance_listen_key: { reject: "Service unavailable" } }, { email: null });
    ip.detect(restriction, "x");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(callsOf(host, "create_binance_listen_key")).toHaveLength(1);
    expect(ip.state.active).toBe(false);
  });

  it("gives up after 60 tries (30 minutes)", async () => {
    const { ip, host } = page({ create_binance_listen_key: { reject: "-2015" } }, { email: null });
    ip.detect(restriction, "x");
    await vi.advanceTimersByTimeAsync(40 * 60_000);
    expect(callsOf(host, "create_binance_listen_key")).toHaveLength(60);
    expect(ip.state.active).toBe(false);
  });

  it("does not try while the ban gate refuses", async () => {
    const { ip, host, traffic } = page({ create_binance_listen_key: { reject: "-2015" } }, { email: null });
    traffic.ban.setBanEnd(T0 + 10 * 60_000);
    ip.detect(restriction, "x");
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(callsOf(host, "create_binance_listen_key")).toEqual([]);
  });
});

describe("exchange access", () => {
  it("refuses a read during a ban before it reaches the program", async () => {
    const { traffic, host } = page({ get_futures_positions: { value: [] } });
    traffic.ban.setBanEnd(T0 + 60_000);
    await expect(traffic.exchange.read("get_futures_positions", { userCode: "USR1001" })).rejects.toThrow("🚫 BAN ACTIVE");
    expect(callsOf(host, "get_futures_positions")).toEqual([]);
  });

  it("turns a ban text of a failed read into the page's ban, a past one not", async () => {
    const { traffic } = page({ get_futures_orders: { reject: `-1003 Way too many requests; IP banned until ${T0 / 1000 + 300}` } });
    await expect(traffic.exchange.read("get_futures_orders", { userCode: "USR1001" })).rejects.toBeTruthy();
    expect(traffic.ban.banEnd()).toBe(T0 + 300_000);
    traffic.exchange.examine("banned until 1700000000", "x");
    expect(traffic.ban.banEnd()).toBe(T0 + 300_000);
  });

  it("makes only the listed public reads", async () => {
    const fetchJson = vi.fn(async () => ({}));
    const program = fakeProgram({ set_backend_ban_until: { value: null } });
    const traffic = createTraffic({ clock: systemClock, bridge: program.bridge, log: eventLog(), fetchJson });
    await traffic.exchange.publicRead("https://api.binance.com/api/v3/ping");
    await expect(traffic.exchange.publicRead("https://fapi.binance.com/fapi/v2/account")).rejects.toThrow(PUBLIC_READ_REFUSED);
    await expect(traffic.exchange.publicRead("https://evil.test/api/v3/ping")).rejects.toThrow(PUBLIC_READ_REFUSED);
    expect(fetchJson).toHaveBeenCalledTimes(1);
    expect(traffic.limiter.getStats().currentCalls).toBe(1);
  });
});
