import { describe, expect, it } from "vitest";
import {
  PROGRAM_EVENTS,
  attachProgramEvents,
  emitLanguageChanged,
  isIpRestrictionText,
  orderUpdateStatus,
  readListenKeyError,
  shouldReconnectAccount,
  type ProgramEventHandlers,
} from "../src/bridge";
import { FakeHost } from "./fake-host";
import { hasExpectedShape } from "../src/streams/eventBroker";

const NOW = 1_700_000_000_000;

async function wired() {
  const host = new FakeHost();
  const seen: Array<[string, ...unknown[]]> = [];
  const record = (name: string) => (...args: unknown[]) => seen.push([name, ...args]);
  const handlers: ProgramEventHandlers = {
    orderUpdate: record("order"), position: record("position"), balance: record("balance"),
    marginBalance: record("margin"), ticker: record("ticker"), klines: record("klines"),
    connection: record("connection"), listenKey: record("listenKey"), accountStream: record("account"),
    ipRestriction: record("ip"), ban: record("ban"), banLifted: record("lifted"), weight: record("weight"),
    credentialsSaved: record("credentials"), language: record("language"),
  };
  const stop = await attachProgramEvents(handlers, { now: () => NOW, source: { quorvel: host } });
  return { host, seen, stop };
}

describe("program events", () => {
  it("listens to exactly the events the main interface reads", async () => {
    const { host, stop } = await wired();
    expect([...host.listeners.keys()].sort()).toEqual([
      "account-position-update", "account-websocket-ban", "account-ws-connected", "account-ws-disconnected",
      "account-ws-error", "api-ban-lifted", "api-banned", "api-weight-warning", "balance-update", "ban-detected",
      "credentials-saved-from-terminal", "ip-restriction-detected", "listen-key-created", "listen-key-error",
      "listen-key-expired", "listen-key-keepalive-error", "margin-balance-update", "market-klines", "market-ticker",
      "order-update", "quorvel:language-changed", "stop-account-websocket", "ws-connected", "ws-connecting",
      "ws-disconnected", "ws-ready",
    ]);
    stop();
    expect([...host.listeners.values()].every((set) => set.size === 0)).toBe(true);
    expect(PROGRAM_EVENTS).toHaveLength(26);
  });

  it.each([
    ["ban-detected", { bannedUntil: 1_700_000_123 }, 1_700_000_123_000],
    ["ban-detected", { bannedUntil: 1_700_000_123_456 }, 1_700_000_123_456],
    ["account-websocket-ban", { banUntil: 1_700_000_200_000 }, 1_700_000_200_000],
    ["api-banned", { liftTimeMs: 1_700_000_300_000, error: "x" }, 1_700_000_300_000],
    ["api-banned", { error: "IP banned until 1700000400000" }, 1_700_000_400_000],
    ["listen-key-error", { error: "Way too many requests; IP banned until 1700000500.", status: 418 }, 1_700_000_500_000],
    ["listen-key-error", { error: "Too many requests", status: 429 }, NOW + 300_000],
  ])("%s %j bans until %d", async (event, payload, until) => {
    const { host, seen } = await wired();
    host.deliver(event, payload);
    expect(seen).toEqual([["ban", until, event]]);
  });

  it.each([
    [{ error: "APIError(code=-2015): Invalid API-key, IP, or permissions for action", status: 401 }, "ipRestriction"],
    [{ error: "Your IP is not whitelisted", status: 400 }, "ipRestriction"],
    [{ error: "ip restricted", status: 400 }, "ipRestriction"],
    [{ error: "Service unavailable", status: 503 }, "other"],
    [{ error: "banned", status: 200 }, "ban"],
  ])("listen-key-error %j is %s", (payload, kind) => {
    expect(readListenKeyError(payload, NOW).kind).toBe(kind);
  });

  it("keeps the connection state by connection id", async () => {
    const { host, seen } = await wired();
    host.deliver("ws-connecting", { connectionId: 2 });
    host.deliver("ws-connected", { connectionId: 2 });
    host.deliver("ws-disconnected", { connectionId: 1 }); // an older connection ends late
    host.deliver("ws-disconnected", { connectionId: 2 });
    expect(seen).toEqual([
      ["connection", "connecting", "2"],
      ["connection", "connected", "2"],
      ["connection", "disconnected", "2"],
    ]);
  });

  it("reads tickers under either name and the first live price connects", async () => {
    const { host, seen } = await wired();
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: "0" });
    host.deliver("market-ticker", { symbol: "BTCUSDT", lastPrice: "65000.5", price_change: "10", price_change_percent: "0.5", highPrice: 66000, lowPrice: 64000, volume: "12" });
    expect(seen.slice(1)).toEqual([
      ["connection", "connected", undefined],
      ["ticker", { symbol: "BTCUSDT", price: 65000.5, priceChange: 10, priceChangePercent: 0.5, high: 66000, low: 64000, volume: 12 }],
    ]);
  });

  it("takes klines as an object or a bare list with a symbol", async () => {
    const { host, seen } = await wired();
    host.deliver("market-klines", { symbol: "ETHUSDT", interval: "1h", klines: [[1, "2"]] });
    host.deliver("market-klines", Object.assign([[3, "4"]], { symbol: "BNBUSDT" }));
    host.deliver("market-klines", [[5]]); // no symbol: nothing to replace
    expect(seen).toEqual([
      ["klines", { symbol: "ETHUSDT", interval: "1h", klines: [[1, "2"]] }],
      ["klines", { symbol: "BNBUSDT", interval: "15m", klines: [[3, "4"]] }],
    ]);
  });

  it("passes on only the four language codes", async () => {
    const { host, seen } = await wired();
    host.deliver("quorvel:language-changed", { language: "ZH" });
    host.deliver("quorvel:language-changed", { language: "ZN" });
    expect(seen).toEqual([["language", "ZN"]]);
    await emitLanguageChanged("TR", { quorvel: host });
    expect(host.emitted).toEqual([{ event: "quorvel:language-changed", payload: { language: "TR" } }]);
  });

  it("checks the shapes of queued account events before replay", () => {
    // The event broker's own check, which its replay uses.
    expect(hasExpectedShape("order", { symbol: "BTCUSDT", side: "BUY", orderStatus: "NEW", orderId: "12", orderTradeTime: 1 })).toBe(true);
    expect(hasExpectedShape("order", { symbol: "BTCUSDT", orderId: "12" })).toBe(false);
    expect(hasExpectedShape("position", { symbol: "X", positionAmount: "1", entryPrice: "2", unrealizedProfit: 3 })).toBe(false);
    expect(hasExpectedShape("balance", { asset: "USDT", walletBalance: "1", crossWalletBalance: "1", balanceChange: "0" })).toBe(true);
    expect(isIpRestrictionText("code -2015")).toBe(true);
  });
});

describe("account stream reconnect", () => {
  const base = { banActive: false, lastAutoReconnectAt: undefined as number | undefined, now: 100_000, hidden: false, listenKeyValid: true };
  it.each([
    [{}, true],
    [{ banActive: true }, false],
    [{ lastAutoReconnectAt: 40_001 }, false],
    [{ lastAutoReconnectAt: 40_000 }, true],
    [{ hidden: true }, false],
    [{ hidden: true, listenKeyValid: false }, true],
  ])("%j: reconnect %s", (over, want) => {
    expect(shouldReconnectAccount({ ...base, ...over })).toBe(want);
  });

  it("reads the order status under either name", () => {
    expect(orderUpdateStatus({ symbol: "X", side: "BUY", orderId: 1, status: "FILLED" })).toBe("FILLED");
    expect(orderUpdateStatus({ symbol: "X", side: "BUY", orderId: 1, orderStatus: "NEW", status: "FILLED" })).toBe("NEW");
  });
});
