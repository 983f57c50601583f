// Steps of the main interface that the desk flow and the desk benchmarks take: seeding the
// exchange simulator's account through its control routes, the way from the launcher's
// hand-over to the desk, and the desk's counts read in one go.

import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { request } from "node:https";

import { WAIT_MS, byTestId, startRig, waitForTestId } from "./rig.mjs";
import { click, chooseLocal, signInDemo, startupPasses, toSignin } from "./launcher.mjs";

/**
 * The rig with the exchange simulator's control routes reachable: the simulator gets a control
 * token of ours, and `rig.exchange(route, body)` calls them (POST with a body, else GET).
 */
export async function startDeskRig(opts = {}) {
  const token = randomBytes(16).toString("hex");
  const rig = await startRig({ ...opts, exchangeArgs: ["--control-token", token, ...(opts.exchangeArgs ?? [])] });
  const host = rig.standInEnv.QUORVEL_BINANCE_FUTURES_REST_HOST;
  if (!host) {
    await rig.stop();
    throw new Error("e2e desk: the exchange simulator printed no QUORVEL_BINANCE_FUTURES_REST_HOST");
  }
  const ca = readFileSync(rig.caBundle);
  rig.exchange = (route, body) => new Promise((resolveAnswer, reject) => {
    const headers = { "X-Control-Token": token, "Content-Type": "application/json" };
    const req = request(`https://${host}${route}`, { method: body === undefined ? "GET" : "POST", headers, ca }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => { text += c; });
      res.on("end", () => {
        if (res.statusCode >= 300) reject(new Error(`exchange control ${route}: ${res.statusCode} ${text}`));
        else resolveAnswer(text ? JSON.parse(text) : null);
      });
    });
    req.on("error", reject);
    req.setTimeout(15_000, () => req.destroy(new Error(`exchange control ${route}: no answer in 15 s`)));
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
  return rig;
}

/** The simulator's futures price of a symbol. */
export async function price(rig, symbol) {
  const answer = await rig.exchange(`/control/price?symbol=${symbol}&market=futures`);
  const p = Number(answer?.price ?? answer);
  if (!(p > 0)) throw new Error(`e2e desk: no price for ${symbol}: ${JSON.stringify(answer)}`);
  return p;
}

/** POST to the core's local API, as the program reaches it; the answer as JSON (or text). */
export async function corePost(program, rig, route, body) {
  const r = await fetch(`http://127.0.0.1:${program.corePort}${route}`, {
    method: "POST",
    headers: { "X-Core-Secret": rig.ipcSecret, "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(10_000),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`core ${route}: ${r.status} ${text}`);
  try { return JSON.parse(text); } catch { return text; }
}

/**
 * Orders and positions on the account the core trades (the paper account of a fresh user),
 * through the core's own command route: limit orders far from the price stay open, a buy
 * above the price fills at once into a position. Waits until the core lists them.
 */
export async function seedAccount(program, rig, { orders = [["BTCUSDT", "BUY", 0.5], ["BTCUSDT", "SELL", 1.5], ["ETHUSDT", "BUY", 0.5]],
  fills = [["BTCUSDT", "BUY", 1.05], ["ETHUSDT", "SELL", 0.95]] } = {}) {
  let n = 0;
  for (const [symbol, side, at] of [...orders, ...fills]) {
    const p = await price(rig, symbol);
    n += 1;
    await corePost(program, rig, "/api/command", {
      cmd: "createOrder", cmdId: `seed-${Date.now()}-${n}`, timestamp: Date.now(),
      payload: { symbol, side, quantity: symbol === "BTCUSDT" ? 0.01 : 0.2, price: Number((p * at).toFixed(1)) },
    });
  }
  let have = { orders: 0, positions: 0 };
  await program.driver.wait(async () => {
    have = {
      orders: listOf(await program.core("/api/orders"), "orders").length,
      positions: openPositions(await program.core("/api/positions")).length,
    };
    return have.orders >= orders.length && have.positions >= fills.length;
  }, WAIT_MS, () => `the core holds ${JSON.stringify(have)} after the seeding`);
  return { orders: orders.length, positions: fills.length };
}

/** From a fresh program to the launcher's control screen with the local core running. */
export async function toControl(program, rig, shoot) {
  const { driver } = program;
  await toSignin(driver, shoot);
  await signInDemo(driver, rig, shoot);
  await chooseLocal(driver, shoot);
  await startupPasses(driver, shoot);
}

/** The launcher's hand-over: the window loads the main interface, which opens on the hub. */
export async function handOver(driver) {
  await click(driver, "open-main");
  await driver.wait(async () => /index\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
    "the hand-over did not load the main interface");
}

/**
 * The launcher's way into the desktop trading view: `open-desk` on the control screen, where
 * the desktop takes the control and the window loads the desk.
 */
export async function controlToDesk(driver) {
  // The control screen restores its device id a moment after it shows; the hand-over needs it.
  await driver.wait(async () => /^[A-Z0-9]{6}$/.test((await driver.findElement(byTestId("device-id")).getText()).trim()), WAIT_MS,
    "the control screen shows no device id");
  await click(driver, "open-desk");
  await driver.wait(async () => /index\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
    "open-desk did not load the main interface");
  try {
    return await waitForTestId(driver, "view-desk");
  } catch (error) {
    error.message = `${error.message} (at ${await driver.getCurrentUrl()})`;
    throw error;
  }
}

/** From the hub back to the launcher's control screen (the hub's back button), then to the desk. */
export async function hubToDesk(driver) {
  await click(driver, "hub-back");
  await driver.wait(async () => /launcher\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
    "the hub's back button did not return to the launcher");
  await waitForTestId(driver, "screen-control");
  return controlToDesk(driver);
}

/** Rows of one of the desk's tables shown now (0 while it loads or is empty). */
export const countRows = (driver, id) =>
  driver.executeScript("return document.querySelectorAll('[data-testid=\"' + arguments[0] + '\"]').length;", id);

/** The list a core route answers, whether bare or under a key. */
export function listOf(answer, key) {
  if (Array.isArray(answer)) return answer;
  for (const k of [key, "data", "items"]) if (Array.isArray(answer?.[k])) return answer[k];
  throw new Error(`e2e desk: no list in the core's answer: ${JSON.stringify(answer).slice(0, 300)}`);
}

/** The positions a core answer lists as open (a zero amount is no position). */
export const openPositions = (answer) => listOf(answer, "positions")
  .filter((p) => Number(p.positionAmt ?? p.quantity ?? p.amount ?? 1) !== 0);

/** Opens one of the desk's tabs and waits for its table's frame. */
export async function openTab(driver, name) {
  await click(driver, `tab-${name}`);
  await waitForTestId(driver, `view-${name}`);
}

export { byTestId };
