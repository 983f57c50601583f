// A core that does not start: the program's folder lacks the core, the start-up says so in
// words with a retry, and once the core is in place the retry passes every step.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";

import { startRig, screenshotter, shootBothThemes, states, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, text, signInDemo, startupPasses, toSignin, hasLauncherScreens } from "../launcher.mjs";

describe("launcher: a core that does not start", () => {
  let rig;
  let program;
  before(async () => {
    rig = await startRig();
    program = await rig.openProgram({ withoutCore: true });
  });
  after(async () => { await program?.quit(); await rig?.stop(); });

  it("says so with a retry, and the retry passes once the core is there", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "core-does-not-start");
    await toSignin(driver, shoot);
    await signInDemo(driver, rig, shoot);
    await chooseLocal(driver, shoot);

    await waitForTestId(driver, "startup-error", 3 * WAIT_MS);
    let words = "";
    await driver.wait(async () => (words = (await text(driver, "startup-error")).trim()) !== "", WAIT_MS);
    assert.ok(words.length > 10, words);
    assert.ok((await states(driver, "startup-step")).includes("failed"));
    await shootBothThemes(shoot, driver, "startup-failed");

    program.placeCore();
    await click(driver, "startup-retry");
    await startupPasses(driver, shoot);
  });
});
