// A new user's road from the installed program to the desk, on the program started the way
// `scripts/run desktop` starts it (the installed form: bin/quorvel, the core beside the
// program in lib/quorvel/): the first run, the sign-in, this machine as the platform, the
// five start-up steps passing on the stand-ins with the core the program starts itself, the
// control screen, then the desk by its own button. Each screen is shot in both themes at the
// window's own size and at 900x700.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { DEMO, WAIT_MS, keepFailure, shootSizes, waitForTestId } from "../rig.mjs";
import { NO_SCREENS, chooseLocal, click, signInDemo, startupPasses, toSignin } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";

describe("installed program: from the first run to the desk", () => {
  const flow = useProgram({ program: { installed: true }, shots: "install-to-desk" });

  it("starts its own core from its folder and reaches the desk by clicks", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      assert.match(program.program, /\/installed\/bin\/quorvel$/, "the program runs from its installed form");
      await toSignin(driver, shoot, { firstRun: true });
      assert.equal(await signInDemo(driver, rig, shoot), "platform");
      await chooseLocal(driver, shoot);
      const steps = await startupPasses(driver, shoot);
      assert.equal(steps, 5, "the start-up lists five steps");
      await shootSizes(shoot, driver, "control", { shotAlready: true });

      // The core the program started: from its own folder, for the signed-in user, with the
      // desktop as the controller.
      const log = readFileSync(program.driverLog, "utf8");
      assert.ok(log.includes(`Executing core binary: ${program.appDir}/quorvel-core`),
        "the program started the core beside itself in its installed folder");
      const status = await program.core("/api/status");
      assert.equal(status.userCode, DEMO.userCode);
      assert.notEqual(status.activePanel, "PWA", "no mobile panel took control");

      await click(driver, "open-desk");
      await waitForTestId(driver, "view-desk", WAIT_MS);
      await shootSizes(shoot, driver, "desk");
    });
  });
});
