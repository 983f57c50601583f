// A core that does not start: the program's folder lacks the core, the start-up says so in
// words with a retry, and once the core is in place the retry passes every step.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { shootBothThemes, states, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, text, signInDemo, startupPasses, toSignin, hasLauncherScreens } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

describe("launcher: a core that does not start", () => {
  const flow = useProgram({ shots: "core-does-not-start", program: { withoutCore: true } });

  it("says so with a retry, and the retry passes once the core is there", async (t) => {
    const { rig, program, shoot } = flow;
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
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
