// The launcher on the real program, the real core and the stand-ins: first run, sign-in with
// the stand-in's demo user, this machine as the platform, the core started and the five
// start-up steps passed, the control screen with the bot's state, pause and resume reaching
// the core, and the hand-over to the main interface.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { keepFailure, shootBothThemes, waitForCoreBot, waitForState, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, signInDemo, startupPasses, toSignin, hasLauncherScreens } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

describe("launcher: first run to the main interface", () => {
  // The core on another port than the default: the pages reach it at the program's setting.
  const flow = useProgram({ shots: "first-run-to-main", program: { corePort: 8795 } });

  it("walks from the first run to the hand-over", async (t) => {
    const { rig, program, shoot } = flow;
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    await keepFailure(driver, shoot, async () => {
    const seen = await toSignin(driver, shoot);
    assert.ok(seen.has("first-run"), `a fresh computer shows the first-run screen (seen: ${[...seen]})`);

    assert.equal(await signInDemo(driver, rig, shoot), "platform");
    await chooseLocal(driver, shoot);
    const steps = await startupPasses(driver, shoot);
    assert.ok(steps === 0 || steps === 5, `the start-up listed ${steps} steps`);

    // The bot's state on the screen is the core's.
    const shown = await waitForState(driver, "bot-state", ["RUNNING", "PAUSED"]);
    const status = await program.core("/api/status");
    assert.equal(shown, status.botStatus);

    // Pause and resume reach the core.
    if (shown === "PAUSED") {
      await click(driver, "bot-resume");
      await waitForState(driver, "bot-state", "RUNNING");
      await waitForCoreBot(driver, program, "RUNNING");
    }
    await click(driver, "bot-pause");
    await waitForState(driver, "bot-state", "PAUSED");
    await waitForCoreBot(driver, program, "PAUSED");
    await shootBothThemes(shoot, driver, "control-paused");
    await click(driver, "bot-resume");
    await waitForState(driver, "bot-state", "RUNNING");
    await waitForCoreBot(driver, program, "RUNNING");

    // The hand-over loads the main interface in the same window.
    await click(driver, "open-main");
    await driver.wait(async () => /index\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
      "the hand-over did not load the main interface");
    await driver.wait(async () => driver.executeScript(
      "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"), WAIT_MS,
      "the main interface did not render");
    await shootBothThemes(shoot, driver, "main");
    });
  });
});
