// Trading from the desk on the real program, the real core and the stand-ins, reached by clicks
// from the launcher. Live (keys saved through the launcher's key dialog): a limit order placed
// from the order entry is on the simulator's book; its price modified with a thousands
// separator leaves exactly one order at the new price with the same quantity; a fill made by
// the simulator shows as a position on the desk (the time it took is reported); the desk's
// price follows the simulator's walk (the interval is reported); close-all leaves nothing
// open on the exchange or the desk; the six tracked symbols at the cloud (the unchecked ones
// traded before) are listed, the unchecked ones marked; on a hedge account a pair's row closes
// leg by leg, and a refused leg and a free close volume not posted again (or not known) are
// said, with the simulator holding what the desk says. Paper (no keys: the core trades paper): an order placed from the desk
// lands on the core's paper account, which is the only one the desk lists, and its cancel from
// the desk takes it off the core's account; a market buy fills there and shows in the trades
// tab with Export offered; the mobile panel's reversal and panic act on that account too; the
// chart follows the page's theme switch. Every step is shot in both themes at 1280x800 and
// 900x700, and at 900x700 nothing scrolls sideways.
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import {
  DEMO, WAIT_MS, applyTheme, byTestId, keepFailure, nextFrames, resizeWindow, screenshotter, shootBothThemes, startRig,
  waitForState, waitForTestId,
} from "../rig.mjs";
import { NO_SCREENS, click, hasLauncherScreens, type } from "../launcher.mjs";
import { controlToDesk, countRows, listOf, openTab } from "../desk.mjs";
import { exchangeSim, orderRows, toControl, toControlLive, waitForOutcome, waitForRows } from "../orders.mjs";

const SYMBOL = "BTCUSDT";

const SIZES = [[1280, 800], [900, 700]];
const figures = {};

/** The desk's figures in its own format (English): 71,500 with a thousands comma. */
const printed = (n) => n.toLocaleString("en-US", { maximumFractionDigits: 2 });

/** Both themes at both sizes; at 900x700 the page must not scroll sideways. */
async function shootSizes(shoot, driver, name) {
  for (const [width, height] of SIZES) {
    await resizeWindow(driver, width, height).catch(() => {});
    await shootBothThemes(shoot, driver, `${name}-${width}x${height}`);
    if (width === 900) {
      const over = await driver.executeScript(
        "const e = document.scrollingElement || document.documentElement; return e.scrollWidth - window.innerWidth;");
      assert.ok(over <= 0, `${name}: the page scrolls sideways by ${over} px at 900x700`);
    }
  }
  await driver.manage().window().setRect({ width: SIZES[0][0], height: SIZES[0][1] }).catch(() => {});
}

async function setSelect(driver, id, value) {
  await waitForTestId(driver, id);
  await driver.executeScript(`
    const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
    e.value = arguments[1]; e.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);
}

/** Answers yes to the desk's confirmation when it asks (shot first); true when it asked. */
async function yesIfAsked(driver, shoot, name) {
  // The desk decides on the click itself whether to ask: its answer is drawn by the next frames.
  await nextFrames(driver);
  if ((await driver.findElements(byTestId("confirm-yes"))).length === 0) return false;
  await shootBothThemes(shoot, driver, `${name}-confirm`);
  await click(driver, "confirm-yes");
  return true;
}

/** Sends a limit order from the desk's order entry; waits for its outcome. */
async function placeFromDesk(driver, shoot, { side, price, quantity }, name) {
  await type(driver, "order-entry-symbol", SYMBOL);
  await setSelect(driver, "order-entry-side", side);
  await setSelect(driver, "order-entry-type", "LIMIT");
  await type(driver, "order-entry-price", printed(price));
  await type(driver, "order-entry-quantity", String(quantity));
  await shootSizes(shoot, driver, `${name}-entry`);
  await click(driver, "order-entry-submit");
  await yesIfAsked(driver, shoot, name);
  return waitForOutcome(driver);
}

/**
 * The desk's own language control: the launcher left the page in its language (Turkish on a
 * fresh machine); the flow types figures as the English desk prints them.
 */
async function toEnglish(driver, shoot) {
  await shootSizes(shoot, driver, "desk-as-opened");
  await setSelect(driver, "desk-language", "en");
  await driver.wait(async () => /Open orders/.test(await driver.findElement(byTestId("tab-orders")).getText()), WAIT_MS,
    "the desk's language control did not turn the desk English");
}

/** Six tracked symbols at the cloud: three checked, three not. */
const CHECKED = ["BTCUSDT", "ETHUSDT", "BNBUSDT"];
const UNCHECKED = ["SOLUSDT", "XRPUSDT", "DOGEUSDT"];

/** The tracked-assets panel's rows now: symbol and whether it is marked unchecked. */
const assetRows = (driver) => driver.executeScript(`
  return Array.from(document.querySelectorAll('[data-testid="asset-row"]')).map((r) => ({
    symbol: r.getAttribute('data-symbol'), unchecked: !!r.querySelector('[data-testid="asset-unchecked"]'),
  }));`);

/** The brightness (0-255) of the chart's pane: its largest canvas, sampled near its corner. */
const chartBrightness = (driver) => driver.executeScript(`
  const canvases = Array.from(document.querySelectorAll('[data-testid="chart"] canvas'));
  const c = canvases.sort((a, b) => b.width * b.height - a.width * a.height)[0];
  if (!c) return null;
  const [r, g, b] = c.getContext('2d').getImageData(4, 4, 1, 1).data;
  return Math.round(0.299 * r + 0.587 * g + 0.114 * b);`);

/** What the core's paper account holds on one side of a symbol's position. */
async function coreHeld(program, symbol, side) {
  const list = listOf(await program.core("/api/positions"), "positions").filter((p) => p.symbol === symbol);
  return list.reduce((sum, p) => sum + Number((side === "LONG" ? p.long_qty ?? p.longQty : p.short_qty ?? p.shortQty) ?? 0), 0);
}

/** A command of the mobile panel, queued at the cloud for the desktop; answers its acknowledgement. */
async function panelCommand(rig, driver, cmd) {
  const cmdId = `e2e-${cmd.type}-${Date.now()}`;
  await rig.control(`/control/commands?deviceId=${DEMO.deviceId}&source=desktop`, { ...cmd, cmdId, timestamp: Date.now() });
  let acks = {};
  await driver.wait(async () => {
    acks = await rig.control(`/control/acks?deviceId=${DEMO.deviceId}`);
    return acks[cmdId] !== undefined;
  }, 2 * WAIT_MS, `the panel's ${cmd.type} was not acknowledged`);
  return acks[cmdId];
}

/** The bot paused from the control screen: its own orders would change what the flow counts. */
async function pauseBot(driver) {
  if ((await driver.findElements(byTestId("bot-pause"))).length) await click(driver, "bot-pause");
  await waitForState(driver, "bot-state", "PAUSED");
}

describe("trading from the desk", () => {
  let rig;
  let program;
  let sim;
  before(async () => {
    // The price walks once a second: the desk's price is timed against it; resting orders sit
    // far from it.
    rig = await startRig({ exchangeArgs: ["--walk-ms", "1000"] });
    sim = exchangeSim(rig);
  });
  after(async () => {
    writeFileSync(join(rig?.paths.output ?? ".", "desk-trading-figures.json"), `${JSON.stringify(figures, null, 2)}\n`);
    await rig?.stop();
  });
  // The rig waits for the earlier program's core to free its port. Each case starts on a
  // fresh account and a fresh request-weight window: an earlier case's orders and reads are
  // not counted against the next program's start-up.
  beforeEach(async () => {
    await sim.control("/control/reset-accounts", {});
    await sim.control("/control/reset-weight", {});
    program = await rig.openProgram();
  });
  // The rig's quit waits until the ended program has left the session bus.
  afterEach(async () => { await program?.quit(); program = undefined; });

  // Paper first: the live flow's keys stay with the account at the cloud for the rest of the run.
  it("paper: the core's paper account is the desk's; an order placed there is cancelled from the desk", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "desk-trading-paper");
    await keepFailure(driver, shoot, async () => {
      await toControl(driver, rig, shoot);
      await pauseBot(driver);
      await controlToDesk(driver);
      await waitForTestId(driver, "order-entry");
      await toEnglish(driver, shoot);

      // The chart follows the page's theme switch.
      await waitForState(driver, "chart", "ready");
      await applyTheme(driver, "light");
      await driver.wait(async () => (await chartBrightness(driver)) > 160, WAIT_MS, "the chart stayed dark in the light theme");
      await applyTheme(driver, "dark");
      await driver.wait(async () => (await chartBrightness(driver)) < 96, WAIT_MS, "the chart stayed light in the dark theme");
      await shootSizes(shoot, driver, "desk");

      const coreOrders = async () => listOf(await program.core("/api/orders"), "orders");
      const before = new Set((await coreOrders()).map((o) => String(o.orderId ?? o.order_id)));
      const market = await sim.price(SYMBOL);
      const price = Math.round(market * 0.5);
      const placed = await placeFromDesk(driver, shoot, { side: "BUY", price, quantity: 0.002 }, "place");
      await shootSizes(shoot, driver, "placed");
      assert.equal(placed.outcome, "done", `the paper order ended ${placed.outcome}: ${placed.text}`);
      const mine = (await coreOrders()).filter((o) => !before.has(String(o.orderId ?? o.order_id)));
      assert.equal(mine.length, 1, `the core's paper orders: ${JSON.stringify(await coreOrders())}`);
      assert.equal(Number(mine[0].price), price);
      const id = String(mine[0].orderId ?? mine[0].order_id);
      // The desk lists the core's account and nothing else.
      const all = await coreOrders();
      const shown = await waitForRows(driver, (r) => r.length === all.length && r.some((x) => x.orderId === id), "the core's paper orders");
      assert.deepEqual(shown.map((r) => r.orderId).sort(), all.map((o) => String(o.orderId ?? o.order_id)).sort());
      // Nothing of it reached the exchange.
      assert.deepEqual(await sim.openOrders(SYMBOL), []);

      const row = await driver.findElement({ css: `[data-testid="order-row"][data-order-id="${id}"]` });
      await (await row.findElement(byTestId("order-cancel"))).click();
      await waitForTestId(driver, "confirm-cancel");
      await shootSizes(shoot, driver, "cancel-confirm");
      await click(driver, "confirm-yes");
      const cancelled = await waitForOutcome(driver);
      await shootSizes(shoot, driver, "cancelled");
      assert.equal(cancelled.outcome, "done", `the cancel ended ${cancelled.outcome}: ${cancelled.text}`);
      assert.ok(!(await coreOrders()).some((o) => String(o.orderId ?? o.order_id) === id), "the core still holds the order");
      await waitForRows(driver, (r) => !r.some((x) => x.orderId === id), "without the cancelled order");
      const rowsNow = await orderRows(driver);
      assert.equal(rowsNow.length, (await coreOrders()).length);

      // A market buy from the desk fills on the core's paper account; the trades tab lists it
      // and Export is offered for it.
      await openTab(driver, "trades");
      const tradesBefore = await countRows(driver, "trade-row");
      await type(driver, "order-entry-symbol", SYMBOL);
      await setSelect(driver, "order-entry-side", "BUY");
      await setSelect(driver, "order-entry-type", "MARKET");
      await type(driver, "order-entry-quantity", "0.002");
      await shootSizes(shoot, driver, "market-entry");
      await click(driver, "order-entry-submit");
      await yesIfAsked(driver, shoot, "market");
      const bought = await waitForOutcome(driver);
      assert.equal(bought.outcome, "done", `the paper market order ended ${bought.outcome}: ${bought.text}`);
      assert.ok(Math.abs((await coreHeld(program, SYMBOL, "LONG")) - 0.002) < 1e-9, "the core's paper account holds no 0.002 long");
      await driver.wait(async () => (await countRows(driver, "trade-row")) > tradesBefore, WAIT_MS, "the trades tab does not list the fill");
      await driver.wait(async () => driver.findElement(byTestId("export-trades")).isEnabled(), WAIT_MS, "Export stays disabled with a trade listed");
      await shootSizes(shoot, driver, "trades");
      assert.deepEqual(await sim.openOrders(SYMBOL), []);

      // The mobile panel's position commands, carried out by the desktop, act on the same
      // account: a reversal (one sell of 0.004 against the 0.002 long) to a 0.002 short, then a
      // panic that closes it.
      const reversed = await panelCommand(rig, driver, { type: "reversePositionByPwa", symbol: SYMBOL, targetSide: "SHORT", orderQty: 0.004 });
      assert.equal(reversed.ok, true, JSON.stringify(reversed));
      await driver.wait(async () => (await coreHeld(program, SYMBOL, "LONG")) === 0
        && Math.abs((await coreHeld(program, SYMBOL, "SHORT")) - 0.002) < 1e-9, WAIT_MS, "the reversal did not leave a 0.002 short");
      await openTab(driver, "positions");
      await driver.wait(async () => (await countRows(driver, "position-row")) === 1, WAIT_MS, "the desk does not list the short");
      await shootSizes(shoot, driver, "reversed");
      const panic = await panelCommand(rig, driver, { type: "panicClosePositions" });
      assert.equal(panic.ok, true, JSON.stringify(panic));
      await driver.wait(async () => (await coreHeld(program, SYMBOL, "LONG")) + (await coreHeld(program, SYMBOL, "SHORT")) === 0, WAIT_MS,
        "the panic left a position on the core's paper account");
      await driver.wait(async () => (await countRows(driver, "position-row")) === 0, WAIT_MS, "the desk still lists a position");
      assert.deepEqual(await sim.openOrders(SYMBOL), []);
    });
  });
  it("live: place, modify with a thousands separator, a fill on the desk, prices as they move, a cancel, close all", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "desk-trading-live");
    await keepFailure(driver, shoot, async () => {
      await toControlLive(driver, rig, sim, shoot);
      await pauseBot(driver);
      await controlToDesk(driver);
      await waitForTestId(driver, "order-entry");
      await toEnglish(driver, shoot);

      await shootSizes(shoot, driver, "desk");

      // 1. A limit buy far under the market, typed as the desk prints figures.
      const market = await sim.price(SYMBOL);
      const price = Math.round(market * 0.5);
      const quantity = 0.002;
      const placed = await placeFromDesk(driver, shoot, { side: "BUY", price, quantity }, "place");
      await shootSizes(shoot, driver, "placed");
      assert.equal(placed.outcome, "done", `the order ended ${placed.outcome}: ${placed.text}`);
      let book = await sim.openOrders(SYMBOL);
      if (book.length !== 1) {
        const page = await driver.executeScript(
          "return { paper: localStorage.getItem('paper_trading_mode'), core: window.__coreProxyActive, log: [...document.querySelectorAll('[data-testid=log-row]')].map((r) => r.innerText).slice(0, 12) };");
        console.log(`page: ${JSON.stringify(page)}; all simulator orders: ${JSON.stringify(await sim.control("/control/orders"))}`);
      }
      assert.equal(book.length, 1, `simulator book: ${JSON.stringify(book)}`);
      assert.equal(Number(book[0].price), price);
      assert.equal(Number(book[0].origQty), quantity);
      const first = String(book[0].orderId);
      await waitForRows(driver, (rows) => rows.some((r) => r.orderId === first), `showing order ${first}`);

      // 2. Its price modified with a thousands separator: exactly one order, new price, same quantity.
      const newPrice = price + 1000;
      await openTab(driver, "orders");
      const button = await driver.wait(async () => {
        const rows = await driver.findElements({ css: `[data-testid="order-row"][data-order-id="${first}"]` });
        const found = rows.length ? await rows[0].findElements(byTestId("order-modify")) : [];
        return found.length ? found[0] : false;
      }, WAIT_MS, `no modify button on order ${first}`);
      await button.click();
      await type(driver, "order-modify-price", printed(newPrice));
      await type(driver, "order-modify-quantity", String(quantity));
      await shootSizes(shoot, driver, "modify-form");
      await click(driver, "order-modify-submit");
      await yesIfAsked(driver, shoot, "modify");
      const modified = await waitForOutcome(driver);
      await shootSizes(shoot, driver, "modified");
      assert.equal(modified.outcome, "done", `the modify ended ${modified.outcome}: ${modified.text}`);
      book = await sim.openOrders(SYMBOL);
      assert.equal(book.length, 1, `simulator book: ${JSON.stringify(book)}`);
      assert.equal(Number(book[0].price), newPrice);
      assert.equal(Number(book[0].origQty), quantity);
      const second = String(book[0].orderId);
      const rows = await waitForRows(driver, (r) => r.length === 1 && r[0].orderId === second, "the one replaced order");
      assert.match(rows[0].cells.join(" "), new RegExp(printed(newPrice).replace(/,/g, ",")));

      // 3. The simulator fills it: the position shows on the desk; how long it took is reported.
      await openTab(driver, "positions");
      const filledAt = Date.now();
      await sim.control("/control/fill", { orderId: Number(second) });
      await driver.wait(async () => (await countRows(driver, "position-row")) >= 1, WAIT_MS, "the fill did not reach the desk");
      figures.fillToDeskMs = Date.now() - filledAt;
      console.log(`fill to desk: ${figures.fillToDeskMs} ms`);
      await shootSizes(shoot, driver, "position");
      const positions = (await sim.control("/control/positions")).filter((p) => Number(p.positionAmt ?? p.amount) !== 0);
      assert.equal(positions.length, 1, `simulator positions: ${JSON.stringify(positions)}`);

      // 4. The desk's BTC price follows the simulator's walk: the interval between changes.
      const seen = [];
      let last = "";
      const until = Date.now() + 12_000;
      while (Date.now() < until) {
        const text = await driver.executeScript(
          "const f = [...document.querySelectorAll('.desk-figure')].find((e) => /BTC/.test(e.textContent)); return f ? f.textContent : '';");
        if (text !== last) { seen.push(Date.now()); last = text; }
        await driver.sleep(100);
      }
      const gaps = seen.slice(1).map((x, i) => x - seen[i]).sort((a, b) => a - b);
      figures.priceUpdateMedianMs = gaps.length ? gaps[Math.floor(gaps.length / 2)] : null;
      figures.priceUpdates = gaps.length;
      console.log(`desk price changes: ${gaps.length} in 12 s, median interval ${figures.priceUpdateMedianMs} ms`);
      const [deskPrice, simPrice] = [Number(String(last).replace(/[^\d.]/g, "")), await sim.price(SYMBOL)];
      figures.priceGapToSimulator = Math.abs(deskPrice - simPrice);

      // 5. A resting order cancelled from the desk: the program's cancel reaches the exchange,
      // which holds it no more.
      await sim.control("/control/order", { symbol: SYMBOL, side: "SELL", type: "LIMIT", price: Math.round(market * 1.7), origQty: 0.002 });
      await openTab(driver, "orders");
      const resting = await waitForRows(driver, (r) => r.length === 1, "the resting sell to cancel");
      const restingId = resting[0].orderId;
      const restingRow = await driver.findElement({ css: `[data-testid="order-row"][data-order-id="${restingId}"]` });
      await (await restingRow.findElement(byTestId("order-cancel"))).click();
      await waitForTestId(driver, "confirm-cancel");
      await click(driver, "confirm-yes");
      const liveCancel = await waitForOutcome(driver);
      await shootSizes(shoot, driver, "live-cancelled");
      assert.equal(liveCancel.outcome, "done", `the live cancel ended ${liveCancel.outcome}: ${liveCancel.text}`);
      assert.deepEqual(await sim.openOrders(SYMBOL), [], "the exchange still holds the cancelled order");
      await waitForRows(driver, (r) => r.length === 0, "without the cancelled order");

      // 6. Close all: confirmed, then nothing open on the exchange or the desk.
      await sim.control("/control/order", { symbol: SYMBOL, side: "SELL", type: "LIMIT", price: Math.round(market * 1.6), origQty: 0.003 });
      await openTab(driver, "orders");
      await driver.wait(async () => (await countRows(driver, "order-row")) === 1, WAIT_MS, "the desk does not list the resting sell");
      await click(driver, "desk-panic");
      await waitForTestId(driver, "confirm-panic");
      await shootSizes(shoot, driver, "panic-confirm");
      const panicAt = Date.now();
      await click(driver, "confirm-yes");
      const panic = await waitForOutcome(driver);
      figures.panicToDeskMs = Date.now() - panicAt;
      await shootSizes(shoot, driver, "panic-done");
      assert.equal(panic.outcome, "done", `close-all ended ${panic.outcome}: ${panic.text}`);
      assert.deepEqual(await sim.openOrders(SYMBOL), []);
      const left = (await sim.control("/control/positions")).filter((p) => Number(p.positionAmt ?? p.amount) !== 0);
      assert.deepEqual(left, [], `simulator positions after close-all: ${JSON.stringify(left)}`);
      await driver.wait(async () => (await countRows(driver, "order-row")) === 0, WAIT_MS, "the desk still lists orders");
      await openTab(driver, "positions");
      await driver.wait(async () => (await countRows(driver, "position-row")) === 0, WAIT_MS, "the desk still lists positions");

      // The event log keeps what happened, in full.
      await openTab(driver, "log");
      assert.ok((await countRows(driver, "log-row")) > 0, "the event log is empty");
      await shootSizes(shoot, driver, "event-log");
    });
  });


  // The desk's close on a hedge account, reached as a user does: one row for the long and the
  // short of one symbol, whose close asks for each leg (LONG, then SHORT) and closes both; a
  // leg the exchange refuses leaves the pair open and says so; a close whose cancelled close
  // orders had more volume than the position says which part of it is not back on the book, or
  // that whether it is back is not known when its re-post has no answer.
  it("live: a hedge pair closes leg by leg; a refused leg, a free volume not posted again and one not known are said", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "desk-trading-close");
    const held = async (symbol) => (await sim.control("/control/positions"))
      .filter((p) => p.symbol === symbol && Number(p.positionAmt ?? p.amount) !== 0)
      .map((p) => [p.positionSide, Math.abs(Number(p.positionAmt ?? p.amount))]).sort();
    const closeRow = async (symbol) => {
      await openTab(driver, "positions");
      const button = await driver.wait(async () => {
        const rows = await driver.findElements({ css: `[data-testid="position-row"][data-symbol="${symbol}"]` });
        const found = rows.length ? await rows[0].findElements(byTestId("position-close")) : [];
        return found.length && (await found[0].isEnabled()) ? found[0] : false;
      }, WAIT_MS, `no close button on the ${symbol} position`);
      await button.click();
      await waitForTestId(driver, "confirm-close");
      return driver.executeScript(
        "return Array.from(document.querySelectorAll('[data-testid=\"confirm-close\"] p')).map((p) => p.innerText.trim());");
    };
    // The order creates pass in turn: a real answer a moment late, then the fault given.
    const onOrderPosts = async (...faults) => {
      for (const f of faults) await sim.control("/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, ...f });
    };
    const pass = { kind: "delay", delayMs: 1 };
    await sim.control("/control/hedge-mode", { dualSidePosition: true });
    try {
      const btc = await sim.price(SYMBOL);
      await sim.control("/control/position", { symbol: SYMBOL, positionSide: "LONG", amount: 0.003, entryPrice: btc });
      await sim.control("/control/position", { symbol: SYMBOL, positionSide: "SHORT", amount: -0.002, entryPrice: btc });
      // 100 DOGE long under a resting close (sell) of 110: the close frees 10, worth under the
      // exchange's least order value of 5 USDT at that price.
      const doge = await sim.price("DOGEUSDT");
      await sim.control("/control/position", { symbol: "DOGEUSDT", positionSide: "LONG", amount: 100, entryPrice: doge });
      // 0.01 ETH long under a resting close of 0.03: the close frees 0.02.
      const eth = await sim.price("ETHUSDT");
      await sim.control("/control/position", { symbol: "ETHUSDT", positionSide: "LONG", amount: 0.01, entryPrice: eth });
      await keepFailure(driver, shoot, async () => {
        await toControlLive(driver, rig, sim, shoot);
        // With positions open the pause asks first: paused anyway (the flow closes them itself).
        await click(driver, "bot-pause");
        await waitForTestId(driver, "dialog-open-positions");
        await shootSizes(shoot, driver, "pause-with-positions");
        await click(driver, "positions-anyway");
        await waitForState(driver, "bot-state", "PAUSED");
        await controlToDesk(driver);
        await waitForTestId(driver, "order-entry");
        await toEnglish(driver, shoot);
        // The resting close order only now: the running bot would have re-priced it.
        await sim.control("/control/order", { symbol: "DOGEUSDT", side: "SELL", type: "LIMIT", positionSide: "LONG",
          price: Number((doge * 1.3).toFixed(5)), origQty: 110 });
        await sim.control("/control/order", { symbol: "ETHUSDT", side: "SELL", type: "LIMIT", positionSide: "LONG",
          price: Number((eth * 1.3).toFixed(2)), origQty: 0.03 });
        await openTab(driver, "orders");
        await waitForRows(driver, (r) => r.length === 2, "the resting DOGEUSDT and ETHUSDT close orders");
        await openTab(driver, "positions");
        await driver.wait(async () => (await driver.findElements({ css: `[data-testid="position-row"][data-symbol="DOGEUSDT"]` })).length === 1
          && (await driver.findElements({ css: `[data-testid="position-row"][data-symbol="${SYMBOL}"]` })).length === 1, WAIT_MS,
        "the desk does not list the BTCUSDT pair on one row and the DOGEUSDT long");
        await shootSizes(shoot, driver, "hedge-positions");

        // 1. The exchange refuses the long leg's close: nothing of the pair is closed, and the
        // desk says which leg was refused and that the other was not sent.
        await onOrderPosts({ status: 400, code: -2019, msg: "Margin is insufficient." });
        let lines = await closeRow(SYMBOL);
        assert.deepEqual(lines, ["BTCUSDT LONG: 0.003 will be closed.", "BTCUSDT SHORT: 0.002 will be closed."]);
        await shootSizes(shoot, driver, "pair-close-confirm");
        await click(driver, "confirm-yes");
        const refused = await waitForOutcome(driver);
        await shootSizes(shoot, driver, "pair-close-refused");
        assert.equal(refused.outcome, "failed", `the refused close ended ${refused.outcome}: ${refused.text}`);
        assert.match(refused.text, /BTCUSDT LONG not closed: .* BTCUSDT SHORT: nothing was sent\./);
        assert.deepEqual(await held(SYMBOL), [["LONG", 0.003], ["SHORT", 0.002]]);
        assert.deepEqual(await sim.openOrders(SYMBOL), []);

        // 2. Again with nothing refused: both legs closed, each said.
        await sim.control("/control/clear-faults", {});
        lines = await closeRow(SYMBOL);
        assert.equal(lines.length, 2);
        await click(driver, "confirm-yes");
        const closed = await waitForOutcome(driver);
        await shootSizes(shoot, driver, "pair-closed");
        assert.equal(closed.outcome, "done", `the pair's close ended ${closed.outcome}: ${closed.text}`);
        assert.match(closed.text, /LONG[^]*SHORT/);
        assert.deepEqual(await held(SYMBOL), []);
        assert.deepEqual(await sim.openOrders(SYMBOL), []);

        // 3. The DOGE long closed, but the 10 freed from the cancelled close order are refused
        // again: the desk says the position is closed and the 10 are not back.
        await onOrderPosts(pass, { status: 400, code: -4164, msg: "Order's notional must be no smaller than 5 (unless you choose reduce only)." });
        lines = await closeRow("DOGEUSDT");
        assert.deepEqual(lines, ["DOGEUSDT LONG: 100 will be closed."]);
        await shootSizes(shoot, driver, "free-close-confirm");
        await click(driver, "confirm-yes");
        const free = await waitForOutcome(driver);
        await shootSizes(shoot, driver, "free-not-posted");
        assert.equal(free.outcome, "failed", `the close ended ${free.outcome}: ${free.text}`);
        assert.match(free.text, /DOGEUSDT LONG 100 closed, but the free 10 Sell at/);
        assert.deepEqual(await held("DOGEUSDT"), []);
        assert.deepEqual(await sim.openOrders("DOGEUSDT"), [], "an order was left on the book");

        // 4. The ETH long closed, but the re-post of the 0.02 freed has no answer: the exchange
        // holds it at its gateway. The desk says the position is closed and that the 0.02 may
        // or may not be back, to be checked.
        await onOrderPosts(pass, { holdMs: 3_600_000 });
        lines = await closeRow("ETHUSDT");
        assert.deepEqual(lines, ["ETHUSDT LONG: 0.01 will be closed."]);
        await click(driver, "confirm-yes");
        const unknown = await waitForOutcome(driver, 4 * WAIT_MS);
        await shootSizes(shoot, driver, "free-unknown");
        assert.equal(unknown.outcome, "unknown", `the close ended ${unknown.outcome}: ${unknown.text}`);
        assert.match(unknown.text, /ETHUSDT LONG 0\.01 closed; whether the free 0\.02 Sell at .* was posted again is not known yet/);
        assert.deepEqual(await held("ETHUSDT"), []);
        // The re-post reached the exchange and waits at its gateway, not yet on the book.
        const reposts = (await sim.orderPosts()).map((r) => new URLSearchParams(`${r.query ?? ""}&${r.body ?? ""}`))
          .filter((q) => q.get("symbol") === "ETHUSDT" && q.get("type") === "LIMIT");
        assert.deepEqual(reposts.map((q) => [q.get("side"), Number(q.get("quantity"))]), [["SELL", 0.02]]);
        assert.deepEqual(await sim.openOrders("ETHUSDT"), []);
      });
    } finally {
      await sim.control("/control/clear-faults", {}).catch(() => {});
      await sim.control("/control/reset-accounts", {}).catch(() => {});
      await sim.control("/control/hedge-mode", { dualSidePosition: false }).catch(() => {});
    }
  });

  // Last: the bot trades checked symbols from the core's start until it is paused, and the
  // flows above count every order on the book.
  it("live: every tracked symbol at the cloud is listed, the unchecked ones marked", async (t) => {
    const { driver } = program;
    if (!(await hasLauncherScreens(driver))) return t.skip(NO_SCREENS);
    const shoot = screenshotter(rig.paths.output, "desk-trading-tracked");
    await keepFailure(driver, shoot, async () => {
      // Six tracked symbols at the cloud, three of them unchecked: symbols the user traded
      // without tracking them (the core keeps an unchecked symbol only while it has trades).
      await rig.control(`/control/assets?userCode=${DEMO.userCode}`, {
        checked: { futures: CHECKED, spot: [] }, nonchecked: { futures: UNCHECKED, spot: [] }, traded: { futures: [], spot: [] },
      });
      for (const symbol of UNCHECKED) {
        await sim.control("/control/trade", { symbol, side: "BUY", price: await sim.price(symbol), qty: 10, time: Date.now() - 86_400_000 });
      }
      await toControlLive(driver, rig, sim, shoot);
      await pauseBot(driver);
      await controlToDesk(driver);
      await waitForTestId(driver, "order-entry");
      await toEnglish(driver, shoot);
      let assets = [];
      await driver.wait(async () => (assets = await assetRows(driver)).length >= CHECKED.length + UNCHECKED.length, WAIT_MS,
        () => `the desk lists ${JSON.stringify(assets)} of the six tracked symbols`);
      assert.deepEqual(assets.map((r) => r.symbol).sort(), [...CHECKED, ...UNCHECKED].sort());
      assert.deepEqual(assets.filter((r) => r.unchecked).map((r) => r.symbol).sort(), [...UNCHECKED].sort());
      await shootSizes(shoot, driver, "tracked");
    });
  });
});
