// The main interface's own cloud calls on the real program against the stand-ins: the page
// cannot reach the cloud stand-in itself (the web view does not trust the stand-in's test CA,
// and a stored address that is not the vendor's is never used), so its version check goes
// through the program, which reaches the stand-in. A version the stand-in offers after the
// hand-over shows on the main interface's banner, and the page never says the cloud blocks it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { WAIT_MS, keepFailure, shootSizes, waitForTestId } from "../rig.mjs";
import { NO_SCREENS, text } from "../launcher.mjs";
import { countRows, handOver, toControl } from "../desk.mjs";
import { useProgram } from "../flow.mjs";

const OFFERED = "99.1.0";
/** The page checks once a minute; two rounds and some slack for a loaded machine. */
const VERSION_ROUNDS_MS = 3 * 60_000;

describe("main interface: its own cloud calls through the program", () => {
  const flow = useProgram({ shots: "main-cloud" });

  it("offers the stand-in's version on the main interface and shows no blocked cloud", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await toControl(program, rig, shoot);
      await handOver(driver);
      await waitForTestId(driver, "view-hub");
      const checksBefore = (await rig.control("/control/requests")).filter((r) => r.op === "checkVersion").length;

      // Offered only now, so the launcher's own check has passed and the main interface's finds it.
      await rig.control("/control/versions", { latestVersion: OFFERED, minVersion: "1.0.0" });
      await waitForTestId(driver, "update-banner", VERSION_ROUNDS_MS);
      await driver.wait(async () => (await text(driver, "update-banner")).includes(OFFERED), WAIT_MS,
        `the main interface's banner does not name ${OFFERED}`);
      assert.match(await driver.getCurrentUrl(), /index\.html/);
      assert.equal(await countRows(driver, "api-blocked"), 0, "the page says the cloud blocks it");

      // The program asked the stand-in for the page.
      const checks = (await rig.control("/control/requests")).filter((r) => r.op === "checkVersion");
      assert.ok(checks.length > checksBefore, "no version check reached the cloud stand-in after the hand-over");
      await shootSizes(shoot, driver, "hub-update-offered");
    });
  });
});
