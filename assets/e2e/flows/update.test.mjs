// An update offered by the cloud stand-in's version feed shows on the launcher with its version.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";

import { startRig, screenshotter, shootBothThemes, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, text, toSignin, hasLauncherScreens } from "../launcher.mjs";

describe("launcher: an update offered", () => {
  let rig;
  let program;
  before(async () => {
    rig = await startRig();
    await rig.control("/control/versions", { latestVersion: "12.2.0", minVersion: "12.0.0" });
    program = await rig.openProgram();
  });
  after(async () => { await program?.quit(); await rig?.stop(); });

  it("shows the offered version with a way to install it", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "update-offered");
    await toSignin(driver, shoot);
    await waitForTestId(driver, "update-banner", 2 * WAIT_MS);
    await driver.wait(async () => (await text(driver, "update-version")).includes("12.2.0"), WAIT_MS,
      "the banner does not name 12.2.0");
    await waitForTestId(driver, "update-install");
    await shootBothThemes(shoot, driver, "update-banner");
  });
});
