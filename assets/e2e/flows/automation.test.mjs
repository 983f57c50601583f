// The shell lets a WebDriver drive it only when started with --automation: with the flag the
// driver's session is the main window's page; without it no session opens.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";

import { startRig, screenshotter, shootBothThemes } from "../rig.mjs";

describe("automation", () => {
  let rig;
  before(async () => { rig = await startRig(); });
  after(async () => { await rig?.stop(); });

  it("drives the main window's page when started with --automation", async () => {
    const { driver, quit } = await rig.openProgram({ args: ["--automation"] });
    try {
      const url = await driver.getCurrentUrl();
      assert.match(url, /launcher\.html/, url);
      // The bridge of the page the driver sees answers: the window is the program's own.
      const answer = await driver.executeAsyncScript(
        "const done = arguments[0];" +
        "window.quorvel.invoke('is_uninstall_preflight_mode', {}).then((v) => done({ok: v}), (e) => done({error: String(e)}));");
      assert.deepEqual(answer, { ok: false });
      await shootBothThemes(screenshotter(rig.paths.output, "automation"), driver, "launcher");
    } finally {
      await quit();
    }
  });

  it("opens no session without the flag", async () => {
    // The driver would wait for ever: the limit is far beyond the second the session takes
    // when the flag is given.
    let failure;
    await assert.rejects(rig.openProgram({ args: [], sessionTimeoutMs: 20_000 }), (error) => {
      failure = String(error.message);
      return true;
    });
    assert.match(failure, /no WebDriver session within/);
    // The program did run (its start-up lines are in the driver's log) and allowed nothing.
    assert.match(failure, /Security checks passed/);
    assert.doesNotMatch(failure, /automation allowed|automation session started/);
  });
});
