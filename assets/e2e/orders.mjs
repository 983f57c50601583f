// Steps of the desk's own order flows: the exchange simulator's control routes, the way from
// the launcher's control screen to the desk, and the desk's order controls (test hooks
// order-row, order-modify*, order-outcome).

import { By } from "selenium-webdriver";

import { WAIT_MS, byTestId, fetchWithBundle, shootBothThemes, waitForTestId } from "./rig.mjs";
import { chooseLocal, click, signInDemo, startupPasses, toSignin, type } from "./launcher.mjs";

/** The simulator's address, demo keys and control token, read from what it printed at start. */
export function exchangeSim(rig) {
  const value = (label) => {
    const line = rig.exchangeText.split("\n").find((l) => l.trim().startsWith(label));
    if (!line) throw new Error(`the exchange simulator printed no "${label}"`);
    return line.slice(line.indexOf(label) + label.length).trim();
  };
  const rest = value("REST (fapi, api, sapi):");
  const token = value("control token:");
  const sim = {
    rest,
    apiKey: value("API key:"),
    secretKey: value("secret key:"),
    /** GET (no body) or POST one of the simulator's control routes; the answer as JSON. */
    control: async (route, body) => {
      const headers = { "X-Control-Token": token, "Content-Type": "application/json" };
      const init = body === undefined ? { headers } : { method: "POST", headers, body: JSON.stringify(body) };
      const answer = await fetchWithBundle(`${rest}${route}`, init, rig.caBundle);
      if (answer.status >= 300) throw new Error(`exchange control ${route}: ${answer.status} ${answer.text}`);
      return answer.text ? JSON.parse(answer.text) : null;
    },
    /** The order creates (POST /fapi/v1/order) the simulator's gateway has received. */
    orderPosts: async () =>
      (await sim.control("/control/requests?path=/fapi/v1/order")).filter((r) => r.method === "POST"),
    /** The open orders of a symbol on the simulator's book. */
    openOrders: (symbol) => sim.control(`/control/orders?symbol=${encodeURIComponent(symbol)}&open=true`),
    /** The last price of a futures symbol, as the simulator's public ticker gives it. */
    price: async (symbol) => {
      const answer = await fetchWithBundle(`${rest}/fapi/v1/ticker/price?symbol=${encodeURIComponent(symbol)}`, {}, rig.caBundle);
      const p = Number(JSON.parse(answer.text).price);
      if (!(p > 0)) throw new Error(`no ${symbol} price on the simulator: ${answer.text}`);
      return p;
    },
  };
  return sim;
}

/** From the program's first page to the launcher's control screen with the local core running. */
export async function toControl(driver, rig, shoot) {
  await toSignin(driver, shoot);
  await signInDemo(driver, rig, shoot);
  await chooseLocal(driver, shoot);
  await startupPasses(driver, shoot);
}

/** From the control screen to the desk by its button (open-desk); waits for the desk's orders table. */
export async function openDesk(driver) {
  await click(driver, "open-desk");
  await driver.wait(async () => /index\.html/.test(await driver.getCurrentUrl()), WAIT_MS,
    "open-desk did not load the main interface");
  await waitForTestId(driver, "view-desk");
  await click(driver, "tab-orders");
  await waitForTestId(driver, "view-orders");
}

/** The desk's order rows now: id and the cells' texts. */
export async function orderRows(driver) {
  return driver.executeScript(`
    return Array.from(document.querySelectorAll('[data-testid="order-row"]')).map((r) => ({
      orderId: r.getAttribute('data-order-id'),
      cells: Array.from(r.querySelectorAll('td')).map((c) => c.innerText.trim()),
    }));`);
}

/** Waits until the desk's order rows pass the check; returns them. */
export async function waitForRows(driver, check, what, timeout = WAIT_MS) {
  let rows = [];
  await driver.wait(async () => {
    rows = await orderRows(driver);
    return check(rows);
  }, timeout, `the desk's orders did not become ${what}`).catch((error) => {
    error.message = `${error.message} (rows: ${JSON.stringify(rows)})`;
    throw error;
  });
  return rows;
}

/** The outcome the desk's order controls show now (data-outcome), or null. */
export async function outcome(driver) {
  return driver.executeScript(`
    const e = document.querySelector('[data-testid="order-outcome"]');
    return e ? { outcome: e.getAttribute('data-outcome'), text: e.innerText.trim() } : null;`);
}

/** Waits until the outcome is settled (not "working"); returns it. */
export async function waitForOutcome(driver, timeout = 2 * WAIT_MS) {
  let last = null;
  await driver.wait(async () => {
    last = await outcome(driver);
    return last !== null && last.outcome !== "working";
  }, timeout, "the order action did not end");
  return last;
}

/**
 * Opens the modify form on the row of this order, types the new price and quantity, shoots
 * the form in both themes and sends it.
 */
export async function modifyFromDesk(driver, shoot, orderId, price, quantity, name) {
  const button = await driver.wait(async () => {
    const rows = await driver.findElements(By.css(`[data-testid="order-row"][data-order-id="${orderId}"]`));
    if (rows.length === 0) return false;
    const found = await rows[0].findElements(byTestId("order-modify"));
    return found.length && (await found[0].isEnabled()) ? found[0] : false;
  }, WAIT_MS, `no modify button on order ${orderId}`);
  await button.click();
  await waitForTestId(driver, "order-modify-price");
  await type(driver, "order-modify-price", String(price));
  await type(driver, "order-modify-quantity", String(quantity));
  await shootBothThemes(shoot, driver, name);
  await click(driver, "order-modify-submit");
}
