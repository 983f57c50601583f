// The shell lets a WebDriver drive it only when started with --automation: with the flag the
// driver's session is the main window's page; without it no session opens.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { startRig, screenshotter, shootBothThemes } from "../rig.mjs";

/** When the program printed a line first (ms since the epoch, from the log's own stamps), or null. */
function printedAt(log, line) {
  const found = log.split("\n").find((l) => l.includes(line));
  const stamp = found && Date.parse(found.split(" ")[0]);
  return Number.isFinite(stamp) ? stamp : null;
}

const SECURITY_LINE = "Security checks passed";

describe("automation", () => {
  let rig;
  // How long after its security line the program with the flag took its session, when seen.
  let sessionGapMs = null;
  before(async () => { rig = await startRig(); });
  after(async () => { await rig?.stop(); });

  it("drives the main window's page when started with --automation", async () => {
    const { driver, quit, driverLog } = await rig.openProgram({ args: ["--automation"] });
    try {
      const log = readFileSync(driverLog, "utf8");
      const [checked, started] = [printedAt(log, SECURITY_LINE), printedAt(log, "automation session started")];
      if (checked !== null && started !== null) sessionGapMs = started - checked;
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
    // The driver would wait for ever. With the flag the session opens a fraction of a second
    // after the program's "Security checks passed" line (the shell and its web context come
    // next); without it the wait ends several seconds after that line, at 20 s at the latest.
    let failure;
    // The margin: 6 s, or ten times what the start with the flag took here when that is more.
    const noSessionAfter = { line: SECURITY_LINE, graceMs: Math.max(6_000, 10 * (sessionGapMs ?? 0)) };
    await assert.rejects(rig.openProgram({ args: [], sessionTimeoutMs: 20_000, noSessionAfter }), (error) => {
      failure = String(error.message);
      return true;
    });
    assert.match(failure, /no WebDriver session within/);
    // The program did run (its start-up lines are in the driver's log) and allowed nothing.
    assert.match(failure, /Security checks passed/);
    assert.doesNotMatch(failure, /automation allowed|automation session started/);
  });
});
