// The main interface on the real program, the real core and the stand-ins: open orders and
// positions put on the exchange simulator's account, sign-in and the local core from the
// launcher, the hand-over to the hub and its pages, the desk listing the same orders and
// positions as the core's local API, the chart drawing candles, a command queued at the cloud
// stand-in for this device reaching the desk with its acknowledgement back at the stand-in,
// and sign-out back to the launcher. Every desk view and hub page is shot in both themes.
import { describe, it } from "node:test";
import assert from "node:assert/strict";

import { DEMO, WAIT_MS, keepFailure, shootBothThemes, waitForCoreBot, waitForTestId } from "../rig.mjs";
import { NO_SCREENS, click, waitForScreen } from "../launcher.mjs";
import { useProgram } from "../flow.mjs";
import { countRows, handOver, hubToDesk, listOf, openPositions, openTab, seedAccount, startDeskRig, toControl } from "../desk.mjs";

const HUB_PAGES = ["control-panel", "onchain-analyses", "occasion-analyse"];
const DESK_TABS = ["orders", "positions", "trades", "grid"];

describe("main interface: the desk against the core", () => {
  const flow = useProgram({ start: startDeskRig, shots: "desk" });

  it("hands over to the desk, lists the core's orders and positions, draws candles, answers a queued command and signs out", async (t) => {
    const { rig, program, shoot, screens } = flow;
    if (!screens) return t.skip(NO_SCREENS);
    const { driver } = program;
    await keepFailure(driver, shoot, async () => {
      await toControl(program, rig, shoot);
      const seeded = await seedAccount(program, rig);

      // The hand-over opens the management hub: each of its pages.
      await handOver(driver);
      await waitForTestId(driver, "view-hub");
      for (const page of HUB_PAGES) {
        await click(driver, `hub-tab-${page}`);
        await waitForTestId(driver, `view-hub-${page}`);
        await shootBothThemes(shoot, driver, `hub-${page}`);
      }

      await hubToDesk(driver);

      // The desk lists what the core holds, once both have read the exchange.
      let core = [];
      let shown = -1;
      await driver.wait(async () => {
        core = listOf(await program.core("/api/orders"), "orders");
        shown = await countRows(driver, "order-row");
        return core.length >= seeded.orders && shown === core.length;
      }, WAIT_MS, () => `the desk lists ${shown} orders, the core ${core.length} (seeded ${seeded.orders})`);
      await shootBothThemes(shoot, driver, "desk-orders");

      await openTab(driver, "positions");
      await driver.wait(async () => {
        core = openPositions(await program.core("/api/positions"));
        shown = await countRows(driver, "position-row");
        return core.length >= seeded.positions && shown === core.length;
      }, WAIT_MS, () => `the desk lists ${shown} positions, the core ${core.length} (seeded ${seeded.positions})`);
      await shootBothThemes(shoot, driver, "desk-positions");

      for (const tab of DESK_TABS.slice(2)) {
        await openTab(driver, tab);
        await shootBothThemes(shoot, driver, `desk-${tab}`);
      }
      await openTab(driver, "orders");

      // The chart draws the candles of the selected symbol.
      let chart = {};
      await driver.wait(async () => {
        chart = await driver.executeScript(
          "const c = document.querySelector('[data-testid=\"chart\"]'); return c ? { state: c.getAttribute('data-state'), candles: Number(c.getAttribute('data-candles')) } : {};");
        assert.notEqual(chart.state, "error", "the chart failed to load its candles");
        return chart.state === "ready" && chart.candles > 0;
      }, WAIT_MS, () => `the chart did not draw candles (${JSON.stringify(chart)})`);
      assert.ok(await driver.executeScript(
        "return !!document.querySelector('[data-testid=\"chart\"] canvas');"), "the chart has no canvas");
      await shootBothThemes(shoot, driver, "desk-chart");

      // A command from the mobile panel: queued at the cloud for this device, it reaches the
      // desk, the bot stops at the core, and the acknowledgement says so.
      const deviceId = (await driver.executeScript("return localStorage.getItem('quorvel_device_id');")) || DEMO.deviceId;
      const status = await program.core("/api/status");
      const active = status.botStatus !== "RUNNING";
      const cmdId = `e2e-toggle-${Date.now()}`;
      await rig.control(`/control/commands?deviceId=${encodeURIComponent(deviceId)}&source=desktop`, [
        { cmd: "toggleBotActive", payload: { active }, cmdId, timestamp: Date.now() },
      ]);
      let ack;
      await driver.wait(async () => {
        ack = (await rig.control(`/control/acks?deviceId=${encodeURIComponent(deviceId)}`))?.[cmdId];
        return ack !== undefined;
      }, 2 * WAIT_MS, `no acknowledgement of ${cmdId} reached the cloud stand-in`);
      assert.equal(ack.ok, true, JSON.stringify(ack));
      assert.equal(ack.type, "toggleBotActive");
      assert.equal(ack.active, active);
      assert.equal(ack.coreNotified, true, JSON.stringify(ack));
      await waitForCoreBot(driver, program, active ? "RUNNING" : "PAUSED");

      // A command issued two minutes ago is refused as stale, in its acknowledgement.
      const staleId = `e2e-stale-${Date.now()}`;
      await rig.control(`/control/commands?deviceId=${encodeURIComponent(deviceId)}&source=desktop`, [
        { cmd: "toggleBotActive", payload: { active: !active }, cmdId: staleId, timestamp: Date.now() - 120_000 },
      ]);
      await driver.wait(async () => {
        ack = (await rig.control(`/control/acks?deviceId=${encodeURIComponent(deviceId)}`))?.[staleId];
        return ack !== undefined;
      }, 2 * WAIT_MS, `no acknowledgement of ${staleId} reached the cloud stand-in`);
      assert.deepEqual([ack.ok, ack.reason], [false, "stale_command"], JSON.stringify(ack));
      assert.equal((await program.core("/api/status")).botStatus, active ? "RUNNING" : "PAUSED");

      // Sign-out returns the window to the launcher.
      await click(driver, "sign-out");
      await driver.wait(async () => /launcher\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
        "sign-out did not return to the launcher");
      const screen = await waitForScreen(driver, ["signin", "splash", "first-run"]);
      await shootBothThemes(shoot, driver, `signed-out-${screen}`);
    });
  });
});
