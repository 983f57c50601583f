// @vitest-environment happy-dom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { CoreRoutes } from "../src/bridge";
import { programHubData, readOnchain, readOpportunities, type HubData, type MarketFigures } from "../src/screens/hub/data";
import { HUB_BACK, HUB_TITLE, HubView } from "../src/screens/hub/HubView";
import { DeskStore } from "../src/screens/desk/store";
import { FakeDeskData } from "./fake-desk-data";
import { viewRootEach } from "./view-root";

let root: HTMLElement;
let data: FakeDeskData;
let backs = 0;
const commands: Array<Record<string, unknown>> = [];
let own: MarketFigures = {};

const hub: HubData = {
  onchain: async () => ({ unifiedIndex: 62.5, currentFng: 71, whaleAccumulationRatio: 1.2, binanceTakerBuyRatio: 50.5, btcLongRatio: 48, ethGasPrice: 0.8, outlook: "bullish" }),
  marketFigures: async () => own,
  opportunities: async () => ({ items: [{ symbol: "SOLUSDT", score: 7, signal: "LONG", price: 150 }, { symbol: "ADAUSDT", score: 9.5, signal: "SHORT", price: 0.5 }], lastScan: 0 }),
  coreCommand: async (body) => { commands.push(body); },
};

function q(testid: string) {
  return [...root.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
}

async function settle() {
  await act(async () => { await vi.advanceTimersByTimeAsync(0); });
}

viewRootEach((fresh) => {
  root = fresh;
  backs = 0;
  commands.length = 0;
  own = {};
  data = new FakeDeskData();
});

async function mount(initialPage?: string) {
  await act(() => {
    render(h(HubView, { store: new DeskStore(data), hub, userName: "Ada", initialPage, onBack: () => { backs++; } }), root);
  });
}

describe("the management hub", () => {
  it("shows its header, the user's name, and opens the control panel with the tracked assets", async () => {
    await mount();
    expect(q("view-hub")).toHaveLength(1);
    expect(root.querySelector("h1")!.textContent).toBe(HUB_TITLE);
    expect(root.textContent).toContain("Ada");
    expect(q("view-hub-control-panel")).toHaveLength(1);
    expect(data.calls).toEqual(expect.arrayContaining(["tracked", "balance", "grid"]));
    expect(data.tickerHandlers.size).toBe(0);                   // the hub follows no streams
    data.answer("tracked", { checked: ["BTCUSDT"], nonchecked: ["XRPUSDT"], traded: ["BTCUSDT", "SOLUSDT"] });
    await settle();
    expect(q("hub-asset-row").map((r) => r.textContent)).toEqual(["BTCUSDTcheckedtraded", "XRPUSDTunchecked", "SOLUSDTuncheckedtraded"]);
  });

  it("the back button reads as given and calls back", async () => {
    await mount();
    const back = q("hub-back")[0]!;
    expect(back.textContent).toBe(HUB_BACK);
    await act(() => { back.click(); });
    expect(backs).toBe(1);
  });

  it("opens the page the launcher asked for; the on-chain page reads the report and sends its commands", async () => {
    await mount("onchain-analyses");
    await settle();
    const page = q("view-hub-onchain-analyses")[0]!;
    expect(page.textContent).toContain("62.50");
    expect(page.textContent).toContain("bullish");
    const [refresh, clear] = [...page.querySelectorAll("button")];
    await act(async () => { refresh!.click(); await Promise.resolve(); });
    await act(async () => { clear!.click(); await Promise.resolve(); });
    expect(commands).toEqual([{ command: "refreshOnchainData" }, { command: "clearOnchainAlerts" }]);
  });

  it.each([
    [{}, ["50.50%", "48.00%", "0.80"], []],
    [{ taker: { latest: 52.1, mean: 50.33 }, gasGwei: 0.42 }, ["52.10%", "48.00%", "0.42"], ["onchain-taker-mean"]],
    [{ taker: { latest: 49, mean: 51 }, longs: { latest: 61.2, mean: 60.01 } }, ["49.00%", "61.20%", "0.80"], ["onchain-taker-mean", "onchain-long-mean"]],
  ] as const)("the on-chain page's own figures %j win over the core's report where they answered", async (figures, shown, means) => {
    own = figures as MarketFigures;
    await mount("onchain-analyses");
    await settle();
    const value = (id: string) => q(id)[0]?.querySelector(".desk-figure-value")?.textContent;
    expect(["onchain-taker", "onchain-long", "onchain-gas"].map(value)).toEqual(shown);
    for (const id of ["onchain-taker-mean", "onchain-long-mean"]) expect(q(id)).toHaveLength(means.includes(id as never) ? 1 : 0);
    const taker = (figures as MarketFigures).taker;
    if (taker) expect(value("onchain-taker-mean")).toBe(`${taker.mean.toFixed(2)}%`);
  });

  it("the occasion page lists the scan, best score first", async () => {
    await mount("occasion-analyse");
    await settle();
    expect(q("occasion-row").map((r) => r.firstElementChild!.textContent)).toEqual(["ADAUSDT", "SOLUSDT"]);
  });

  it("an unknown page falls back to the control panel", async () => {
    await mount("nonsense");
    expect(q("view-hub-control-panel")).toHaveLength(1);
  });
});

describe("the hub's readers", () => {
  it.each([
    [{ unifiedIndex: 40, currentFng: "55" }, { unifiedIndex: 40, currentFng: 55 }],
    [{ status: "ok", data: { unifiedIndex: 12, outlook: "neutral" } }, { unifiedIndex: 12, outlook: "neutral" }],
    [{ status: "waiting", data: null }, null],
    [{ something: 1 }, null],
  ])("on-chain %j → %j", (answer, expected) => {
    const report = readOnchain(answer);
    if (expected === null) expect(report).toBeNull();
    else expect(report).toMatchObject(expected);
  });

  it("opportunities from the core's answer and the saved scan", () => {
    expect(readOpportunities({ occasionOpportunities: [{ symbol: "X", score: 3 }], occasionLastScanTime: 5 }))
      .toEqual({ items: [{ symbol: "X", score: 3, signal: "", price: 0 }], lastScan: 5 });
    expect(readOpportunities([{ symbol: "Y", direction: "LONG" }]).items[0]!.signal).toBe("LONG");
  });

  it("the on-chain report falls back to the core's local API when the command has none", async () => {
    const urls: string[] = [];
    let route: unknown = { unifiedIndex: 1 };
    const data = programHubData({
      invoke: async <T,>() => ({ status: "waiting", data: null }) as T,
      routes: new CoreRoutes(async (url) => { urls.push(url); return new Response(JSON.stringify(route)); }),
    });
    expect((await data.onchain())?.unifiedIndex).toBe(1);
    expect(urls).toEqual(["http://127.0.0.1:8765/api/onchain"]);
    route = { status: "collecting" };
    expect(await data.onchain()).toBeNull();       // no report yet: the page's empty state
    const down = programHubData({
      invoke: () => Promise.reject(new Error("core not running")),
      routes: new CoreRoutes(async () => new Response("starting", { status: 503 })),
    });
    await expect(down.onchain()).rejects.toThrow("core /api/onchain: HTTP 503: starting");
    await expect(programHubData({ invoke: async <T,>() => null as T }).coreCommand({ command: "x" }))
      .rejects.toThrow("the core's local API is not available in this page");
  });
});
