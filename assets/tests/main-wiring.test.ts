// @vitest-environment happy-dom
// @vitest-environment-options {"url":"http://localhost:1420/index.html"}
// The main page joined to traffic control and the streams, through the page's own entry: the
// program's bridge stand-in delivers the stream events, the page answers on the desk.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { offTableCalls } from "./dispatcher-table";
import { FakeChart } from "./fake-desk-data";
import type { FakeHost } from "./fake-host";
import { openMainPage, q } from "./main-world";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

let host: FakeHost;
const run = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const count = (name: string) => host.calls.filter((c) => c.name === name).length;

// Loading the whole entry (every module transformed) is slow on a busy machine.
const ENTRY_LOAD_LIMIT_MS = 60_000;

beforeAll(async () => {
  host = await openMainPage();
}, ENTRY_LOAD_LIMIT_MS);

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the desk on the page's streams", () => {
  it("connects the market stream once at mount, for the standing symbols", () => {
    expect(count("connect_binance_websocket")).toBe(1);
    const args = host.calls.find((c) => c.name === "connect_binance_websocket")!.args!;
    expect(args.symbols).toEqual(expect.arrayContaining(["BTCUSDT", "ETHUSDT"]));
    expect(q("status-strip")).toHaveLength(1);
  });

  it("a ticker moves the desk's price, the chart's last candle and the stream health", async () => {
    host.deliver("ws-connected", { connectionId: "c1" });
    host.deliver("market-ticker", { symbol: "BTCUSDT", price: 61234.5, priceChangePercent: 1.2 });
    await run(50);
    expect(document.body.textContent).toContain("61,234.50");
    expect(FakeChart.made.at(-1)!.updates.at(-1)?.close).toBe(61234.5);
    expect(q("stream-market")[0]!.dataset.state).toBe("connected");
  });

  it("a ban shows its countdown and refuses the desk's reads until it has ended", async () => {
    const end = Date.now() + 60_000;
    host.deliver("api-banned", { liftTimeMs: end, error: "banned" });
    await run(1000);
    expect(q("ban-countdown")[0]!.textContent).toMatch(/5\d s/);
    const reads = () => count("get_futures_positions") + count("get_futures_account_balance_summary");
    const before = reads();
    const positionsBefore = count("get_futures_positions");
    await window.__LAUNCHER_BRIDGE__!.executeInitializationStep("LOCAL", 4);
    await run(100);
    expect(reads()).toBe(before);
    // After the end and the gate's cool-down (at most 120 s) reads go again.
    await run(60_000 + 125_000);
    expect(q("ban-countdown")).toHaveLength(0);
    await window.__LAUNCHER_BRIDGE__!.executeInitializationStep("LOCAL", 4);
    await run(3000);
    expect(count("get_futures_positions")).toBeGreaterThan(positionsBefore);
    expect(reads()).toBeGreaterThan(before);
  });

  it("takes window messages only from its own origin and window", async () => {
    const send = (origin: string) =>
      window.dispatchEvent(new MessageEvent("message", { origin, source: window, data: { type: "HIDE_TO_TRAY" } }));
    send("https://elsewhere.example");
    await run(0);
    expect(count("hide_to_tray")).toBe(0);
    send(window.location.origin);
    await run(0);
    expect(count("hide_to_tray")).toBe(1);
  });

  it("candles the market stream takes reach the chart", async () => {
    const openTime = Date.UTC(2026, 11, 18, 9, 0);
    host.deliver("market-klines", { symbol: "BTCUSDT", interval: "15m", klines: [[openTime, "61000", "61500", "60900", "61400", "12"]] });
    await run(50);
    expect(FakeChart.made.at(-1)!.updates.at(-1)).toMatchObject({ close: 61400 });
  });

  it("an IP restriction shows its banner with the address the exchange saw", async () => {
    host.deliver("ip-restriction-detected", { error: "-2015 Invalid API-key, IP, or permissions for action, request ip: 203.0.113.5" });
    await run(0);
    expect(q("ip-banner")[0]!.textContent).toContain("203.0.113.5");
  });

  it("handing control to the mobile panel lays the launcher's stand-by frame over the mounted desk", async () => {
    const modeCalls = count("apply_launcher_window_mode");
    window.dispatchEvent(new MessageEvent("message", { origin: window.location.origin, source: window, data: { type: "SWITCH_TO_LAUNCHER" } }));
    await run(100);
    const frame = q("launcher-standby")[0] as HTMLIFrameElement | undefined;
    expect(frame?.tagName).toBe("IFRAME");
    expect(frame?.getAttribute("title")).toBe("QUORVEL Launcher Standby");
    expect(frame?.getAttribute("src")).toBe("launcher.html?step=3");
    expect([localStorage.getItem("pwa_controller_active"), localStorage.getItem("quorvel_active_controller"), sessionStorage.getItem("launcher_switch_origin")])
      .toEqual(["true", "PWA", "manual"]);
    expect(count("apply_launcher_window_mode")).toBe(modeCalls + 1);
    // The page stays where it is: the launcher drives it through the bridge from the frame.
    expect(window.location.pathname).toBe("/index.html");
    expect(q("view-desk")).toHaveLength(1);
    expect(typeof window.__LAUNCHER_BRIDGE__?.preHydrateSession).toBe("function");
  });

  it("the mobile panel handing control back to the desktop takes it with the switches it sends", async () => {
    localStorage.setItem("quorvel_active_controller", "PWA");
    window.dispatchEvent(new MessageEvent("message", {
      origin: window.location.origin, source: window,
      data: { type: "SWITCH_TO_DESKTOP", algoActive: true, agingEnabled: false, counterEnabled: true },
    }));
    await run(100);
    expect(localStorage.getItem("quorvel_active_controller")).toBe("DESKTOP");
    expect(localStorage.getItem("pwa_controller_active")).toBe("false");
    expect([localStorage.getItem("autoAlgoMode"), localStorage.getItem("isAgingOrderPriceCheckEnabled"), localStorage.getItem("autoOrderEnabled")])
      .toEqual(["true", "false", "true"]);
    expect(q("view-desk")).toHaveLength(1);
    expect(q("launcher-standby")).toHaveLength(0);
  });

  it("the launcher's language message changes the page's language", async () => {
    window.dispatchEvent(new MessageEvent("message", {
      origin: window.location.origin, source: window, data: { type: "LAUNCHER_LANGUAGE_CHANGED", lang: "TR" },
    }));
    await run(0);
    expect(localStorage.getItem("quorvel_lang")).toBe("TR");
    expect(q("stream-market")[0]!.textContent).toContain("Piyasa");
    expect(host.emitted.some((e) => e.event === "quorvel:language-changed")).toBe(true);
  });

  it("sends only commands of the program's dispatcher table, with the keys it reads", () => {
    expect(offTableCalls(host.calls)).toEqual([]);
  });
});
