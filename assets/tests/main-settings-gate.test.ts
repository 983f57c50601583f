// @vitest-environment happy-dom
// The settings saver's gate through the main page's entry, against the real cloud stand-in:
// while the page could not load the user's settings (the cloud failed, no other source had
// them), nothing it holds may overwrite them, neither a panel's save nor a changed parameter.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import { FakeHost } from "./fake-host";
import { MAIN_ANSWERS } from "./main-world";
import { CLOUD_SIM, standInFetch, startCloudSim, type CloudSim } from "./support/cloudSim";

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
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.stubGlobal("fetch", standInFetch(cloud.base));
    const info = console.info;
    vi.spyOn(console, "info").mockImplementation((...args: unknown[]) => { logged.push(args.map(String).join(" ")); info(...args); });
    document.body.innerHTML = '<div id="root"></div>';
    // The stand-in as the build's cloud address (a stored one counts only on the vendor's hosts).
    window.__API_URL__ = cloud.base;
    localStorage.setItem("last_user_code", USER);
    localStorage.setItem("quorvel_device_id", DEVICE);
    sessionStorage.setItem("quorvel_launcher_authorized", "true");
    sessionStorage.setItem("quorvel_launcher_auth_data", JSON.stringify({ user: { user_code: USER, user_name: "demouser" }, token: TOKEN }));
    (window as unknown as { quorvel: FakeHost }).quorvel = new FakeHost({
      ...MAIN_ANSWERS,
      vds_sync_push_proxy: { reject: "no program" },
      vds_sync_poll_commands_proxy: { reject: "no program" },
      save_user_settings_proxy: { reject: "no program" },
    });
    await import("../src/main");
    await vi.waitFor(async () => {
      const pushes = (await cloud.control("GET", `/control/pushes?deviceId=${DEVICE}`)) as unknown[];
      if (pushes.length === 0) throw new Error("no push yet");
    }, { timeout: 30_000, interval: 200 });
  }, 60_000);

  afterAll(() => {
    cloud?.stop();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    vi.useRealTimers();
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
