// @vitest-environment happy-dom
// A mandatory update through the main page's entry that the program cannot start: the page's
// notice gives the program's reason with its known English phrase in the page language.
import { afterAll, describe, expect, it, vi } from "vitest";
import { FakeChart, openMainPage, q } from "./main-world";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

const REFUSAL = "Failed to spawn installer: /tmp/QUORVEL_12.2.0_x64-setup.run: permission denied";

describe("a mandatory update the program cannot start", () => {
  afterAll(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("is started at once, and its failure is said in the page language", async () => {
    const host = await openMainPage({
      check_update_file_exists: { value: true },
      trigger_app_update: { reject: REFUSAL },
    }, () => {
      localStorage.setItem("quorvel_lang", "TR");
      window.__API_URL__ = "https://cloud.test";
      vi.stubGlobal("fetch", async (url: string) => {
        if (String(url).startsWith("https://cloud.test/api/app/check-version"))
          return { ok: true, status: 200, json: async () => ({ latestVersion: "12.2.0", minVersion: "12.2.0" }) };
        throw new Error("offline in this test");
      });
    });
    await vi.waitFor(() => expect(q("main-banner")[0]?.textContent ?? "").toContain(
      "Kurulum programı başlatılamadı: /tmp/QUORVEL_12.2.0_x64-setup.run: permission denied"));
    expect(q("main-banner")[0]!.textContent).not.toContain("Failed to spawn installer");
    expect(host.calls.find((c) => c.name === "trigger_app_update")?.args).toEqual({ version: "12.2.0" });
  }, 60_000);
});
