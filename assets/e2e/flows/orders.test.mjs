// The desk's own orders on the real program. Paper mode (the core trades paper): a resting
// order the mobile panel places through the cloud's command queue lands on the core's paper
// account, the one the desk lists, and is modified from the desk: one order at the new price
// at the end, on the core's account. Live mode against the exchange simulator (the keys saved
// through the launcher's key dialog): the gateway holds the new order's create for 20 s; the
// desk says the outcome is unknown, nothing is posted again, and the simulator holds exactly
// one order at the end.
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";

import { DEMO, WAIT_MS, keepFailure, screenshotter, shootBothThemes, startRig } from "../rig.mjs";
import { NO_SCREENS, hasLauncherScreens } from "../launcher.mjs";
import { listOf } from "../desk.mjs";
import { exchangeSim, modifyFromDesk, openDesk, toControl, toControlLive, waitForOutcome, waitForRows } from "../orders.mjs";

const SYMBOL = "BTCUSDT";

describe("desk orders", () => {
  let rig;
  let program;
  let sim;
  before(async () => {
    // No price walk: the resting orders stay where they are put.
    rig = await startRig({ exchangeArgs: ["--walk-ms", "0"] });
    sim = exchangeSim(rig);
  });
  after(async () => { await rig?.stop(); });
  // The rig waits for the earlier program's core to free its port.
  beforeEach(async () => { program = await rig.openProgram(); });
  afterEach(async () => { await program?.quit(); program = undefined; });

  it("paper mode: a modify is cancelled, confirmed and posted again once", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "orders-paper");
    await keepFailure(driver, shoot, async () => {
      // A user without keys: the core trades paper.
      await toControl(driver, rig, shoot);
      await openDesk(driver);

      // The mobile panel asks for a resting buy well under the market.
      const market = await sim.price(SYMBOL);
      const price = Math.round(market * 0.5);
      const quantity = 0.002;
      await rig.control(`/control/commands?deviceId=${DEMO.deviceId}&source=desktop`, {
        type: "createOrder", cmdId: "e2e-paper-create", timestamp: Date.now(),
        symbol: SYMBOL, direction: "BUY", price, quantity,
      });
      const coreOrders = async () => listOf(await program.core("/api/orders"), "orders").filter((o) => o.symbol === SYMBOL);
      const [placed] = await waitForRows(driver, (rows) => rows.some((r) => Number(r.cells[3]?.replace(/,/g, "")) === price), "showing the panel's order");
      // The desk tells the panel the command was carried out.
      let acks = {};
      await driver.wait(async () => {
        acks = await rig.control(`/control/acks?deviceId=${DEMO.deviceId}`);
        return acks["e2e-paper-create"] !== undefined;
      }, WAIT_MS, "the panel's command was not acknowledged");
      assert.equal(acks["e2e-paper-create"].ok, true, JSON.stringify(acks["e2e-paper-create"]));
      await shootBothThemes(shoot, driver, "paper-order");

      const newPrice = price + 100;
      await modifyFromDesk(driver, shoot, placed.orderId, newPrice, quantity, "paper-modify-form");
      const out = await waitForOutcome(driver);
      await shootBothThemes(shoot, driver, "paper-modified");
      assert.equal(out.outcome, "done", `the modify ended ${out.outcome}: ${out.text}`);

      // One order of the symbol at the end, at the new price, under a new id, on the core's
      // paper account: the old one was cancelled.
      await waitForRows(driver, (r) => !r.some((x) => x.orderId === placed.orderId), "without the replaced order");
      const open = (await coreOrders()).filter((o) => Number(o.price) === price || Number(o.price) === newPrice);
      assert.equal(open.length, 1, `the core's paper orders: ${JSON.stringify(await coreOrders())}`);
      assert.equal(Number(open[0].price), newPrice);
      assert.equal(Number(open[0].origQty ?? open[0].quantity), quantity);
      const shownNow = await waitForRows(driver, (r) => r.some((x) => x.orderId === String(open[0].orderId)), "the replacement");
      assert.ok(!shownNow.some((x) => x.orderId === placed.orderId));
      // Nothing of it reached the exchange.
      assert.equal((await sim.orderPosts()).length, 0);
    });
  });

  it("live mode: a create held 20 s at the gateway is unknown and never posted twice", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "orders-live");
    await keepFailure(driver, shoot, async () => {
      // The user's exchange keys, saved through the launcher's key dialog before signing in.
      await toControlLive(driver, rig, sim, shoot);

      const market = await sim.price(SYMBOL);
      const price = Math.round(market * 0.5);
      const quantity = 0.002;
      const { orderId } = await sim.control("/control/order", {
        symbol: SYMBOL, side: "BUY", type: "LIMIT", price, origQty: quantity,
      });
      await sim.control("/control/clear-requests", {});
      await openDesk(driver);
      await waitForRows(driver, (rows) => rows.some((r) => r.orderId === String(orderId)), `showing order ${orderId}`);
      await shootBothThemes(shoot, driver, "live-order");

      await sim.control("/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, holdMs: 20_000 });
      const newPrice = price + 100;
      await modifyFromDesk(driver, shoot, orderId, newPrice, quantity, "live-modify-form");
      const out = await waitForOutcome(driver);
      await shootBothThemes(shoot, driver, "live-unknown");
      assert.equal(out.outcome, "unknown", `the held modify ended ${out.outcome}: ${out.text}`);
      assert.equal((await sim.orderPosts()).length, 1, "the create reached the gateway once");

      // The held create reaches the book; nothing else was posted meanwhile.
      let book = [];
      await driver.wait(async () => {
        book = await sim.openOrders(SYMBOL);
        return book.some((o) => Number(o.price) === newPrice);
      }, 2 * WAIT_MS, "the held create did not reach the book");
      const rows = await waitForRows(driver, (r) => r.length === 1 && r[0].orderId !== String(orderId), "the one new order");
      await shootBothThemes(shoot, driver, "live-settled");
      book = await sim.openOrders(SYMBOL);
      assert.equal(book.length, 1, `simulator book: ${JSON.stringify(book)}`);
      assert.equal(Number(book[0].price), newPrice);
      assert.equal(String(book[0].orderId), rows[0].orderId);
      assert.equal((await sim.orderPosts()).length, 1, "nothing was posted again");
    });
  });
});
