// A core that does not start: the program's folder lacks the core, the start-up says so in
// words with a retry, and once the core is in place the retry passes every step. A market the
// core has not seen yet: every step passes but the gate stops the start-up with the market's
// indicator down, and once the prices come the retry passes.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { shootBothThemes, states, waitForState, waitForTestId, WAIT_MS } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, text, signInDemo, startupPasses, toSignin, hasLauncherScreens } from "../launcher.mjs";
import { exchangeSim } from "../orders.mjs";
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

describe("launcher: a market the core has not seen yet", () => {
  const flow = useProgram({ shots: "market-not-seen-yet" });

  it("stops at the gate with every step passed, and the retry passes once the prices come", async (t) => {
    const { rig, program, shoot } = flow;
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    // No market stream and the core's first ticker read held: the core has no prices when the
    // start-up asks for them (the page's own ticker read cannot reach the simulator here).
    const sim = exchangeSim(rig);
    await sim.control("/control/streams", { refuse: true });
    await sim.control("/control/fault", { path: "/fapi/v1/ticker/24hr", method: "GET", count: 2, kind: "delay", delayMs: 15_000 });
    await toSignin(driver, shoot);
    await signInDemo(driver, rig, shoot);
    await chooseLocal(driver, shoot);

    await waitForTestId(driver, "startup-error", 3 * WAIT_MS);
    assert.deepEqual(await states(driver, "startup-step"), ["ok", "ok", "ok", "ok", "ok"]);
    await waitForState(driver, "indicator-tws", "down");
    await shootBothThemes(shoot, driver, "startup-gate");

    await sim.control("/control/streams", { refuse: false });
    await driver.wait(async () => Object.keys((await program.core("/api/market-data")) ?? {}).length > 0, 3 * WAIT_MS,
      "the core did not get the market's prices");
    await click(driver, "startup-retry");
    assert.equal(await startupPasses(driver, shoot), 5);
    await waitForState(driver, "indicator-tws", "ok");
  });
});
