import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarketStream, SKIP_TEXT } from "../../src/streams/marketStream";
import { callsOf } from "../traffic/helpers";
import { eventsNamed, world } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function market(flags: Parameters<typeof world>[1] = {}, base: string[] = ["BTCUSDT", "ETHUSDT"]) {
  const w = world({}, flags);
  const stream = new MarketStream({
    clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
    gate: w.traffic.ban.gate, limiter: w.traffic.limiter, baseSymbols: () => base, random: () => 0.25,
  });
  return { ...w, stream };
}

const connects = (host: ReturnType<typeof world>["host"]) => callsOf(host, "connect_binance_websocket");

async function connected(m: ReturnType<typeof market>, symbols: string[]) {
  const done = m.stream.connectWebSocket(symbols);
  await vi.advanceTimersByTimeAsync(100);
  await done;
}

describe("market stream connect", () => {
  it("asks the program in order and sends the symbols sorted with the three majors", async () => {
    const m = market();
    await connected(m, ["SOLUSDT", "ADAUSDT", "SOLUSDT"]);
    const names = m.host.calls.map((c) => c.name).filter((n) => n !== "set_backend_ban_until");
    expect(names).toEqual(["disconnect_binance_websocket", "test_binance_connection", "set_market_type", "connect_binance_websocket"]);
    expect(connects(m.host)).toEqual([{ symbols: ["ADAUSDT", "BNBUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT"], interval: "15m" }]);
    expect(m.stream.state.value).toBe("connecting");
    expect(m.stream.listenersAttached).toBe(true);
  });

  it("on the futures market drops USDTTRY and the other lira pairs", async () => {
    const m = market();
    await connected(m, ["USDTTRY", "BTCTRY"]);
    expect(connects(m.host)).toEqual([{ symbols: ["BNBUSDT", "BTCUSDT", "ETHUSDT"], interval: "15m" }]);
  });

  it("keeps a healthy stream that covers the symbols and reconnects for one more", async () => {
    const m = market();
    await connected(m, ["SOLUSDT"]);
    m.host.deliver("ws-connected", { connectionId: "c1" });
    await m.stream.connectWebSocket(["SOLUSDT", "BTCUSDT"]);
    expect(connects(m.host)).toHaveLength(1);
    expect(m.log.lines).toContain(SKIP_TEXT);
    await connected(m, ["SOLUSDT", "XRPUSDT"]);
    expect(connects(m.host)).toHaveLength(2);
    expect(connects(m.host)[1]).toEqual({ symbols: ["BNBUSDT", "BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT"], interval: "15m" });
  });

  it("ends with Login required when signed out", async () => {
    const m = market({ signedIn: false });
    await expect(m.stream.connectWebSocket(["BTCUSDT"])).rejects.toThrow("Login required");
    expect(m.stream.state.value).toBe("error");
    expect(m.log.lines).toEqual(["WebSocket connection error: Login required"]);
    expect(connects(m.host)).toEqual([]);
  });

  it("fails after twelve waits for the script interface", async () => {
    const m = market({ script: false });
    const done = m.stream.connectWebSocket(["BTCUSDT"]).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(12 * 250);
    await expect(done).resolves.toBe("desktop bridge not available");
    expect(m.stream.state.value).toBe("error");
  });

  it("opens nothing in the hub view and counts the stream connected under the core proxy", async () => {
    const hub = market({ hub: true });
    await hub.stream.connectWebSocket(["BTCUSDT"]);
    expect(hub.host.calls).toEqual([]);
    const proxied = market({ coreProxy: true });
    await proxied.stream.connectWebSocket(["BTCUSDT"]);
    expect(proxied.host.calls).toEqual([]);
    expect(proxied.stream.state.value).toBe("connected");
  });

  it("runs one connect at a time: a second call waits for the first", async () => {
    const m = market();
    const first = m.stream.connectWebSocket(["SOLUSDT"]);
    const second = m.stream.connectWebSocket(["XRPUSDT"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(connects(m.host)).toHaveLength(1);
    await first;
    await vi.advanceTimersByTimeAsync(100);
    await second;
    expect(connects(m.host)).toHaveLength(2);
  });

  it("turns connecting into connected after 5 s when a ticker is held", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: "0" });
    expect(m.stream.state.value).toBe("connecting");
    await vi.advanceTimersByTimeAsync(4900);
    expect(m.stream.state.value).toBe("connecting");
    await vi.advanceTimersByTimeAsync(100);
    expect(m.stream.state.value).toBe("connected");
  });
});

describe("connection ids", () => {
  it("ignores a ws-disconnected of another connection", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("ws-connecting", { connectionId: "c7" });
    m.host.deliver("ws-connected", { connectionId: "c7" });
    m.host.deliver("ws-disconnected", { connectionId: "c6" });
    expect(m.stream.state.value).toBe("connected");
    m.host.deliver("ws-disconnected", { connectionId: "c7" });
    expect(m.stream.state.value).toBe("disconnected");
  });

  it("takes the program's numeric connection ids", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("ws-connected", { connectionId: 12, url: "wss://example.test/stream", source: "futures" });
    m.host.deliver("ws-disconnected", { connectionId: 11, reason: "replaced" });
    expect(m.stream.state.value).toBe("connected");
    m.host.deliver("ws-disconnected", { connectionId: 12, reason: "closed" });
    expect(m.stream.state.value).toBe("disconnected");
  });

  it("with no id remembered takes the ws-disconnected's id and sets disconnected", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("ws-disconnected", { connectionId: "c9" });
    expect(m.stream.state.value).toBe("disconnected");
    expect(m.stream.connectionId).toBe("c9");
  });

  it("drops the events of an older connect once a newer one runs", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("ws-connected", { connectionId: "old" });
    await m.stream.disconnectWebSocket();
    await connected(m, ["SOLUSDT"]);
    m.host.deliver("ws-connecting", { connectionId: "new" });
    m.host.deliver("ws-disconnected", { connectionId: "old" });
    expect(m.stream.state.value).toBe("connecting");
    expect(m.stream.connectionId).toBe("new");
  });
});

describe("tickers", () => {
  it("keeps the ticker, raises the page events and writes the major prices at most once a second", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", lastPrice: "64000.5", price_change_percent: "1.25", highPrice: "65000" });
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: 64001 });
    expect(m.stream.state.value).toBe("connected");
    expect(m.stream.tickers.get("BTCUSDT")?.price).toBe(64001);
    expect(m.store.getItem("btc_price")).toBe("64000.5");
    expect(m.store.getItem("btc_price_change_24h")).toBe("1.25");
    expect(eventsNamed(m.events, "btcPriceUpdated")).toEqual([
      { price: "64000.5", priceChangePercent: 1.25 },
      { price: "64001", priceChangePercent: 0 },
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: 64002 });
    expect(m.store.getItem("btc_price")).toBe("64002");
    expect(eventsNamed(m.events, "market-ticker")).toHaveLength(3);
  });

  it("hands prices to the paper account in paper mode", async () => {
    const w = world({}, { paper: true });
    const onPaperPrice = vi.fn();
    const stream = new MarketStream({
      clock: w.clock, bridge: w.bridge, log: w.log, pageEvent: w.pageEvent, store: w.store, page: w.page,
      gate: w.traffic.ban.gate, limiter: w.traffic.limiter, baseSymbols: () => [], onPaperPrice,
    });
    const done = stream.connectWebSocket([]);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    w.host.deliver("market-ticker", { symbol: "ETHUSDT", price: "3100" });
    expect(onPaperPrice).toHaveBeenCalledWith("ETHUSDT", 3100);
  });
});

describe("candles", () => {
  it("keeps the program's running candle in place and adds the next one", async () => {
    const m = market();
    const seen: unknown[][] = [];
    const stream = new MarketStream({
      clock: m.clock, bridge: m.bridge, log: m.log, pageEvent: m.pageEvent, store: m.store, page: m.page,
      gate: m.traffic.ban.gate, limiter: m.traffic.limiter, baseSymbols: () => [],
      onKlines: (_s, _i, held) => void seen.push(held),
    });
    const done = stream.connectWebSocket([]);
    await vi.advanceTimersByTimeAsync(100);
    await done;
    const candle = (openTime: number, close: number) => ({ symbol: "BTCUSDT", openTime, closeTime: openTime + 899_999, open: 1, high: 2, low: 1, close, volume: 3, isClosed: false });
    m.host.deliver("market-klines", { symbol: "BTCUSDT", interval: "15m", klines: [candle(0, 10)] });
    m.host.deliver("market-klines", { symbol: "BTCUSDT", interval: "15m", klines: [candle(0, 11)] });
    m.host.deliver("market-klines", { symbol: "BTCUSDT", interval: "15m", klines: [candle(900_000, 12)] });
    expect(stream.klines.get("BTCUSDT_15m")).toEqual([candle(0, 11), candle(900_000, 12)]);
    expect(seen).toHaveLength(3);
    expect(stream.monitor.klineCount).toBe(3);
  });
});

describe("keeping the stream alive", () => {
  it("reconnects when the data-flow monitor grades the stream failed", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: 1 });
    await vi.advanceTimersByTimeAsync(180_000);
    expect(m.stream.monitor.health).toBe("degraded");
    expect(connects(m.host)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30_000 + 1100);
    expect(connects(m.host)).toHaveLength(2);
    expect(m.log.lines).toContain("WebSocket reconnected");
  });

  it("recovers a stream left in error with no ticker ever", async () => {
    const m = market();
    m.stream.startRecovery();
    await connected(m, ["SOLUSDT"]);
    m.stream.state.value = "error";
    await vi.advanceTimersByTimeAsync(60_000 - 100);
    await vi.advanceTimersByTimeAsync(200);
    expect(connects(m.host)).toHaveLength(2);
    m.stream.dispose();
  });

  it("holds connects off for 15 s after a manual disconnect", async () => {
    const m = market();
    await connected(m, []);
    await m.stream.disconnectWebSocket({ manual: true });
    await m.stream.connectWebSocket(["SOLUSDT"]);
    expect(connects(m.host)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(15_000);
    await connected(m, ["SOLUSDT"]);
    expect(connects(m.host)).toHaveLength(2);
  });

  it("checks the stream 2 s after the page becomes visible and reconnects when data is stale", async () => {
    const m = market();
    await connected(m, []);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: 1 });
    await vi.advanceTimersByTimeAsync(61_000);
    m.stream.pageVisible();
    expect(eventsNamed(m.events, "tabBecameVisible")).toEqual([{ timestamp: T0 + 100 + 61_000 }]);
    await vi.advanceTimersByTimeAsync(2000 + 1100);
    expect(connects(m.host)).toHaveLength(2);
  });

  it("starts a forced reconnect when a symbol joins the set in view, not when it is already there", async () => {
    const m = market({}, ["BTCUSDT"]);
    await connected(m, ["BTCUSDT"]);
    m.host.deliver("market-ticker", { symbol: "BTCUSDT", price: 1 });
    m.stream.addSymbolsInView(["dogeusdt"]);
    await vi.advanceTimersByTimeAsync(1200);
    expect(connects(m.host).at(-1)).toEqual({ symbols: ["BNBUSDT", "BTCUSDT", "DOGEUSDT", "ETHUSDT"], interval: "15m" });
    const count = connects(m.host).length;
    m.stream.addSymbolsInView(["DOGEUSDT"]);
    await vi.advanceTimersByTimeAsync(1200);
    expect(connects(m.host)).toHaveLength(count);
  });
});
