// @vitest-environment happy-dom
// The main page reaching the cloud itself, at the build's cloud address (here the real cloud
// stand-in): the version check asks the cloud's own route and not the program; a hand-over
// that names no device id has the page look the user's device up at the cloud, keep its
// secret sealed through the program, and sync as that device.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import type { FakeHost } from "./fake-host";
import { closeMainPageAtCloud, openMainPageAtCloud } from "./main-cloud-world";
import { q } from "./main-world";
import { CLOUD_SIM, startCloudSim, type CloudSim } from "./support/cloudSim";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const DEVICE = "LOOK01";
const USER = "USR100001";
const TOKEN = "tok-device-lookup";

let cloud: CloudSim;
let host: FakeHost;

describe.skipIf(!CLOUD_SIM)("the main page at the build's cloud address", () => {
  beforeAll(async () => {
    cloud = await startCloudSim(DEVICE, ["--user-code", USER, "--token", TOKEN]);
    await cloud.control("POST", "/control/versions", { latestVersion: "12.3.0", minVersion: "12.0.0" });
    // The launcher handed over the user and nothing of a device: no device key is stored.
    host = await openMainPageAtCloud(cloud, {
      user: USER, token: TOKEN, local: { quorvel_device_id: "AB-2CD" },
      answers: {
        save_device_secret_cmd: { value: null },
        check_app_version_status: { value: { status: "up_to_date", currentVersion: "12.1.4", should_display: false } },
      },
    });
  }, 60_000);

  afterAll(() => closeMainPageAtCloud(cloud));

  it("offers the cloud's version from the cloud's own route; the program is not asked", async () => {
    await vi.waitFor(() => expect(q("update-banner")[0]?.textContent ?? "").toContain("12.3.0"), { timeout: 20_000, interval: 100 });
    const requests = (await cloud.control("GET", "/control/requests")) as Array<{ path?: string }>;
    expect(requests.some((r) => r.path === "/api/app/check-version")).toBe(true);
    expect(host.calls.some((c) => c.name === "check_app_version_status")).toBe(false);
    expect(q("api-blocked")).toHaveLength(0);
  }, 30_000);

  it("looks the user's device up at the cloud, keeps its secret sealed and syncs as that device", async () => {
    await vi.waitFor(async () => {
      const pushes = (await cloud.control("GET", `/control/pushes?deviceId=${DEVICE}`)) as unknown[];
      expect(pushes.length).toBeGreaterThan(0);
    }, { timeout: 30_000, interval: 200 });
    const requests = (await cloud.control("GET", "/control/requests")) as Array<{ op?: string; query?: Record<string, string> }>;
    expect(requests.some((r) => r.op === "ensureDeviceId")).toBe(true);
    const saved = host.calls.find((c) => c.name === "save_device_secret_cmd")?.args;
    expect(saved?.deviceId).toBe(DEVICE);
    expect(String(saved?.secret ?? "")).not.toBe("");
    for (const key of [`quorvel_device_id_${USER}`, "quorvel_device_id", "quorvel_permanent_device_id"]) expect(localStorage.getItem(key)).toBe(DEVICE);
    expect(host.calls.find((c) => c.name === "update_user_login_status_in_database")?.args).toMatchObject({ userCode: USER, deviceId: DEVICE });
  }, 60_000);
});
