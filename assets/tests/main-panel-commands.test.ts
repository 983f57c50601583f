// @vitest-environment happy-dom
// The mobile panel's commands through the main page's own entry, against the real cloud
// stand-in: each command is queued at the stand-in for this device, the page polls it over the
// cloud route, carries it out, and its acknowledgement reaches the stand-in in the pushed
// device document. Each one's effect is checked where it lands (page storage, the cloud's
// settings and asset documents, the device document), and its acknowledgement says what was
// done, no more. The program's sync and save commands are refused here, so the page takes
// its own cloud routes.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import type { FakeHost } from "./fake-host";
import { closeMainPageAtCloud, openMainPageAtCloud, untilFirstPush } from "./main-cloud-world";
import { CLOUD_SIM, startCloudSim, type CloudSim } from "./support/cloudSim";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const DEVICE = "AB12CD";
const USER = "USR100001";
const TOKEN = "tok-panel-commands";
const TRADE = { id: 7001, orderId: 9001, symbol: "BTCUSDT", side: "BUY", price: "60000", qty: "0.01", time: Date.now() - 60_000 };
const SESSION = { id: "grid-1", symbol: "ETHUSDT", status: "running", params: { symbol: "ETHUSDT", lowerPrice: 3000, upperPrice: 3500, gridCount: 10 } };

type Doc = Record<string, unknown>;
let cloud: CloudSim;
let host: FakeHost;
let n = 0;

const control = (method: string, path: string, body?: unknown) => cloud.control(method, path, body) as Promise<Doc>;
const pushes = async () => (await control("GET", `/control/pushes?deviceId=${DEVICE}`)) as unknown as Doc[];
const lastPush = async () => (await pushes()).at(-1) ?? {};
const cloudSettings = async () => ((await cloud.route("GET", `/api/user?op=quorvel-settings&userCode=${USER}`, undefined,
  { Authorization: `Bearer ${TOKEN}` })).body as Doc)?.settings as Doc;
const settingsPosts = async () =>
  ((await control("GET", "/control/requests")) as unknown as Array<{ op?: string }>).filter((r) => r.op === "settingsPost").length;

/** Queues commands for this device; answers their ids. */
async function queue(...commands: Array<[string, Doc]>): Promise<string[]> {
  const ids = commands.map(([cmd]) => `panel-${cmd}-${++n}`);
  await control("POST", `/control/commands?deviceId=${DEVICE}&source=desktop`,
    commands.map(([cmd, payload], i) => ({ cmd, payload, cmdId: ids[i], timestamp: Date.now() })));
  return ids;
}

/** The acknowledgement of a command as it reached the stand-in. */
async function ackOf(id: string): Promise<Doc> {
  return vi.waitFor(async () => {
    const acks = (await control("GET", `/control/acks?deviceId=${DEVICE}`)) as Record<string, Doc>;
    if (!acks[id]) throw new Error(`no acknowledgement of ${id} yet`);
    return acks[id];
  }, { timeout: 20_000, interval: 100 });
}

async function send(cmd: string, payload: Doc = {}): Promise<Doc> {
  const [id] = await queue([cmd, payload]);
  return ackOf(id);
}

describe.skipIf(!CLOUD_SIM)("the mobile panel's commands on the main page, against the cloud stand-in", () => {
  beforeAll(async () => {
    cloud = await startCloudSim(DEVICE, ["--user-code", USER, "--token", TOKEN]);
    // The user's settings as the cloud holds them: the page restores them at sign-in.
    await control("POST", `/control/settings?userCode=${USER}`, {
      tradingParams: { tpPowerScale: 5, hybridPriceMargin: 25 }, hasCustomRealSettings: true, language: "TR",
    });
    await control("POST", `/control/assets?userCode=${USER}`,
      JSON.stringify({ checked: { spot: [], futures: ["BTCUSDT"] }, nonchecked: { spot: [], futures: [] }, traded: { spot: [], futures: [] } }));
    host = await openMainPageAtCloud(cloud, {
      user: USER, token: TOKEN, local: { quorvel_device_id: DEVICE, quorvel_lang: "TR" },
      answers: {
        // Not the program here: the page's own cloud routes carry the saves too.
        save_user_settings_proxy: { reject: "no program" },
        save_quor_assets_proxy: { reject: "no program" },
        get_merged_user_trades: { value: [TRADE] },
        get_filled_order_stats_bulk: { value: { BTCUSDT: { buyCount: 1 } } },
        get_all_grid_sessions: { value: [SESSION] },
        stop_local_service: { value: "stopped" },
        set_tray_language: { value: null },
        set_app_language: { value: null },
      },
    });
    // Signed in, settings restored, the device document pushed once.
    await untilFirstPush(cloud, DEVICE);
  }, 60_000);

  afterAll(() => closeMainPageAtCloud(cloud));

  it("setLanguage: the page language, and the device document says it", async () => {
    expect(await send("setLanguage", { language: "en" })).toMatchObject({ ok: true, type: "setLanguage", language: "en" });
    expect(localStorage.getItem("quorvel_lang")).toBe("EN");
    expect(localStorage.getItem("user_language")).toBe("EN");
    await vi.waitFor(async () => expect(((await lastPush()).miniState as Doc)?.settings).toMatchObject({ language: "EN" }),
      { timeout: 10_000, interval: 200 });
    expect(await send("setLanguage", { language: "xx" })).toMatchObject({ ok: false, reason: "invalid_language" });
    expect(localStorage.getItem("quorvel_lang")).toBe("EN");
  }, 60_000);

  it("toggleCheckedSymbol: the asset document in the cloud, the page and the device document; a seventh is refused", async () => {
    const ack = await send("toggleCheckedSymbol", { symbol: "sol", checked: true });
    expect(ack).toMatchObject({ ok: true, symbol: "SOLUSDT", checked: true });
    expect(ack.checkedSymbols).toEqual(["BTCUSDT", "SOLUSDT"]);
    const held = JSON.parse(localStorage.getItem(`user_active_assets_${USER}`)!) as Doc;
    expect((held.checked as Doc).futures).toEqual(["BTCUSDT", "SOLUSDT"]);
    const inCloud = (await cloud.route("GET", `/api/user?op=quorvel-assets&userCode=${USER}`, undefined,
      { Authorization: `Bearer ${TOKEN}` })).body as Doc;
    expect(JSON.parse(inCloud.assets as string).checked.futures).toEqual(["BTCUSDT", "SOLUSDT"]);
    await vi.waitFor(async () => expect(((await lastPush()).miniState as Doc)?.checkedSymbols).toEqual(["BTCUSDT", "SOLUSDT"]),
      { timeout: 10_000, interval: 200 });
    // The device's core hears of it through its command queue.
    const forCore = (await control("GET", "/control/requests")) as unknown as Array<{ op?: string; body?: string }>;
    expect(forCore.some((r) => r.op === "command" && String(r.body).includes("UPDATE_ASSETS") && String(r.body).includes("SOLUSDT"))).toBe(true);

    const ids = await queue(...["ADA", "XRP", "DOGE", "LINK", "AVAX"].map((s): [string, Doc] => ["toggleCheckedSymbol", { symbol: s, checked: true }]));
    const acks = await Promise.all(ids.map(ackOf));
    expect(acks.slice(0, 4).every((a) => a.ok === true)).toBe(true);
    expect(acks[4]).toMatchObject({ ok: false, reason: "checked_limit", symbol: "AVAXUSDT" });
    expect(acks[4].checkedSymbols).toHaveLength(6);

    expect(await send("toggleCheckedSymbol", { symbol: "ADAUSDT", checked: false })).toMatchObject({ ok: true, checked: false });
    const after = JSON.parse(localStorage.getItem(`user_active_assets_${USER}`)!) as Doc;
    expect((after.nonchecked as Doc).futures).toContain("ADAUSDT");
  }, 60_000);

  it("saveSettings: the settings document reaches the cloud, with what the page holds", async () => {
    expect(await send("saveSettings")).toMatchObject({ ok: true, saved: true });
    const saved = await cloudSettings();
    expect(saved).toMatchObject({ language: "EN", hasCustomRealSettings: true });
    expect(saved.tradingParams).toMatchObject({ tpPowerScale: 5, hybridPriceMargin: 25 });
  }, 60_000);

  it("updateSettings: stored at once, saved once after the changes settle", async () => {
    const before = await settingsPosts();
    const [a, b] = await queue(["updateSettings", { settings: { tpPowerScale: 7 } }], ["updateSettings", { settings: { tpPowerScale: 8.4 } }]);
    expect(await ackOf(a)).toMatchObject({ ok: true });
    const second = await ackOf(b);
    expect(second).toMatchObject({ ok: true });
    expect(second.applied).toContain("tpPowerScale");
    expect(localStorage.getItem("tpPowerScale")).toBe("8");
    await vi.waitFor(async () => expect((await cloudSettings()).tradingParams).toMatchObject({ tpPowerScale: 8 }),
      { timeout: 10_000, interval: 100 });
    await vi.advanceTimersByTimeAsync(1500);
    expect(await settingsPosts()).toBe(before + 1);
  }, 60_000);

  it("setOccasionThreshold: stored and saved to the cloud", async () => {
    expect(await send("setOccasionThreshold", { level: 10, triggerScan: false })).toMatchObject({ ok: true, level: 10, saved: true, scanTriggered: false });
    expect(localStorage.getItem("quorvel_occasion_threshold_level")).toBe("10");
    expect((await cloudSettings()).occasionThresholdLevel).toBe(10);
  }, 60_000);

  it("refreshExecutedOrders: started at once; the trades read again reach the device document once the traffic light is given", async () => {
    const reads = () => host.calls.filter((c) => c.name === "get_merged_user_trades" && c.args?.symbol === "BTCUSDT").length;
    const before = reads();
    const ack = await send("refreshExecutedOrders", { symbols: ["BTCUSDT"] });
    expect(ack).toMatchObject({ ok: true, started: true, count: 1, symbols: ["BTCUSDT"] });
    // The panel's command holds the page's high priority for 15 s: the reads wait for the
    // traffic coordinator's light, then land in the device document.
    await vi.advanceTimersByTimeAsync(16_000);
    await vi.waitFor(async () => {
      const withTrades = (await pushes()).filter((d) => Array.isArray((d.executedOrders as Doc | undefined)?.BTCUSDT));
      expect(withTrades.length).toBeGreaterThan(0);
      expect(((withTrades.at(-1)!.executedOrders as Doc).BTCUSDT as Doc[])[0]).toMatchObject({ id: 7001, symbol: "BTCUSDT" });
    }, { timeout: 20_000, interval: 200 });
    expect(reads()).toBe(before + 1);
  }, 60_000);

  it("resume_sync: the grid sessions go into the device document", async () => {
    expect(await send("resume_sync")).toMatchObject({ ok: true, state: "resumed", sessions: 1 });
    await vi.waitFor(async () => {
      const sessions = (await lastPush()).sessions as Doc;
      expect((sessions?.items as Doc[])?.[0]).toMatchObject({ id: "grid-1", symbol: "ETHUSDT", status: "running" });
    }, { timeout: 10_000, interval: 200 });
  }, 60_000);

  it("refresh_charts: the desk's chart loads its candles again", async () => {
    const before = host.calls.filter((c) => c.name === "get_binance_klines").length;
    expect(await send("refresh_charts", { reason: "visible" })).toMatchObject({ ok: true, refreshing: false, localSync: true, charts: 1 });
    await vi.waitFor(() => expect(host.calls.filter((c) => c.name === "get_binance_klines").length).toBeGreaterThan(before),
      { timeout: 10_000, interval: 100 });
  }, 60_000);

  it("toggleAutoAlgo on: the fill reset's values in the page", async () => {
    localStorage.setItem("hybridPriceMargin", "25");
    expect(await send("toggleAutoAlgo", { enabled: true })).toMatchObject({ ok: true, enabled: true, fillReset: true });
    expect(localStorage.getItem("hybridPriceMargin")).toBe("60");
    expect(localStorage.getItem("bullBearMarketScale")).toBe("6");
    expect(Number(localStorage.getItem("last_filled_order_time"))).toBeGreaterThan(0);
    // The switch under both its names, and in the device document.
    expect([localStorage.getItem("autoAlgoMode"), localStorage.getItem("auto_algo_mode")]).toEqual(["true", "true"]);
    await vi.waitFor(async () => expect(((await lastPush()).miniState as Doc)?.settings).toMatchObject({ autoAlgoMode: true }),
      { timeout: 10_000, interval: 200 });
  }, 60_000);

  it.each([
    ["toggleAgingCheck", { enabled: false }, ["isAgingOrderPriceCheckEnabled", "is_aging_order_price_check_enabled"], "false", { isAgingOrderPriceCheckEnabled: false }],
    ["toggleAutoOrder", { enabled: "true" }, ["autoOrderEnabled", "auto_order_enabled"], "true", { autoOrderEnabled: true }],
    ["toggleAutoClose", { enabled: true }, ["positionAutoClose"], "true", undefined],
    ["futuresDirection", { direction: "sell" }, ["futures_selected_direction"], "SELL", undefined],
  ] as const)("%s: the page's own keys, and the device document for the engine switches", async (cmd, payload, keys, value, mini) => {
    expect(await send(cmd, { ...payload })).toMatchObject({ ok: true, type: cmd });
    for (const key of keys) expect(localStorage.getItem(key)).toBe(value);
    if (mini) await vi.waitFor(async () => expect(((await lastPush()).miniState as Doc)?.settings).toMatchObject(mini), { timeout: 10_000, interval: 200 });
  }, 60_000);

  it("a fill the program reports resets the five parameters, and the settings document follows after the quiet time", async () => {
    await vi.advanceTimersByTimeAsync(1000);  // an earlier change's save has gone
    const before = await settingsPosts();
    localStorage.setItem("hybridPriceMargin", "25");
    host.deliver("order-update", { symbol: "BTCUSDT", side: "BUY", orderStatus: "FILLED", orderId: 9002, orderTradeTime: Date.now() });
    expect(localStorage.getItem("hybridPriceMargin")).toBe("60");
    await vi.advanceTimersByTimeAsync(600);
    // The save's arrival first: the document may already hold these values from an earlier case.
    await vi.waitFor(async () => expect(await settingsPosts()).toBe(before + 1), { timeout: 10_000, interval: 100 });
    expect((await cloudSettings()).tradingParams).toMatchObject({ hybridPriceMargin: 60, bullBearMarketScale: 6 });
  }, 60_000);

  it("the launcher's STOP_LOCAL_ENGINE sends the device's offline record", async () => {
    // As the launcher's page posts it from the stand-by frame (here: this window, which counts as the page's own).
    window.dispatchEvent(new MessageEvent("message", { data: { type: "STOP_LOCAL_ENGINE", userCode: USER }, origin: window.location.origin, source: window }));
    await vi.waitFor(async () => {
      expect((await pushes()).some((d) => d.status === "offline" && d.active === false && typeof d.lastSeen === "number")).toBe(true);
    }, { timeout: 10_000, interval: 200 });
    expect(host.calls.some((c) => c.name === "stop_local_service")).toBe(true);
  }, 60_000);
});
