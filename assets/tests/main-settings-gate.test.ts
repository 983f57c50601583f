// @vitest-environment happy-dom
// The settings saver's gate through the main page's entry, against the real cloud stand-in:
// while the page could not load the user's settings (the cloud failed, no other source had
// them), nothing it holds may overwrite them, neither a panel's save nor a changed parameter.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import { closeMainPageAtCloud, openMainPageAtCloud, untilFirstPush } from "./main-cloud-world";
import { CLOUD_SIM, startCloudSim, type CloudSim } from "./support/cloudSim";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const DEVICE = "GATE01";
const USER = "USR100001";
const TOKEN = "tok-settings-gate";
const KEPT = { tradingParams: { tpPowerScale: 3 }, language: "RU", hasCustomRealSettings: true };

type Doc = Record<string, unknown>;
let cloud: CloudSim;
const logged: string[] = [];

describe.skipIf(!CLOUD_SIM)("the settings saver's gate on the main page", () => {
  beforeAll(async () => {
    cloud = await startCloudSim(DEVICE, ["--user-code", USER, "--token", TOKEN]);
    await cloud.control("POST", `/control/settings?userCode=${USER}`, KEPT);
    // The cloud fails the page's read of the settings; nothing else holds them.
    await cloud.control("POST", "/control/fault", { op: "settingsGet", status: 500, count: 1 });
    const info = console.info;
    vi.spyOn(console, "info").mockImplementation((...args: unknown[]) => { logged.push(args.map(String).join(" ")); info(...args); });
    await openMainPageAtCloud(cloud, {
      user: USER, token: TOKEN, local: { quorvel_device_id: DEVICE },
      answers: { save_user_settings_proxy: { reject: "no program" } },
    });
    await untilFirstPush(cloud, DEVICE);
  }, 60_000);

  afterAll(() => {
    closeMainPageAtCloud(cloud);
    vi.restoreAllMocks();
  });

  it("refuses the panel's save and a parameter change's save, and the cloud keeps the user's settings", async () => {
    const id = `gate-${Date.now()}`;
    await cloud.control("POST", `/control/commands?deviceId=${DEVICE}&source=desktop`, [
      { cmd: "saveSettings", payload: {}, cmdId: id, timestamp: Date.now() },
      { cmd: "updateSettings", payload: { settings: { tpPowerScale: 9 } }, cmdId: `${id}-u`, timestamp: Date.now() },
    ]);
    const acks = await vi.waitFor(async () => {
      const all = (await cloud.control("GET", `/control/acks?deviceId=${DEVICE}`)) as Record<string, Doc>;
      if (!all[id] || !all[`${id}-u`]) throw new Error("no acknowledgements yet");
      return all;
    }, { timeout: 20_000, interval: 100 });
    expect(acks[id]).toMatchObject({ ok: false, type: "saveSettings", reason: "settings_not_loaded" });
    // The change is the page's own; its save after the quiet time is refused too.
    expect(acks[`${id}-u`]).toMatchObject({ ok: true, applied: ["tpPowerScale"] });
    await vi.advanceTimersByTimeAsync(2000);
    expect(logged.filter((l) => l.includes("⛔ saveSettingsToRemote BLOCKED — ayarlar henüz remote'dan yüklenmedi!")).length).toBeGreaterThanOrEqual(2);
    const requests = (await cloud.control("GET", "/control/requests")) as Array<{ op?: string }>;
    expect(requests.filter((r) => r.op === "settingsPost")).toEqual([]);
    const kept = (await cloud.route("GET", `/api/user?op=quorvel-settings&userCode=${USER}`, undefined, { Authorization: `Bearer ${TOKEN}` })).body as Doc;
    expect(kept.settings).toEqual(KEPT);
  }, 60_000);
});
