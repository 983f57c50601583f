// An update offered by the cloud stand-in's version feed shows on the launcher with its version.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { shootBothThemes, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, text, toSignin, hasLauncherScreens } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

describe("launcher: an update offered", () => {
  const flow = useProgram({
    shots: "update-offered",
    prepare: (rig) => rig.control("/control/versions", { latestVersion: "12.2.0", minVersion: "12.0.0" }),
  });

  it("shows the offered version with a way to install it", async (t) => {
    const { rig, program, shoot } = flow;
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    await toSignin(driver, shoot);
    await waitForTestId(driver, "update-banner", 2 * WAIT_MS);
    await driver.wait(async () => (await text(driver, "update-version")).includes("12.2.0"), WAIT_MS,
      "the banner does not name 12.2.0");
    await waitForTestId(driver, "update-install");
    await shootBothThemes(shoot, driver, "update-banner");
  });
});
