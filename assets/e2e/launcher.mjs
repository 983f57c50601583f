// Steps of the launcher that several flows take, written against the launcher's test hooks
// (data-testid, data-state). Each step shoots the screen it reaches in both themes.

import assert from "node:assert/strict";

import { DEMO, WAIT_MS, byTestId, shootBothThemes, states, waitForState, waitForTestId } from "./rig.mjs";

export const SCREENS = ["splash", "first-run", "signin", "platform", "startup", "control"];

/**
 * Whether this build's launcher page has its screens (a build before them shows the bridge
 * probe page): waits for the page's load first.
 */
export async function hasLauncherScreens(driver) {
  await driver.wait(async () => (await driver.executeScript("return document.readyState")) === "complete",
    WAIT_MS, "the launcher page does not load");
  return driver.executeScript(
    "return !!document.querySelector('[data-testid^=\"screen-\"]') || !document.getElementById('bridge-answer');");
}

export const NO_SCREENS = "this build's launcher page has no screens yet (the bridge probe page)";

/** The launcher screen shown now (its root's name), or none. */
export async function currentScreen(driver) {
  return driver.executeScript(`
    const root = document.querySelector('[data-testid^="screen-"]');
    return root ? root.getAttribute("data-testid").slice("screen-".length) : null;`);
}

/** Waits until one of the screens is shown; returns its name. */
export async function waitForScreen(driver, names, timeout = WAIT_MS) {
  const wanted = Array.isArray(names) ? names : [names];
  let last = null;
  await driver.wait(async () => {
    last = await currentScreen(driver);
    return wanted.includes(last);
  }, timeout, `launcher did not show ${wanted.join("|")} (showing: ${last})`);
  return last;
}

// The screens re-render as their state changes: an element found a moment ago may be gone,
// and the action is tried again on the element found anew.
async function onFresh(driver, id, action) {
  let lastError;
  const done = await driver.wait(async () => {
    try {
      const el = await waitForTestId(driver, id);
      if (!(await el.isEnabled())) return false;
      await action(el);
      return true;
    } catch (error) {
      // Only a replaced element is tried again: an action that left the page may have
      // done its work already.
      if (error?.name !== "StaleElementReferenceError") throw error;
      lastError = error;
      return false;
    }
  }, WAIT_MS, `[data-testid="${id}"] could not be used`).catch((error) => {
    throw lastError ?? error;
  });
  return done;
}

/**
 * Types into a field, replacing what it held. A field that holds the text already is left
 * alone: WebDriver's clear also leaves the field, and the form acts on leaving the user field.
 */
export async function type(driver, id, text) {
  await onFresh(driver, id, async (el) => {
    const held = await el.getAttribute("value");
    if (held === text) return;
    // Emptied as typing would (an input event), without leaving the field.
    if (held) {
      await driver.executeScript(
        "arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', { bubbles: true }));", el);
    }
    await el.sendKeys(text);
  });
}

export async function click(driver, id) {
  await onFresh(driver, id, (el) => el.click());
}

export async function text(driver, id) {
  await waitForTestId(driver, id);
  return driver.executeScript(
    "const e = document.querySelector('[data-testid=\"' + arguments[0] + '\"]'); return e ? e.innerText : '';", id);
}

/**
 * From the program's first page to the sign-in form. The splash ends on the sign-in form and
 * the first-run screen follows it on a computer where no first run was done (every fresh home
 * of the rig): with `firstRun` the walk waits for that screen and passes it.
 */
export async function toSignin(driver, shoot, { firstRun = true } = {}) {
  const seen = new Set();
  const note = async (screen) => {
    if (seen.has(screen)) return;
    seen.add(screen);
    await shootBothThemes(shoot, driver, screen);
  };
  const wanted = firstRun ? "first-run" : "signin";
  for (;;) {
    const screen = await waitForScreen(driver, ["splash", "signin", "first-run"]);
    await note(screen);
    if (screen === wanted) break;
    // The splash, or the sign-in form the first-run screen is still to replace.
    await driver.wait(async () => (await currentScreen(driver)) !== screen, 2 * WAIT_MS,
      `the launcher stays on ${screen} (waiting for ${wanted})`);
  }
  if (firstRun) {
    // The set-up's lines first, then the way on.
    await waitForTestId(driver, "first-run-start");
    await note("first-run");
    await shootBothThemes(shoot, driver, "first-run-done");
    await click(driver, "first-run-start");
    await waitForScreen(driver, "signin");
    await note("signin");
  }
  return seen;
}

/**
 * Fills the sign-in form. The form sends itself once the password's eighth digit is typed
 * (every password of the cloud is eight digits), so nothing is clicked.
 */
export async function submitSignin(driver, user, password) {
  assert.match(password, /^\d{8}$/, "passwords here are eight digits");
  await type(driver, "signin-user", user);
  await type(driver, "signin-password", password);
}

/** Waits until the sign-in form takes input again (its request answered). */
export async function signinIdle(driver) {
  await driver.wait(async () => {
    const els = await driver.findElements(byTestId("signin-password"));
    return els.length === 0 || (await els[0].isEnabled().catch(() => false));
  }, WAIT_MS, "the sign-in form stays busy");
}

/** The refusal the sign-in form shows now (waits for it). */
export async function signinError(driver) {
  let words = "";
  await driver.wait(async () => {
    words = (await driver.executeScript(
      "const e = document.querySelector('[data-testid=\"signin-error\"]'); return e ? e.innerText : '';")).trim();
    return words !== "";
  }, WAIT_MS, "no refusal shown on the sign-in form");
  return words;
}

/** Signs the demo user in and waits for the platform screen. */
export async function signInDemo(driver, rig, shoot) {
  await submitSignin(driver, DEMO.userCode, rig.password);
  const screen = await waitForScreen(driver, ["platform", "startup", "control"]);
  if (screen === "platform") await shootBothThemes(shoot, driver, "platform");
  return screen;
}

/** Chooses this machine and continues to the start-up. */
export async function chooseLocal(driver, shoot) {
  await click(driver, "platform-local");
  await click(driver, "platform-continue");
  await waitForScreen(driver, ["startup", "control"]);
  if ((await driver.findElements(byTestId("screen-startup"))).length) await shootBothThemes(shoot, driver, "startup");
}

/** How long the start-up may show its stop before the flow takes it as the answer (ms). */
const GATE_GRACE_MS = 10_000;

/**
 * Waits until the start-up reaches the control screen with none of its steps failed; returns
 * how many steps the start-up screen listed.
 */
export async function startupPasses(driver, shoot) {
  let steps = 0;
  let shotMidway = false;
  let stoppedSince;
  let retried = false;
  await driver.wait(async () => {
    if ((await driver.findElements(byTestId("screen-control"))).length) return true;
    const s = await states(driver, "startup-step");
    steps = Math.max(steps, s.length);
    assert.ok(!s.includes("failed"), `a start-up step failed: ${s.join(",")}`);
    // The start-up stopped at its gate with every step passed (a connection not verified): it
    // asks the user to retry. The flow retries once, as the user would: on a loaded machine the
    // sanitized core's first market data can come after the market check's 4 s, and the page's
    // own ticker read, which covers that on a real machine, cannot reach the simulator here (the
    // web view trusts the system's roots, not the stand-ins' test CA). A second stop ends the
    // flow with the gate's words. A moment's grace first each time, for a retry just clicked
    // whose new run has not been drawn yet.
    const gate = await driver.findElements(byTestId("startup-error"));
    if (!gate.length) stoppedSince = undefined;
    else if (stoppedSince === undefined) stoppedSince = Date.now();
    else if (Date.now() - stoppedSince >= GATE_GRACE_MS) {
      const words = (await gate[0].getText()).trim();
      if (retried) assert.fail(`the start-up stopped at its gate again after a retry (steps ${s.join(",")}): ${words}`);
      retried = true;
      stoppedSince = undefined;
      process.stderr.write(`e2e: the start-up stopped at its gate (steps ${s.join(",")}); retrying once: ${words}\n`);
      await shootBothThemes(shoot, driver, "startup-gate").catch(() => {});
      await driver.findElement(byTestId("startup-retry")).click();
      return false;
    }
    if (!shotMidway && s.includes("ok")) {
      shotMidway = true;
      await shootBothThemes(shoot, driver, "startup-progress").catch(() => {});
    }
    return false;
  }, 3 * WAIT_MS, "the start-up did not reach the control screen");
  await waitForState(driver, "bot-state", ["RUNNING", "PAUSED"]);
  await shootBothThemes(shoot, driver, "control");
  return steps;
}

/** The five steps' states, as shown now. */
export const stepStates = (driver) => states(driver, "startup-step");
