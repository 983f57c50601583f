// Steps of the desk's own order flows: the exchange simulator's control routes, the way from
// the launcher's control screen to the desk, and the desk's order controls (test hooks
// order-row, order-modify*, order-outcome).

import { By } from "selenium-webdriver";

import { DEMO, WAIT_MS, byTestId, fetchWithBundle, nextFrames, shootBothThemes, waitForTestId } from "./rig.mjs";
import { dialogGone } from "./account_dialogs.mjs";
import { controlToDesk } from "./desk.mjs";
import { chooseLocal, click, signInDemo, startupPasses, toSignin, type, waitForScreen } from "./launcher.mjs";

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

/**
 * From the control screen to the desk by its button (open-desk), in English by the desk's own
 * language control (the flows type figures as the English desk prints them); waits for the
 * desk's orders table.
 */
export async function openDesk(driver) {
  await controlToDesk(driver);
  await waitForTestId(driver, "desk-language");
  await driver.executeScript(`
    const e = document.querySelector('[data-testid="desk-language"]');
    e.value = "en"; e.dispatchEvent(new Event('change', { bubbles: true }));`);
  await driver.wait(async () => /Open orders/.test(await driver.findElement(byTestId("tab-orders")).getText()), WAIT_MS,
    "the desk's language control did not turn the desk English");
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
 * Opens the modify form on the row of this order, types the new price (with its thousands
 * separator) and quantity, shoots the form in both themes and sends it; a confirmation the desk
 * asks for is answered yes.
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
  // As the English desk prints it: "32,600" with its thousands comma.
  await type(driver, "order-modify-price", price.toLocaleString("en-US", { maximumFractionDigits: 8 }));
  await type(driver, "order-modify-quantity", String(quantity));
  await shootBothThemes(shoot, driver, name);
  await click(driver, "order-modify-submit");
  // The desk decides on the click itself whether to ask: its answer is drawn by the next frames.
  await nextFrames(driver);
  if ((await driver.findElements(byTestId("confirm-modify"))).length) {
    await shootBothThemes(shoot, driver, `${name}-confirm`);
    await click(driver, "confirm-yes");
  }
}

/** The keys of the simulator saved through the launcher's key dialog (from the sign-in form). */
export async function saveKeysByDialog(driver, rig, sim, shoot) {
  await type(driver, "signin-user", DEMO.userCode);
  await click(driver, "signin-settings");
  await waitForTestId(driver, "prompt-password");
  await type(driver, "prompt-password", rig.password);
  await waitForTestId(driver, "keys-tab-form");
  // A fresh account starts in paper mode: the key fields show once it is switched off. The
  // dialog renders again when the account's record arrives, so the switch is tried until the
  // fields are there.
  await driver.wait(async () => {
    if ((await driver.findElements(byTestId("keys-api-key"))).length) return true;
    try {
      const box = await driver.findElements(byTestId("keys-paper"));
      if (box.length && (await box[0].isSelected()) && (await box[0].isEnabled())) await box[0].click();
    } catch (error) {
      if (error?.name !== "StaleElementReferenceError") throw error;
    }
    await driver.sleep(300);
    return false;
  }, WAIT_MS, "the key fields did not show after switching paper mode off");
  await type(driver, "keys-api-key", sim.apiKey);
  await type(driver, "keys-secret-key", sim.secretKey);
  await click(driver, "keys-save");
  // Saved keys close the dialog and the sign-in goes on with the password given; a refusal
  // stays in the dialog with its message.
  await driver.wait(async () => (await driver.findElements(byTestId("dialog-api-keys"))).length === 0
    || (await driver.findElements(byTestId("keys-message"))).length > 0, WAIT_MS, "the key dialog neither closed nor answered");
  // Saved keys show their message a moment (1.2 s) and the dialog closes itself; one that
  // stays (a refusal, or a machine too slow for that moment) is shot and closed by hand.
  await driver.wait(async () => (await driver.findElements(byTestId("dialog-api-keys"))).length === 0, 5_000)
    .catch(() => {});
  const open = await driver.findElements(byTestId("keys-close"));
  if (open.length) {
    await shootBothThemes(shoot, driver, "keys-saved");
    await open[0].click().catch(() => {});
    await dialogGone(driver, "api-keys");
  }
}

/**
 * From the program's first page to the control screen as a user with exchange keys: the keys
 * saved through the launcher's key dialog from the sign-in form, then the sign-in, this
 * machine and the start-up.
 */
export async function toControlLive(driver, rig, sim, shoot) {
  await toSignin(driver, shoot);
  await saveKeysByDialog(driver, rig, sim, shoot);
  // Saved keys sign in with the password given, and the screen moves on by itself; typing
  // into the form meanwhile would race that sign-in, so the form is used only if it stays.
  let screen = await waitForScreen(driver, ["signin", "platform", "startup", "control"]);
  if (screen === "signin") {
    screen = await waitForScreen(driver, ["platform", "startup", "control"]).catch(() => "signin");
  }
  if (screen === "signin") await signInDemo(driver, rig, shoot);
  if (screen === "signin" || screen === "platform") await chooseLocal(driver, shoot);
  await startupPasses(driver, shoot);
}
