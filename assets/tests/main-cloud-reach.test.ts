// @vitest-environment happy-dom
// The main page where its own cloud is out of reach (as on the program against the stand-ins,
// whose test CA the web view does not trust): the page still calls only the built-in cloud,
// never a stored address elsewhere; the program's version check answers for it, so the page
// says the cloud is blocked only when neither road answers or the cloud refuses the page; a
// command for the device's core is queued through the program's relay.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart, openMainPage, q } from "./main-world";
import type { FakeHost } from "./fake-host";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const OPTIONAL = {
  status: "optional", updateType: "optional", targetVersion: "12.2.0", minVersion: "12.0.0", currentVersion: "12.1.4",
  isMandatory: false, countdown: 0, timerActive: false, updateResult: null, websiteUrl: "https://quorvel.com", should_display: true,
};
const FEED_DOWN = { status: "up_to_date", currentVersion: "12.1.4", should_display: false, error: "Version check HTTP error: Could not resolve host" };
const MINUTE = 60_000;

let host: FakeHost;
const fetched: string[] = [];
/** What the page's cloud answers the version check: nothing (out of reach) or a status. */
let cloudVersionStatus: number | undefined;

const versionChecks = () => host.calls.filter((c) => c.name === "check_app_version_status");
const blocked = () => q("api-blocked")[0];

beforeAll(async () => {
  host = await openMainPage({
    check_app_version_status: { value: OPTIONAL },
    save_quor_assets_proxy: { value: "ok" },
    vds_sync_custom_push_proxy: { value: "{\"success\":true}" },
    vds_sync_push_proxy: { value: "{\"success\":true}" },
    vds_sync_poll_commands_proxy: { value: JSON.stringify({ success: true, commands: [] }) },
  }, () => {
    // A stored address that is not the vendor's: the session's credentials must never go there.
    localStorage.setItem("quorvel_api_url", "http://127.0.0.1:9/");
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(String(url));
      if (cloudVersionStatus !== undefined && String(url).includes("/api/app/check-version"))
        return new Response("{\"error\":\"Forbidden\"}", { status: cloudVersionStatus });
      throw new TypeError("offline in this test");
    });
  });
}, 60_000);

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the page's own cloud out of reach", () => {
  it("calls the built-in cloud and nothing at the stored address", () => {
    expect(fetched).toContain("https://api.quorvel.com/api/app/check-version?currentVersion=12.1.4");
    expect(fetched).toContain("https://api.quorvel.com/api/user?op=quorvel-settings&userCode=USR1&deviceId=AB12CD");
    expect(fetched.filter((u) => u.startsWith("http://127.0.0.1:9"))).toEqual([]);
  });

  it("takes the program's version check in its place: the update is offered and nothing is blocked", async () => {
    await vi.waitFor(() => expect(q("update-banner")[0]?.textContent ?? "").toContain("12.2.0"));
    expect(versionChecks()[0]?.args).toEqual({ userCode: "USR1" });
    await vi.advanceTimersByTimeAsync(6 * MINUTE);
    expect(versionChecks().length).toBeGreaterThanOrEqual(6);
    expect(blocked()).toBeUndefined();
  });

  it("says the cloud is blocked after five checks that neither road answered, and a good answer lifts it", async () => {
    host.answers.check_app_version_status = { value: FEED_DOWN };
    await vi.advanceTimersByTimeAsync(4 * MINUTE);
    expect(blocked()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(MINUTE);
    expect(blocked()?.getAttribute("title")).toContain("Could not resolve host");
    host.answers.check_app_version_status = { value: OPTIONAL };
    await vi.advanceTimersByTimeAsync(MINUTE);
    expect(blocked()).toBeUndefined();
  });

  it.each([
    ["a refusal of the page (403) stands: the program is not asked", 403, 0],
    ["a server error (503) on every try is out of reach: the program answers", 503, 1],
  ])("%s", async (_name, status, programAsks) => {
    cloudVersionStatus = status;
    const before = versionChecks().length;
    await vi.advanceTimersByTimeAsync(MINUTE);
    expect(versionChecks().length - before).toBe(programAsks);
    cloudVersionStatus = undefined;
  });

  it("queues UPDATE_ASSETS for the device's core through the program's relay", async () => {
    const cmdId = `panel-toggle-${Date.now()}`;
    host.answers.vds_sync_poll_commands_proxy = { value: JSON.stringify({ success: true, commands: [
      { cmd: "toggleCheckedSymbol", payload: { symbol: "SOLUSDT", checked: true }, cmdId, timestamp: Date.now() },
    ] }) };
    const relayed = () => host.calls.filter((c) => c.name === "vds_sync_custom_push_proxy");
    await vi.waitFor(async () => {
      await vi.advanceTimersByTimeAsync(500);
      expect(relayed().length).toBeGreaterThan(0);
    }, { timeout: 20_000 });
    host.answers.vds_sync_poll_commands_proxy = { value: JSON.stringify({ success: true, commands: [] }) };
    const sent = relayed()[0]!.args!;
    expect(sent).toMatchObject({ deviceId: "AB12CD", op: "command" });
    const body = JSON.parse(String(sent.bodyJson)) as { cmd: string; payload: { assets: { checked: { futures: string[] } } } };
    expect(body.cmd).toBe("UPDATE_ASSETS");
    expect(body.payload.assets.checked.futures).toContain("SOLUSDT");
    expect(fetched).toContain("https://api.quorvel.com/api/sync?op=command&deviceId=AB12CD");
  });
});
