// The launcher as a whole process, driven by WebKitWebDriver on the current display against the
// loopback stand-ins (the end-to-end rig of assets/e2e), with the program in its installed
// form as `scripts/run desktop` starts it:
//   1. cold start, five starts of a fresh process on a computer whose first run is done:
//      a. the splash painted: the launcher page's first contentful paint (it opens on the
//         splash), against the wall clock of the program's spawn (the driver's new session);
//      b. the sign-in form usable: shown and enabled, from the spawn;
//   2. sign-in to the control screen: the sign-in sent until the control screen shows the bot's
//      state, with this machine as the platform and the local core started by the program;
//   3. the hand-over to the desk: the control screen's desk button clicked until the desk is
//      painted (its view shown and two frames drawn).
// Each figure is the median of five, with the five runs listed. Without the launcher's screens
// (a build of the bridge probe page) only the first painted page is timed.
//
//   bash assets/e2e/isolated.sh \
//     node bench/desktop_launcher_process.mjs [build folder, default build/release]
// The release preset builds the programs and the stand-ins it needs:
//   cmake --build build/release --target quorvel quorvel-core quorvel-askpass quorvel-uninstall \
//     quorvel-exchange-sim quorvel-cloud-sim quorvel-feeds-sim

import { benchCommandLine, root } from "./rig_bench.mjs";

benchCommandLine("desktop_launcher_process");

const { startRig, byTestId, portFree, waitForTestId, CORE_PORT, WAIT_MS } = await import(`${root}/assets/e2e/rig.mjs`);
const launcher = await import(`${root}/assets/e2e/launcher.mjs`);

const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;

const rig = await startRig();
try {
  // The first run on this computer, not timed: later starts find it done.
  const first = await rig.openProgram({ installed: true });
  await first.driver.wait(async () => (await first.driver.executeScript("return document.readyState")) === "complete",
    WAIT_MS, "the first page does not load");
  const hasScreens = (await first.driver.executeScript(
    "return !!document.querySelector('[data-testid^=\"screen-\"]') || !document.getElementById('bridge-answer');"));
  if (hasScreens) await launcher.toSignin(first.driver, async () => "", { firstRun: true });
  await first.quit();
  const home = first.home;

  // The page's first contentful paint, against the wall clock of the spawn.
  const firstPaint = async (program) => {
    const paint = await program.driver.wait(async () => program.driver.executeScript(`
      const p = performance.getEntriesByName("first-contentful-paint")[0];
      return p ? performance.timeOrigin + p.startTime : null;`), WAIT_MS, "no first paint");
    return paint - program.spawnedAt.wall;
  };
  const cold = [];
  const splash = [];
  for (let run = 1; run <= RUNS; run += 1) {
    const program = await rig.openProgram({ home, installed: true });
    const { driver } = program;
    const started = program.spawnedAt.monotonic;
    if (hasScreens) {
      await driver.wait(async () => {
        const els = await driver.findElements(byTestId("signin-user"));
        return els.length > 0 && (await els[0].isDisplayed()) && (await els[0].isEnabled());
      }, WAIT_MS, "no usable sign-in form");
      const took = performance.now() - started;
      const painted = await firstPaint(program);
      cold.push(took);
      splash.push(painted);
      console.log(`cold start ${run}: splash painted at ${ms(painted)}, sign-in form usable at ${ms(took)}`);
    } else {
      const painted = await firstPaint(program);
      splash.push(painted);
      console.log(`cold start ${run}: ${ms(painted)} to the first painted launcher page (the launcher's screens are not in this build)`);
    }
    if (hasScreens && run === RUNS) {
      // The last start goes on to be signed in (below).
      program.keep = true;
    }
    if (!program.keep) await program.quit();
    else cold.program = program;
  }
  console.log(`splash painted: median ${ms(median(splash))} of ${RUNS}`);
  if (hasScreens) console.log(`sign-in form usable: median ${ms(median(cold))} of ${RUNS}`);

  if (hasScreens) {
    const signin = [];
    const handOvers = [];
    for (let run = 1; run <= RUNS; run += 1) {
      const program = run === 1 && cold.program ? cold.program : await rig.openProgram({ home, installed: true });
      const { driver } = program;
      await launcher.waitForScreen(driver, "signin");
      await launcher.type(driver, "signin-user", "USR100001");
      await launcher.type(driver, "signin-password", rig.password);
      const sent = performance.now();
      await (await driver.findElement(byTestId("signin-submit"))).click();
      for (;;) {
        const screen = await launcher.waitForScreen(driver, ["platform", "startup", "control"], 3 * WAIT_MS);
        if (screen === "platform") {
          await launcher.click(driver, "platform-local");
          await launcher.click(driver, "platform-continue");
          await launcher.waitForScreen(driver, ["startup", "control"], 3 * WAIT_MS);
          continue;
        }
        if (screen === "control") break;
        await launcher.waitForScreen(driver, ["control"], 3 * WAIT_MS);
      }
      await driver.wait(async () => {
        const els = await driver.findElements(byTestId("bot-state"));
        if (!els.length) return false;
        return ["RUNNING", "PAUSED"].includes(await els[0].getAttribute("data-state"));
      }, 3 * WAIT_MS, "the control screen shows no bot state");
      const took = performance.now() - sent;
      signin.push(took);
      console.log(`sign-in to control ${run}: ${ms(took)} (core started by the program)`);
      // The hand-over to the desk, painted.
      const desk = await driver.findElements(byTestId("open-desk"));
      if (desk.length) {
        const clicked = performance.now();
        await desk[0].click();
        await waitForTestId(driver, "view-desk", 3 * WAIT_MS);
        await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
        const handOver = performance.now() - clicked;
        handOvers.push(handOver);
        console.log(`hand-over to the desk ${run}: ${ms(handOver)}`);
      }
      // The core goes with the program, so the next run starts it again.
      await program.quit();
      // Its listening socket can outlive the process by a moment: the next program needs the port.
      const freeBy = performance.now() + WAIT_MS;
      while (!(await portFree(CORE_PORT))) {
        if (performance.now() > freeBy) throw new Error(`127.0.0.1:${CORE_PORT} still taken ${WAIT_MS} ms after the program ended`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    console.log(`sign-in to control: median ${ms(median(signin))} of ${RUNS}`);
    if (handOvers.length) console.log(`hand-over to the desk: median ${ms(median(handOvers))} of ${handOvers.length}`);
    else console.log("hand-over to the desk: not timed (this build's control screen has no desk button)");
  }
} finally {
  await rig.stop();
}
